// What the pages show, prepared without a browser: a licence's page and its usage chart, the
// change history and its filters, the addresses and the links between views; and every module
// but the page's own start (app.js) loads where there is no page at all.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { dataSet, licences, companies, products } from './support.mjs';
import { licencePage, ownerPage, rowKeys, usagePoints } from '../../console/pages.js';
import { entryColumns, filterHistory, historyEntries, historyFiltersOf } from '../../console/history.js';
import { editBackHref, licencesHref, listFiltersOf, parseRoute, rowHref } from '../../console/routes.js';
import { NO_FILTERS } from '../../console/lists.js';
import { findByKey } from '../../console/values.js';

test("every module but the page's start loads without a page", async () => {
  for (const name of ['document', 'window', 'location', 'sessionStorage']) assert.equal(typeof globalThis[name], 'undefined');
  const folder = new URL('../../console/', import.meta.url);
  const modules = readdirSync(folder).filter((f) => f.endsWith('.js') && f !== 'app.js');
  assert.ok(modules.includes('state.js') && modules.includes('views.js'));
  for (const f of modules) await import(new URL(f, folder));
});

test("a licence's page finds its licence, company and product; its chart the records with a time and hours", () => {
  const page = licencePage(licences(), companies(), products(), '{C}');
  assert.equal(page.index, 2);
  assert.equal(page.company.data.rows[page.company.index][1], 'Acme <b>Ltd</b>');
  assert.equal(page.product.index, 1);
  assert.equal(licencePage(licences(), companies(), products(), '{E}').company, null); // company 9 is gone
  assert.equal(licencePage(licences(), companies(), products(), '{Z}').index, -1);

  const stats = dataSet(['StatID INTEGER key', 'LastSeen TEXT', 'UsageHours REAL'],
    [[1, '2026-05-02T10:00:00Z', 3.5], [2, '2026-05-01T10:00:00Z', 1], [3, 'never', 2], [4, '2026-05-03', null]]);
  assert.deepEqual(usagePoints(stats), [{ t: Date.parse('2026-05-01T10:00:00Z'), v: 1 }, { t: Date.parse('2026-05-02T10:00:00Z'), v: 3.5 }]);
  assert.deepEqual(usagePoints(null), []);
  assert.deepEqual(usagePoints(dataSet(['StatID INTEGER key'], [[1]])), []);
  assert.deepEqual(rowKeys(products()), ['{"ProductID":1}', '{"ProductID":2}']);
});

test("a company's and a product's page: their licences, and the list's filter that keeps them", () => {
  const now = Date.parse('2027-01-03T12:00:00Z');
  const cases = [
    ['Company', companies(), 1, { company: '2' }, [1, 2], 51],  // Acme: {B} and {C}
    ['Product', products(), 1, { product: '2' }, [2, 3, 4], 58], // Quarn Server: {C}, {D}, {E}
    ['Company', companies(), 0, { company: '1' }, [0, 3], 10],
  ];
  for (const [table, data, index, base, rows, seats] of cases) {
    const page = ownerPage(licences(), table, data, index, now);
    assert.deepEqual([page.base, page.figures.rows, page.figures.seats], [base, rows, seats], `${table} ${index}`);
  }
  assert.equal(ownerPage(licences(), 'Company', companies(), 0, now).figures.next.day, '2027-01-10'); // {A}; {D} has none
  assert.equal(ownerPage(licences(), 'Settings', companies(), 0, now), null);
});

