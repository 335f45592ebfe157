// Where the administrator is, without a browser: the list's state as an address and back, which
// changes are a step of Back, the first row in sight found again, the columns that fit a width,
// the history's pages, names kept apart from the numbers beside them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { licences, companies, products, dataSet } from './support.mjs';
import { NO_FILTERS, foreignNames } from '../../console/lists.js';
import { NO_HISTORY_FILTERS } from '../../console/history.js';
import { historyAddressOf, historyPageHref, parseRoute, tableListHref } from '../../console/routes.js';
import {
  addressOfList, addressOfTableList, addressStep, tableListOfAddress, chosenColumns, choiceOf, columnWidths, defaultColumns, essentialColumns, historyPage,
  foreignParts, isolated, licenceKeys, listOfAddress, placeOf, sortName, sortOfName, topOfPlace, topShowing,
} from '../../console/place.js';

const columns = licences().columns;
const names = (shown) => shown.map((k) => columns[k].name);

test('the list\'s state is its address and the address gives the same state back', () => {
  const expires = columns.findIndex((c) => c.name === 'ExpiresOn');
  const cases = [
    [{}, '#/licences'],
    [{ sort: { col: expires, dir: -1 } }, '#/licences?sort=-ExpiresOn'],
    [{ sort: { col: 0, dir: 1 }, search: 'ß ü', company: '2' }, '#/licences?search=%C3%9F+%C3%BC&company=2&sort=LicenseGUID'],
    [{ expiry: 'within', days: 90, row: '{A}' }, '#/licences?expiry=within&days=90&row=%7BA%7D'],
  ];
  for (const [list, href] of cases) {
    const state = { ...NO_FILTERS, row: '', ...list };
    assert.equal(addressOfList(state, columns), href);
    assert.deepEqual(listOfAddress(parseRoute(href).query, columns), state, href);
  }
  // A sort by a column the data does not have (an old link) is no sort.
  assert.equal(listOfAddress(new URLSearchParams('sort=-Gone'), columns).sort, null);
  assert.equal(sortOfName(columns, ''), null);
  assert.equal(sortName(columns, null), '');
  assert.equal(sortName(columns, { col: 99, dir: 1 }), '');
});

test('a table\'s list (companies, products) keeps its search and sort in its address', () => {
  const c = companies().columns;
  const cases = [
    [{ search: '', sort: null }, '#/companies'],
    [{ search: 'gmbh & co', sort: { col: 1, dir: -1 } }, '#/companies?search=gmbh+%26+co&sort=-Name'],
    [{ search: '', sort: { col: 0, dir: 1 } }, '#/companies?sort=CompanyID'],
  ];
  for (const [f, href] of cases) {
    assert.equal(addressOfTableList('companies', f, c), href);
    assert.deepEqual(tableListOfAddress(parseRoute(href).query, c), f, href);
  }
  assert.equal(tableListHref('products', { search: 'x' }), '#/products?search=x');
  assert.equal(tableListOfAddress(new URLSearchParams('sort=Gone'), c).sort, null);
});

test('typing into one field is one step of Back; a choice, a sort or another field is a new step', () => {
  const cases = [
    [['#/licences', '#/licences'], {}, null],
    [['#/licences', '#/licences?search=a'], { typing: 'search' }, 'push'],          // the first letter
    [['#/licences?search=a', '#/licences?search=ab'], { typing: 'search', typedLast: 'search' }, 'replace'],
    [['#/licences?search=ab', '#/licences?search=ab&days=7'], { typing: 'f-days', typedLast: 'search' }, 'push'],
    [['#/licences?search=ab', '#/licences?search=ab&company=2'], { typedLast: 'search' }, 'push'],
    [['#/licences?search=ab', '#/licences?search=ab'], { typing: 'search', typedLast: 'search' }, null],
  ];
  for (const [[from, to], how, want] of cases) assert.equal(addressStep(from, to, how), want, `${from} -> ${to}`);
});

test('the first row in sight is found again by its key, where it is now, else at the same position', () => {
  const keys = (i) => `k${i}`;
  const order = [5, 3, 9, 1, 7, 2];
  const place = placeOf(2 * 30 + 12, order, keys, 30);
  assert.deepEqual(place, { first: 'k9', at: 2, offset: 12 });
  assert.equal(topOfPlace(place, order, keys, 30), 72);
  assert.equal(topOfPlace(place, [9, 5, 3], keys, 30), 12);          // the row moved up
  assert.equal(topOfPlace(place, [5, 3, 4, 1], keys, 30), 60);       // gone: the same position
  assert.equal(topOfPlace(place, [5], keys, 30), 0);                 // within the rows there are
  assert.equal(topOfPlace(null, order, keys, 30), 0);
  assert.deepEqual(placeOf(500, [], keys, 30), { first: null, at: 0, offset: 0 });
  assert.deepEqual(placeOf(10 ** 6, order, keys, 30).first, 'k2');  // beyond the end: the last row
  assert.equal(topShowing(20, 600, 30), 400);
  assert.equal(topShowing(2, 600, 30), 0);
  assert.equal(topShowing(-1, 600, 30), 0);
  const d = licences();
  assert.equal(licenceKeys(d)(2), '{C}');
});

