// The licences list without a browser: which rows a search and the filters keep, in which
// order, and the names shown for the company and product numbers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dataSet, licences, companies, products } from './support.mjs';
import { foreignDecorator, foreignNames, licenceDecorator, licenceOrder, nameOptions, nextSort, searchIndex, sortRowsBy, tableOrder, textIndex, NO_FILTERS } from '../../console/lists.js';

const NOW = Date.parse('2027-01-03T12:00:00Z');
const guids = (d, order) => order.map((i) => d.rows[i][0]);

test('the search finds text in any text column and in the company and product names, case-blind', () => {
  const d = licences();
  const index = searchIndex(d, companies(), products());
  const found = (search) => guids(d, licenceOrder(d, { ...NO_FILTERS, search }, index, NOW));
  const cases = [
    ['renewal', ['{A}', '{D}']],     // Notes, either case
    ['  RENEWAL ', ['{A}', '{D}']],  // trimmed
    ['müller', ['{A}', '{D}']],      // the company's name
    ['quarn server', ['{C}', '{D}', '{E}']], // the product's name
    ['<b>', ['{B}', '{C}']],         // markup is text like any other
    ['m\\xfcll', ['{E}']],           // text that is not UTF-8, as it is shown
    ['{c}', ['{C}']],
    ['pendingmüller', []],           // values are apart
    ['desk\u0002{b}', []],           // and so are rows, whatever is typed
    ['nothing like it', []],
    ['', ['{A}', '{B}', '{C}', '{D}', '{E}']],
  ];
  for (const [search, want] of cases) assert.deepEqual(found(search), want, search);
});

test('the search finds rows of Latin-1 text and of wider text alike, in the rows\' order', () => {
  // Rows whose text goes beyond Latin-1 are searched in a string of their own.
  const d = dataSet(['LicenseGUID TEXT key', 'Notes TEXT'], [
    ['{1}', 'Office Köln'], ['{2}', 'Office Łódź'], ['{3}', null], ['{4}', 'ŁÓDŹ again'], ['{5}', 'office 😀'], ['{6}', 'łódź-free'],
  ]);
  const index = searchIndex(d, null, null);
  const found = (search) => guids(d, licenceOrder(d, { ...NO_FILTERS, search }, index, NOW));
  const cases = [
    ['office', ['{1}', '{2}', '{5}']],
    ['łódź', ['{2}', '{4}', '{6}']],
    ['köln', ['{1}']],
    ['😀', ['{5}']],
    ['{', ['{1}', '{2}', '{3}', '{4}', '{5}', '{6}']],
    ['łódź\u0001\u0002łódź', []],  // rows are apart in either string
  ];
  for (const [search, want] of cases) assert.deepEqual(found(search), want, search);
});

test('the filters keep the rows of a company, a product, blocked or not, expired or expiring', () => {
  const d = licences();
  const kept = (f) => guids(d, licenceOrder(d, { ...NO_FILTERS, ...f }, null, NOW));
  const cases = [
    [{ company: '2' }, ['{B}', '{C}']],
    [{ product: '2' }, ['{C}', '{D}', '{E}']],
    [{ company: '1', product: '2' }, ['{D}']],
    [{ blocked: 'yes' }, ['{C}']],     // Active = 0
    [{ blocked: 'no' }, ['{A}', '{B}', '{D}', '{E}']],
    [{ expiry: 'expired' }, ['{B}']],  // before today; a licence without a date is neither
    [{ expiry: 'within', days: 7 }, ['{A}', '{E}']], // today counts, its time of day does not
    [{ expiry: 'within', days: 0 }, ['{E}']],
    [{ expiry: 'within', days: 365, blocked: 'no' }, ['{A}', '{E}']],
  ];
  for (const [f, want] of cases) assert.deepEqual(kept(f), want, JSON.stringify(f));
});

test('a sort by any column: NULL first, numbers by value, equal values as they came, then reversed', () => {
  const d = licences();
  const seats = d.columns.findIndex((c) => c.name === 'Seats');
  const expires = d.columns.findIndex((c) => c.name === 'ExpiresOn');
  let sort = nextSort(null, seats);
  assert.deepEqual(sort, { col: seats, dir: 1 });
  assert.deepEqual(guids(d, licenceOrder(d, { ...NO_FILTERS, sort }, null, NOW)), ['{B}', '{E}', '{A}', '{D}', '{C}']);
  sort = nextSort(sort, seats);
  assert.deepEqual(guids(d, licenceOrder(d, { ...NO_FILTERS, sort }, null, NOW)), ['{C}', '{A}', '{D}', '{E}', '{B}']);
  assert.deepEqual(nextSort(sort, expires), { col: expires, dir: 1 });
  assert.deepEqual(guids(d, licenceOrder(d, { ...NO_FILTERS, sort: { col: expires, dir: 1 } }, null, NOW)), ['{D}', '{B}', '{E}', '{A}', '{C}']);

  // Integers beyond the safe range (BigInt) among numbers, and numbers among texts.
  const mixed = { columns: [{ name: 'X', type: '', flags: 1 }], rows: [[10n ** 20n], [3], ['b'], [2.5], [-(10n ** 20n)], ['a']], tags: [] };
  const order = licenceOrder(mixed, { ...NO_FILTERS, sort: { col: 0, dir: 1 } }, null, NOW).map((i) => mixed.rows[i][0]);
  assert.deepEqual(order.slice(0, 4), [-(10n ** 20n), 2.5, 3, 10n ** 20n]);
});