test('the history newest first, its values read as JSON, filtered by table, user, time and key', () => {
  const data = dataSet(['Seq INTEGER', 'Time TEXT', 'UserName TEXT', 'TableName TEXT', 'RowKey TEXT', 'OldValues TEXT', 'NewValues TEXT'], [
    [1, '2026-05-01 10:00:00', 'admin', 'Product', '{"ProductID":1}', null, '{"Name":"Desk","Price":1}'],
    [2, '2026-05-02 11:00:00', 'alice', 'Product', '{"ProductID":12}', '{"Name":"Pro"}', 'not json'],
    [3, '2026-05-03 12:00:00', 'admin', 'License', '{"LicenseGUID":"{A}"}', '{"Seats":5}', '{"Seats":6}'],
  ]);
  const all = historyEntries(data);
  assert.deepEqual(all.map((e) => e.Seq), [3, 2, 1]);
  assert.deepEqual(all[1].new, { text: 'not json' });
  assert.equal(all[2].old, null);
  assert.deepEqual(entryColumns(all[1]), ['Name', 'text']);
  const none = { table: '', user: '', from: '', to: '', key: '' };
  const seqs = (f) => filterHistory(all, { ...none, ...f }).map((e) => e.Seq);
  const cases = [
    [{}, [3, 2, 1]],
    [{ table: 'Product' }, [2, 1]],
    [{ user: 'ali' }, [2]],
    [{ from: '2026-05-02' }, [3, 2]],
    [{ to: '2026-05-02' }, [2, 1]],
    [{ key: '{ "ProductID": 1 }' }, [1]],    // the same key written otherwise, not 12
    [{ key: 'LicenseGUID' }, [3]],            // a part of the key's text
  ];
  for (const [f, want] of cases) assert.deepEqual(seqs(f), want, JSON.stringify(f));
  assert.deepEqual(historyFiltersOf(new URLSearchParams('table=Product&key=%7B%7D')), { ...none, table: 'Product', key: '{}' });
  assert.equal(historyFiltersOf(new URLSearchParams('')), null);
});

test('addresses: their view, arguments and query; the links back from an edit; keys that name no row', () => {
  const r = parseRoute('#/row/LicenseStat/%7B%22StatID%22%3A3%7D?licence=%7BA%7D');
  assert.equal(r.view, 'row');
  assert.deepEqual(r.args, ['LicenseStat', '{"StatID":3}']);
  assert.equal(r.query.get('licence'), '{A}');
  assert.equal(parseRoute('').view, 'start');
  assert.equal(parseRoute('#/').view, 'start');
  assert.deepEqual(parseRoute('#/licence/%E0%A4%A').args, ['%E0%A4%A']); // not percent-encoding: as it is
  assert.equal(rowHref('Product', '{"ProductID":1}'), '#/row/Product/%7B%22ProductID%22%3A1%7D');

  const cases = [
    [{ view: 'edit', table: 'LicenseStat', keyText: '{"StatID":3}', licence: '{A}' }, '#/licence/%7BA%7D'],
    [{ view: 'new', table: 'Company', keyText: undefined, licence: null }, '#/companies'],
    [{ view: 'new', table: 'License', keyText: undefined, licence: null }, '#/licences'],
    [{ view: 'edit', table: 'License', keyText: '{"LicenseGUID":"{A}"}', licence: null }, '#/licence/%7BA%7D'],
    [{ view: 'edit', table: 'Product', keyText: '{"ProductID":1}', licence: null }, '#/row/Product/%7B%22ProductID%22%3A1%7D'],
  ];
  for (const [args, want] of cases) assert.equal(editBackHref(args), want, JSON.stringify(args));

  const p = products();
  for (const [keyText, want] of [['{"ProductID":2}', 1], ['{"ProductID":"2"}', 1], ['{"ProductID":3}', -1], ['{"Nope":1}', -1],
    ['not json', -1], ['5', -1], ['null', -1], ['{}', -1]]) {
    assert.equal(findByKey(p, keyText), want, keyText);
  }
});

test('the licences list with filters is an address, and the address gives the filters back', () => {
  const cases = [
    [{}, '#/licences'],
    [{ ...NO_FILTERS }, '#/licences'],
    [{ expiry: 'within', days: 90 }, '#/licences?expiry=within&days=90'],
    [{ expiry: 'expired', blocked: 'no' }, '#/licences?blocked=no&expiry=expired'],
    [{ company: '17', search: 'a&b =c#' }, '#/licences?search=a%26b+%3Dc%23&company=17'],
    [{ sort: '-ExpiresOn' }, '#/licences?sort=-ExpiresOn'],
  ];
  for (const [filters, href] of cases) {
    assert.equal(licencesHref(filters), href);
    const back = listFiltersOf(parseRoute(href).query);
    assert.deepEqual(back, { ...NO_FILTERS, ...filters, days: filters.days ?? NO_FILTERS.days });
  }
  assert.equal(listFiltersOf(new URLSearchParams('days=x')).days, NO_FILTERS.days);
});