test('the company, product, expiry and state are shown at any width; other columns as they fit', () => {
  assert.deepEqual(names(essentialColumns(columns)), ['CompanyID', 'ProductID', 'ExpiresOn', 'Active']);
  const blockedToo = dataSet(['LicenseGUID TEXT key', 'Blocked INTEGER', 'Active INTEGER'], []).columns;
  assert.deepEqual(essentialColumns(blockedToo), [1]);
  const cases = [
    [360, ['CompanyID', 'ProductID', 'ExpiresOn', 'Active']],                          // a phone
    [800, ['CompanyID', 'ProductID', 'Seats', 'ExpiresOn', 'Active']],           // the key does not fit
    [1240, ['LicenseGUID', 'CompanyID', 'ProductID', 'Seats', 'ExpiresOn', 'Active', 'Notes']], // 1280 px
  ];
  for (const [width, want] of cases) {
    const shown = defaultColumns(columns, width);
    assert.deepEqual(names(shown), want, String(width));
    const widths = columnWidths(columns, shown, width);
    assert.ok(widths.reduce((s, w) => s + w, 0) <= width, `${width}: ${widths}`);
    assert.ok(widths.every((w) => w >= 56), `${width}: ${widths}`);
  }
  // Chosen columns beyond the width keep at least their least widths: the list scrolls sideways.
  const all = columns.map((c, k) => k);
  assert.ok(columnWidths(columns, all, 300).reduce((s, w) => s + w, 0) > 300);
});

test('the administrator\'s choice of columns, kept by name, wins over the width', () => {
  const kept = JSON.stringify(['Notes', 'LicenseGUID', 'Gone']);
  assert.deepEqual(names(chosenColumns(columns, choiceOf(kept), 360)), ['LicenseGUID', 'Notes']); // the data's order
  for (const text of [null, '', 'not json', '{"a":1}', '[1,2]']) assert.equal(choiceOf(text), null, String(text));
  assert.deepEqual(chosenColumns(columns, null, 360), defaultColumns(columns, 360));
  assert.deepEqual(chosenColumns(columns, ['Gone'], 360), defaultColumns(columns, 360)); // none of these columns
});

test('names beside their numbers come as parts, so the page isolates the name', () => {
  const c = dataSet(['CompanyID INTEGER key', 'Name TEXT'], [[1, 'Evil \u202Ecorp'], [2, 'Acme']]);
  const d = licences();
  const named = foreignParts(foreignNames(d, 'License', { Company: c, Product: products() }));
  assert.deepEqual(named(1, d.rows[0]), { name: 'Evil \u202Ecorp', id: 1 });
  assert.deepEqual(named(2, d.rows[2]), { name: 'Quarn Server', id: 2 });
  assert.equal(named(1, d.rows[4]), null); // company 9 is not there
  assert.equal(named(3, d.rows[0]), null);
  assert.equal(foreignParts(foreignNames(d, 'License', { Company: companies() }))(2, d.rows[0]), null);
  assert.equal(isolated('a\u202Eb'), '\u2068a\u202Eb\u2069');
});

test('the history in pages of 500 from the newest back, with filters (sequences that skip)', () => {
  const all = Array.from({ length: 1203 }, (_, n) => ({ Seq: 2 * (1203 - n) })); // newest first: 2406 ... 2
  const first = historyPage(all, '');
  assert.equal(first.shown.length, 500);
  assert.deepEqual([first.start, first.shown[0].Seq, first.newer, first.older], [0, 2406, null, String(all[500].Seq)]);
  const second = historyPage(all, first.older);
  assert.deepEqual([second.start, second.newer, second.older], [500, '', String(all[1000].Seq)]);
  const last = historyPage(all, second.older);
  assert.deepEqual([last.start, last.shown.length, last.newer, last.older], [1000, 203, String(all[500].Seq), null]);
  assert.equal(last.shown.at(-1).Seq, 2);
  // An upto between sequences starts at the next older entry; a page link from another time
  // (entries added since) starts where it did.
  assert.equal(historyPage(all, '2405').shown[0].Seq, 2404);
  const more = [{ Seq: 2410 }, { Seq: 2408 }, ...all];
  assert.equal(historyPage(more, first.older).shown[0].Seq, all[500].Seq);
  assert.equal(historyPage(more, first.older).newer, String(more[2].Seq));
  // Older than every entry: an empty page with the way back.
  assert.deepEqual(historyPage(all, '1'), { shown: [], start: 1203, newer: String(all[703].Seq), older: null });
  assert.deepEqual(historyPage([], ''), { shown: [], start: 0, newer: null, older: null });
});

test('the history\'s filters and page are its address', () => {
  const cases = [
    [{}, '', '#/history'],
    [{ table: 'License', user: 'sam' }, '', '#/history?table=License&user=sam'],
    [{ key: '{"ProductID":1}', from: '2027-01-01' }, '1500', '#/history?from=2027-01-01&key=%7B%22ProductID%22%3A1%7D&upto=1500'],
  ];
  for (const [filters, upto, href] of cases) {
    assert.equal(historyPageHref(filters, upto), href);
    assert.deepEqual(historyAddressOf(parseRoute(href).query), { filters: { ...NO_HISTORY_FILTERS, ...filters }, upto });
  }
  assert.equal(historyAddressOf(new URLSearchParams('upto=12;drop')).upto, '');
});