test('company and product numbers are shown with their names; a number no row has as it is', () => {
  const d = licences();
  const decorate = licenceDecorator(d, companies(), products());
  assert.equal(decorate(1, d.rows[0]), 'Müller GmbH (1)');
  assert.equal(decorate(2, d.rows[2]), 'Quarn Server (2)');
  assert.equal(decorate(1, d.rows[4]), null); // company 9 does not exist
  assert.equal(decorate(3, d.rows[0]), null); // Seats
  assert.deepEqual(nameOptions(companies()), [{ value: '1', label: '\u2068Müller GmbH\u2069 (1)' }, { value: '2', label: '\u2068Acme <b>Ltd</b>\u2069 (2)' }]);
  assert.deepEqual(nameOptions(undefined), []);
});

test('a foreign key sorts by the name it points to; an id no row has as NULL, first', () => {
  const d = licences();
  const lookups = foreignNames(d, 'License', { Company: companies(), Product: products() });
  const company = d.columns.findIndex((c) => c.name === 'CompanyID');
  const product = d.columns.findIndex((c) => c.name === 'ProductID');
  const sorted = (col, dir) => guids(d, licenceOrder(d, { ...NO_FILTERS, sort: { col, dir } }, null, NOW, lookups));
  const cases = [
    // Acme <b>Ltd</b> (2) before Müller GmbH (1): by name, not by number; 9 names no company.
    [company, 1, ['{E}', '{B}', '{C}', '{A}', '{D}']],
    [company, -1, ['{A}', '{D}', '{B}', '{C}', '{E}']],
    [product, 1, ['{A}', '{B}', '{C}', '{D}', '{E}']],
  ];
  for (const [col, dir, want] of cases) assert.deepEqual(sorted(col, dir), want, `${d.columns[col].name} ${dir}`);
  // Without the names, by the number as before.
  assert.deepEqual(guids(d, licenceOrder(d, { ...NO_FILTERS, sort: { col: company, dir: 1 } }, null, NOW)), ['{A}', '{D}', '{B}', '{C}', '{E}']);
  // A table not read yet gives no names: sorted by number; a table without foreign keys has none.
  const unread = foreignNames(d, 'License', {});
  assert.deepEqual(unread.map((l) => l.names.size), [0, 0]);
  assert.deepEqual(guids(d, licenceOrder(d, { ...NO_FILTERS, sort: { col: company, dir: -1 } }, null, NOW, unread)), ['{E}', '{B}', '{C}', '{A}', '{D}']);
  // A part of the rows (a company's licences) sorted the same way.
  assert.deepEqual(sortRowsBy(d, [4, 3, 2], { col: company, dir: 1 }, lookups).map((i) => d.rows[i][0]), ['{E}', '{C}', '{D}']);
  assert.deepEqual(foreignNames(companies(), 'Company', {}), []);
});

test('any table: searched in its text and its foreign keys\' names, sorted by a column', () => {
  const c = dataSet(['CompanyID INTEGER key', 'Name TEXT', 'City TEXT'],
    [[1, 'Müller GmbH', 'Zürich'], [2, 'Acme Ltd', 'Łódź'], [3, 'Zeta AG', null], [4, 'acme two', 'Wien']]);
  const index = textIndex(c);
  const name = 1;
  const kept = (search, sort = null) => tableOrder(c, { search, sort }, index).map((i) => c.rows[i][0]);
  const cases = [
    ['', null, [1, 2, 3, 4]],
    ['acme', null, [2, 4]],
    ['ŁÓDŹ', null, [2]],
    ['zürich', null, [1]],
    ['1', null, []],                       // numbers are not text
    ['', { col: name, dir: 1 }, [2, 1, 3, 4]], // code units: capitals first
    ['', { col: name, dir: -1 }, [4, 3, 1, 2]],
    ['a', { col: 2, dir: 1 }, [3, 4, 2]],      // NULL first
  ];
  for (const [search, sort, want] of cases) assert.deepEqual(kept(search, sort), want, `${search} ${JSON.stringify(sort)}`);

  // A table with foreign keys: its rows found by the names they point to, shown with them.
  const d = licences();
  const lookups = foreignNames(d, 'License', { Company: companies(), Product: products() });
  const li = textIndex(d, lookups);
  assert.deepEqual(guids(d, tableOrder(d, { search: 'acme' }, li, lookups)), ['{B}', '{C}']);
  const decorate = foreignDecorator(lookups);
  assert.equal(decorate(1, d.rows[1]), 'Acme <b>Ltd</b> (2)');
  assert.equal(decorate(0, d.rows[1]), null);
});
