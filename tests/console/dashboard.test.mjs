// The start page's figures without a browser: each counted at its boundaries, and each equal to
// the count of the licences list its link opens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dataSet, products } from './support.mjs';
import { figureFilters, latestChanges, licenceFigures, productLines } from '../../console/dashboard.js';
import { licenceOrder } from '../../console/lists.js';
import { licencesHref, listFiltersOf, parseRoute } from '../../console/routes.js';

const NOW = Date.parse('2027-01-03T23:30:00Z'); // late in the day: a time of day must not count
const DAY = 86400000;
const day = (n) => new Date(NOW + n * DAY).toISOString().slice(0, 10);

// One licence per line: [expiry, Active, company, product, seats], and what it counts for.
const CASES = [
  // expires         active company product seats  counted as
  [day(-1),            1,     1,      1,     5], // expired, not blocked
  [day(-400),          0,     1,      2,     1], // expired and blocked
  [day(0),             1,     2,      1,     2], // today: within 30 and 90, not expired
  [`${day(0)}T00:00:00`, 1,   2,      2,     1], // today as a date-time
  [day(30),            1,     1,      1,    10], // the 30th day: within 30
  [day(31),            1,     1,      1,     1], // the 31st: within 90 only
  [day(90),            0,     2,      1,     3], // the 90th day, blocked: within 90, blocked
  [day(91),            1,     1,      3,     7], // beyond both
  [null,               1,     2,      1,    20], // no expiry: neither expired nor expiring
  [null,               0,     1,      1,  null], // no expiry, blocked, seats unknown
];

const licences = () => dataSet(
  ['LicenseGUID TEXT key', 'CompanyID INTEGER', 'ProductID INTEGER', 'Seats INTEGER', 'ExpiresOn TEXT', 'Active INTEGER'],
  CASES.map(([exp, active, company, product, seats], i) => [`{${i}}`, company, product, seats, exp, active]));

test('the figures at their boundaries: today, the 30th and 90th day, no expiry, blocked and expired', () => {
  const f = licenceFigures(licences(), { now: NOW });
  assert.deepEqual({ licences: f.licences, seats: f.seats, soon: f.soon, expired: f.expired, expiredActive: f.expiredActive,
    blocked: f.blocked, noExpiry: f.noExpiry },
  { licences: 10, seats: 50, soon: [{ days: 30, count: 3 }, { days: 90, count: 5 }], expired: 2, expiredActive: 1,
    blocked: 3, noExpiry: 2 });
  assert.deepEqual(f.next, { day: day(0), index: 2 }); // the soonest not blocked, from today on
  assert.deepEqual(f.products, [{ id: 1, licences: 7, seats: 41 }, { id: 2, licences: 2, seats: 2 }, { id: 3, licences: 1, seats: 7 }]);
  assert.equal(f.rows, undefined);
});

test('a company\'s figures count its licences only, and list them in the data set\'s order', () => {
  const d = licences();
  const f = licenceFigures(d, { now: NOW, where: { column: 'CompanyID', value: 2 } });
  assert.deepEqual(f.rows, [2, 3, 6, 8]);
  assert.equal(f.licences, 4);
  assert.equal(f.seats, 26);
  assert.deepEqual(f.soon, [{ days: 30, count: 2 }, { days: 90, count: 3 }]);
  assert.equal(f.blocked, 1);
  // The value as the address gives it (text) finds the same rows.
  assert.deepEqual(licenceFigures(d, { now: NOW, where: { column: 'CompanyID', value: '2' } }).rows, [2, 3, 6, 8]);
  // A company without licences, and a column the data set lacks.
  const none = licenceFigures(d, { now: NOW, where: { column: 'CompanyID', value: 99 } });
  assert.deepEqual([none.licences, none.seats, none.next, none.rows], [0, 0, null, []]);
  assert.deepEqual(licenceFigures(d, { now: NOW, where: { column: 'Nope', value: 1 } }).rows, []);
});

test('every figure\'s link opens the licences list with that count', () => {
  const d = licences();
  for (const where of [null, { column: 'CompanyID', value: 1 }, { column: 'ProductID', value: 1 }]) {
    const f = licenceFigures(d, { now: NOW, where });
    const base = where ? { [where.column === 'CompanyID' ? 'company' : 'product']: String(where.value) } : {};
    const links = figureFilters(base);
    const listed = (filters) => licenceOrder(d, listFiltersOf(parseRoute(licencesHref(filters)).query), null, NOW).length;
    const pairs = [
      [f.licences, links.licences], [f.expiredActive, links.expiredActive], [f.expired, links.expired], [f.blocked, links.blocked],
      ...f.soon.map((s) => [s.count, links.soon(s.days)]),
      ...f.products.map((p) => [p.licences, links.product(p.id)]),
    ];
    for (const [count, filters] of pairs) assert.equal(listed(filters), count, `${JSON.stringify(where)} ${licencesHref(filters)}`);
  }
});

test('a Blocked column decides blocked where the data set has one', () => {
  const d = dataSet(['LicenseGUID TEXT key', 'ExpiresOn TEXT', 'Blocked INTEGER', 'Active INTEGER'],
    [['{1}', day(-3), 1, 1], ['{2}', day(-3), 0, 0], ['{3}', day(5), 1, 1]]);
  const f = licenceFigures(d, { now: NOW });
  assert.deepEqual([f.blocked, f.expired, f.expiredActive, f.next], [2, 2, 1, null]);
});

test('the products\' lines are named, most licences first, those without licences last', () => {
  const lines = productLines(licenceFigures(licences(), { now: NOW }), products());
  assert.deepEqual(lines, [
    { id: 1, name: 'Quarn Desk', licences: 7, seats: 41 },
    { id: 2, name: 'Quarn Server', licences: 2, seats: 2 },
    { id: 3, name: '3', licences: 1, seats: 7 }, // no product row: its number
  ]);
  const more = dataSet(['ProductID INTEGER key', 'Name TEXT'], [[1, 'Quarn Desk'], [4, 'Unused']]);
  assert.deepEqual(productLines(licenceFigures(licences(), { now: NOW }), more).map((p) => [p.name, p.licences]),
    [['Quarn Desk', 7], ['2', 2], ['3', 1], ['Unused', 0]]);
});

test('the latest changes: the newest first, who made them, as many as asked', () => {
  const entries = [5, 4, 3].map((seq) => ({ Seq: seq, TableName: 'License', Operation: 'update', RowKey: `{"LicenseGUID":"{${seq}}"}`,
    UserName: seq === 4 ? null : `user${seq}`, Time: `2027-01-0${seq}T10:00:00` }));
  assert.deepEqual(latestChanges(entries, 2), [
    { seq: 5, table: 'License', operation: 'update', key: '{"LicenseGUID":"{5}"}', user: 'user5', time: '2027-01-05T10:00:00' },
    { seq: 4, table: 'License', operation: 'update', key: '{"LicenseGUID":"{4}"}', user: '', time: '2027-01-04T10:00:00' },
  ]);
  assert.deepEqual(latestChanges([], 5), []);
});
