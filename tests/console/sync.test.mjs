// sync.js: the change history's entries applied to data sets kept by column, the history's JSON
// read exactly, and when the history covers a copy; and the changes in place of format.js's
// data sets that it relies on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TAG, FLAG, TextBytes, readStorage, writeDelta, encodeBase64 } from '../../console/format.js';
import { JsonNumber, applyEntries, cellOf, cellsOf, covers, entriesOf, parseJson, syncStateOf, unchanged } from '../../console/sync.js';
import { tagOf } from './support.mjs';

// A data set as the service sends one: the storage of a table's rows, read by format.js.
function stored(tableName, columns, rows) {
  const cols = columns.map((c) => {
    const [name, type = '', ...marks] = c.split(' ');
    return { name, type, flags: FLAG.TABLE | (marks.includes('key') ? FLAG.KEY : 0) };
  });
  const empty = writeDelta(tableName, cols, []);
  const header = [...empty.slice(0, empty.length - 2)];
  header[4] = rows.some((r) => r.some((v) => v instanceof TextBytes)) ? 2 : 1; // version 2 for text-bytes
  header[5] = 0x44; // a data set
  const base = writeDelta(tableName, [cols[0]], []).length - 1;
  const cell = (v) => [...writeDelta(tableName, [cols[0]], [{ op: 'D', values: [v], tags: [tagOf(v)] }]).slice(base, -2)];
  const count = [];
  for (let n = rows.length; ; n = Math.floor(n / 128)) { count.push((n % 128) | (n >= 128 ? 0x80 : 0)); if (n < 128) break; }
  const body = [];
  for (const r of rows) for (const v of r) for (const b of cell(v)) body.push(b);
  return readStorage(Uint8Array.from([...header, ...body, 0xFF, ...count]), 'D');
}

const rowsOf = (d) => [...d.rows].map((r) => [...r]);
const b64 = (bytes) => encodeBase64(Uint8Array.from(bytes));
const entry = (seq, table, op, key, old, now) => ({ seq, table, op, key, old, new: now });

const LICENCE = ['LicenseGUID TEXT key', 'Seats INTEGER', 'Notes TEXT', 'Signature BLOB', 'Price REAL'];
const licences = () => stored('License', LICENCE, [
  ['{A}', 5, 'first', Uint8Array.of(1, 2), 10.5],
  ['{B}', 1, null, null, 0.25],
  ['{C}', 50, 'third', Uint8Array.of(), -1.5],
]);
const COMPANY = ['CompanyID INTEGER key', 'Name TEXT'];
const companies = () => stored('Company', COMPANY, [[1, 'Alpha'], [3, 'Gamma'], [9223372036854775807n, 'Max']]);

const CASES = [
  { name: 'an insert adds the row with every value exact', data: licences,
    entries: [entry(1, 'License', 'insert', '{"LicenseGUID":"{D}"}', null,
      `{"LicenseGUID":"{D}","Seats":9007199254740993,"Notes":{"$text":"${b64([0x4D, 0xFC, 0x6C])}"},"Signature":{"$blob":"${b64([0, 255])}"},"Price":5.0}`)],
    rows: (r) => [...r, ['{D}', 9007199254740993n, new TextBytes(Uint8Array.of(0x4D, 0xFC, 0x6C)), Uint8Array.of(0, 255), 5]],
    tags: { 3: [TAG.TEXT, TAG.INTEGER, TAG.TEXT_BYTES, TAG.BLOB, TAG.REAL] } },
  { name: 'an insert the copy already holds takes the place of its row', data: licences,
    entries: [entry(1, 'License', 'insert', '{"LicenseGUID":"{B}"}', null, '{"LicenseGUID":"{B}","Seats":2,"Notes":"x","Signature":null,"Price":1.0}')],
    rows: (r) => [r[0], ['{B}', 2, 'x', null, 1], r[2]] },
  { name: 'an update sets the columns it names, the others stay', data: licences,
    entries: [entry(1, 'License', 'update', '{"LicenseGUID":"{A}"}', '{"Notes":"first"}', '{"Notes":"changed"}')],
    rows: (r) => [['{A}', 5, 'changed', Uint8Array.of(1, 2), 10.5], r[1], r[2]] },
  { name: 'a REAL column keeps a REAL, an INTEGER an INTEGER, not-finite REALs too', data: licences,
    entries: [entry(1, 'License', 'update', '{"LicenseGUID":"{B}"}', '{"Price":0.25,"Seats":1}', '{"Price":{"$real":"-inf"},"Seats":-9223372036854775808}'),
      entry(2, 'License', 'update', '{"LicenseGUID":"{C}"}', '{"Price":-1.5}', '{"Price":-0.0}')],
    rows: (r) => [r[0], ['{B}', -9223372036854775808n, null, null, -Infinity], ['{C}', 50, 'third', Uint8Array.of(), -0]],
    tags: { 2: [TAG.TEXT, TAG.INTEGER, TAG.TEXT, TAG.BLOB, TAG.REAL] } },
  { name: 'an update that changes the key moves the row to its new key', data: companies,
    entries: [entry(1, 'Company', 'update', '{"CompanyID":7}', '{"CompanyID":3,"Name":"Gamma"}', '{"CompanyID":7,"Name":"Delta"}')],
    rows: (r) => [r[0], [7, 'Delta'], r[2]] },
  { name: 'a key change the copy already holds is applied to the row of the new key', data: () => stored('Company', COMPANY, [[1, 'Alpha'], [7, 'Delta']]),
    entries: [entry(1, 'Company', 'update', '{"CompanyID":7}', '{"CompanyID":3,"Name":"Gamma"}', '{"CompanyID":7,"Name":"Delta"}')],
    rows: (r) => r },
  { name: 'a key changed back and forth ends where the last entry puts it', data: companies,
    entries: [entry(1, 'Company', 'update', '{"CompanyID":4}', '{"CompanyID":3}', '{"CompanyID":4}'),
      entry(2, 'Company', 'insert', '{"CompanyID":3}', null, '{"CompanyID":3,"Name":"New three"}'),
      entry(3, 'Company', 'update', '{"CompanyID":5}', '{"CompanyID":4}', '{"CompanyID":5}')],
    rows: (r) => [r[0], [5, 'Gamma'], r[2], [3, 'New three']] },
  { name: 'a big integer key is matched exactly', data: companies,
    entries: [entry(1, 'Company', 'update', '{"CompanyID":9223372036854775807}', '{"Name":"Max"}', '{"Name":"Most"}'),
      entry(2, 'Company', 'delete', '{"CompanyID":9223372036854775806}', '{"CompanyID":9223372036854775806,"Name":"near"}', null)],
    rows: (r) => [r[0], r[1], [9223372036854775807n, 'Most']] },
  { name: 'a delete takes its row out, the others keep their order', data: licences,
    entries: [entry(1, 'License', 'delete', '{"LicenseGUID":"{B}"}', '{"LicenseGUID":"{B}","Seats":1,"Notes":null,"Signature":null,"Price":0.25}', null)],
    rows: (r) => [r[0], r[2]] },
  { name: 'a delete of a row the copy does not hold changes nothing', data: licences,
    entries: [entry(1, 'License', 'delete', '{"LicenseGUID":"{Z}"}', '{"LicenseGUID":"{Z}"}', null)],
    rows: (r) => r, applied: 1 },
  { name: 'a row inserted, changed and deleted, replayed over a copy that has it all, ends the same', data: licences,
    entries: [entry(1, 'License', 'insert', '{"LicenseGUID":"{E}"}', null, '{"LicenseGUID":"{E}","Seats":1,"Notes":null,"Signature":null,"Price":1.0}'),
      entry(2, 'License', 'update', '{"LicenseGUID":"{E}"}', '{"Seats":1}', '{"Seats":2}'),
      entry(3, 'License', 'delete', '{"LicenseGUID":"{E}"}', '{"LicenseGUID":"{E}","Seats":2}', null)],
    rows: (r) => r, applied: 3 },
  { name: 'text that is not UTF-8 is kept byte for byte, also as a key', data: () => stored('License', LICENCE, [[new TextBytes(Uint8Array.of(0x7B, 0xE9, 0x7D)), 1, null, null, 0]]),
    entries: [entry(1, 'License', 'update', `{"LicenseGUID":{"$text":"${b64([0x7B, 0xE9, 0x7D])}"}}`, '{"Seats":1}', '{"Seats":4}')],
    rows: () => [[new TextBytes(Uint8Array.of(0x7B, 0xE9, 0x7D)), 4, null, null, 0]] },
  { name: 'entries of other tables are left to their own data sets', data: licences,
    entries: [entry(1, 'Company', 'delete', '{"CompanyID":1}', '{"CompanyID":1}', null), entry(2, 'LicenseStat', 'insert', '{"StatID":1}', null, '{"StatID":1}')],
    rows: (r) => r, applied: 0 },
  { name: 'an update of a row the copy does not hold is counted missing', data: licences,
    entries: [entry(1, 'License', 'update', '{"LicenseGUID":"{Q}"}', '{"Seats":1}', '{"Seats":2}')],
    rows: (r) => r, missing: 1, applied: 0 },
];

for (const c of CASES) {
  test(`applyEntries: ${c.name}`, () => {
    const d = c.data();
    const want = c.rows(rowsOf(d));
    const result = applyEntries(d, c.entries);
    assert.deepEqual(rowsOf(d), want);
    for (const [i, tags] of Object.entries(c.tags || {})) assert.deepEqual([...d.tags[Number(i)]], tags);
    // Every value's kind exactly: a BigInt stays a BigInt, -0 stays -0.
    want.forEach((r, i) => r.forEach((v, k) => assert.ok(typeof v === 'object' && v !== null ? d.value(i, k).constructor === v.constructor : Object.is(d.value(i, k), v), `${i},${k}: ${String(v)}`)));
    assert.equal(result.missing, c.missing ?? 0);
    if (c.applied !== undefined) assert.equal(result.applied, c.applied);
  });
}

test('applyEntries on a data set without key columns applies nothing and says so', () => {
  const d = stored('Settings', ['Name TEXT', 'Value TEXT'], [['a', '1']]);
  assert.deepEqual(applyEntries(d, [entry(1, 'Settings', 'update', '{"Name":"a"}', '{"Value":"1"}', '{"Value":"2"}')]), { applied: 0, missing: 1 });
  assert.deepEqual(rowsOf(d), [['a', '1']]);
});

test('many entries are applied by key without a scan per entry', () => {
  const n = 100000;
  const d = stored('Company', COMPANY, Array.from({ length: n }, (_, i) => [i + 1, `C${i + 1}`]));
  const entries = Array.from({ length: 10000 }, (_, k) => entry(k + 1, 'Company', 'update', `{"CompanyID":${n - k}}`, '{"Name":"x"}', `{"Name":"N${k}"}`));
  const start = performance.now();
  assert.deepEqual(applyEntries(d, entries), { applied: 10000, missing: 0 });
  assert.ok(performance.now() - start < 5000);
  assert.equal(d.value(n - 1, 1), 'N0');
  assert.equal(d.value(n - 10000, 1), 'N9999');
});

test('the history JSON is read exactly: integers beyond 2^53, REALs written with a point, every form', () => {
  const v = parseJson(' {"a":9223372036854775807,"b":1299.0,"c":1e+300,"d":"x\\u00e9\\n","e":null,"f":[true,false],"g":{}} ');
  assert.ok(v.a instanceof JsonNumber);
  assert.deepEqual(cellOf(v.a), { tag: TAG.INTEGER, value: 9223372036854775807n });
  assert.deepEqual(cellOf(v.b), { tag: TAG.REAL, value: 1299 });
  assert.deepEqual(cellOf(v.c), { tag: TAG.REAL, value: 1e300 });
  assert.deepEqual(cellOf(v.d), { tag: TAG.TEXT, value: 'xé\n' });
  assert.deepEqual(cellOf(v.e), { tag: TAG.NULL, value: null });
  assert.deepEqual(v.f, [true, false]);
  assert.deepEqual(cellOf(new JsonNumber('-12')), { tag: TAG.INTEGER, value: -12 });
  assert.ok(Number.isNaN(cellOf({ $real: 'nan' }).value));
  assert.deepEqual(cellsOf(null), null);
  for (const bad of ['{"a":1', '{"a":01}', '{a:1}', '{"a":1} x', '{"a":"\u0001"}', '', '[1,]']) assert.throws(() => parseJson(bad), SyntaxError, bad);
  for (const bad of ['[1]', '5', '{"a":true}', '{"a":{"$other":"x"}}']) assert.throws(() => cellsOf(bad), SyntaxError, bad);
});

test('GetSyncState and GetChangeHistory rows as sync.js reads them', () => {
  const state = stored('', ['FirstSequence INTEGER', 'LastSequence INTEGER', 'Stamp INTEGER', 'Epoch INTEGER', 'EpochStamp INTEGER', 'Run INTEGER'],
    [[3, 17, 42, null, null, 5]]);
  assert.deepEqual(syncStateOf(state), { first: 3, last: 17, stamp: 42, epoch: null, epochStamp: null, run: 5 });
  const history = stored('', ['Seq INTEGER', 'Time TEXT', 'TableName TEXT', 'RowKey TEXT', 'Operation TEXT', 'OldValues TEXT', 'NewValues TEXT'],
    [[5, 't', 'License', '{"LicenseGUID":"{A}"}', 'delete', '{"Seats":1}', null]]);
  assert.deepEqual(entriesOf(history), [{ seq: 5, table: 'License', op: 'delete', key: '{"LicenseGUID":"{A}"}', old: '{"Seats":1}', new: null }]);
});

test('covers: the copy of the epoch now named, and no entry after the copy pruned', () => {
  const at = { first: 1, last: 10, stamp: 100, epoch: 7, epochStamp: 90, run: 3 };
  const now = (o) => ({ first: 1, last: 12, stamp: 102, epoch: 7, epochStamp: 90, run: 3, ...o });
  const cases = [
    [now({}), true],
    [now({ first: 11 }), true],                          // pruned up to the copy's last: enough
    [now({ first: 12 }), false],                         // entry 11 pruned
    [now({ stamp: 103, epoch: null, epochStamp: null }), false], // a write the history does not hold
    [now({ epoch: 8, epochStamp: 101 }), false],         // another epoch began since
    [now({ epoch: 8, epochStamp: 100 }), false],         // ... also where the copy is: it named another
    [now({ first: 0, last: 0, stamp: 100 }), false],     // the history went back (a restored file)
    [now({ first: 5, last: 10, stamp: 100 }), true],
  ];
  for (const [n, want] of cases) assert.equal(covers(at, n), want, JSON.stringify(n));
  // A copy read while no epoch was named: covered by the epoch that began at its stamp, in the
  // same run of the service.
  const unnamed = { ...at, epoch: null, epochStamp: null };
  assert.equal(covers(unnamed, now({ epoch: 8, epochStamp: 100 })), true);
  assert.equal(covers(unnamed, now({ epoch: 8, epochStamp: 101 })), false);
  assert.equal(covers(unnamed, now({ epoch: 8, epochStamp: 100, run: 4 })), false);
  assert.equal(covers({ ...unnamed, stamp: null }, now({ epoch: 8, epochStamp: null })), false);
  assert.equal(covers(null, at), false);
  assert.equal(unchanged(at, { ...at, epoch: null, last: 11 }), true);
  assert.equal(unchanged(at, { ...at, stamp: 101 }), false);
  assert.equal(unchanged({ ...at, stamp: null }, { ...at, stamp: null }), false);
});

test('format.js: a data set changed in place reads back as if it had been read so', () => {
  const d = stored('T', ['K INTEGER key', 'V'], [[1, 9223372036854775807n], [2, Uint8Array.of(7)], [3, 'three'], [4, null]]);
  d.setValue(0, 1, 5, TAG.INTEGER); // a BigInt replaced by a number
  d.setValue(1, 1, Uint8Array.of(8, 9), TAG.BLOB); // a blob not in the storage
  d.setValue(3, 1, new TextBytes(Uint8Array.of(0xFF)), TAG.TEXT_BYTES);
  assert.equal(d.appendRow([5, 1.5], [TAG.INTEGER, TAG.REAL]), 4);
  assert.deepEqual(rowsOf(d), [[1, 5], [2, Uint8Array.of(8, 9)], [3, 'three'], [4, new TextBytes(Uint8Array.of(0xFF))], [5, 1.5]]);
  d.removeRows((i) => i === 0 || i === 2);
  assert.deepEqual(rowsOf(d), [[2, Uint8Array.of(8, 9)], [4, new TextBytes(Uint8Array.of(0xFF))], [5, 1.5]]);
  assert.deepEqual([...d.tags[2]], [TAG.INTEGER, TAG.REAL]);
  assert.equal(d.rows.length, 3);
  // Many rows added to an empty data set, then most taken out.
  const e = stored('T', ['K INTEGER key', 'V'], []);
  for (let i = 0; i < 1000; i++) e.appendRow([i, i % 3 ? `t${i}` : null], [TAG.INTEGER, i % 3 ? TAG.TEXT : TAG.NULL]);
  e.removeRows((i) => i % 10 !== 0);
  assert.deepEqual(rowsOf(e).slice(0, 3), [[0, null], [10, 't10'], [20, 't20']]);
  assert.equal(e.length, 100);
  const r = e.renewed();
  assert.notEqual(r, e);
  assert.deepEqual(rowsOf(r), rowsOf(e));
});

// ---- The page's state kept current (state.js with sync.js) ---------------------------------

import { ConsoleState, FOLLOW_AT_MOST } from '../../console/state.js';
import { TABLES } from '../../console/changes.js';

// A service whose tables, history and sync state the test sets; it counts what is read.
function followedApi() {
  const api = {
    calls: [], state: { first: 1, last: 10, stamp: 100, epoch: 7, epochStamp: 90, run: 1 }, entries: [],
    tables: { GetLicenses: licences, GetCompanies: companies, GetProducts: () => stored('Product', ['ProductID INTEGER key', 'Name TEXT'], [[1, 'Desk']]) },
    async read(name, ...args) {
      api.calls.push(name);
      await new Promise((r) => setTimeout(r, 1));
      if (name === 'GetLicenseStats') return stored('LicenseStat', ['StatID INTEGER key', 'LicenseGUID TEXT'], [[1, args[0]]]);
      return api.tables[name]();
    },
    async syncState() { api.calls.push('GetSyncState'); return { ...api.state }; },
    async history(table, from) {
      api.calls.push(`GetChangeHistory ${from}`);
      return stored('', ['Seq INTEGER', 'TableName TEXT', 'RowKey TEXT', 'Operation TEXT', 'OldValues TEXT', 'NewValues TEXT'],
        api.entries.filter((e) => e[0] >= from));
    },
    async applyChecked() { api.calls.push('ApplyChangesChecked'); return []; },
  };
  return api;
}

const count = (api, name) => api.calls.filter((c) => c === name).length;

test('refresh brings the tables read up to date from the history, without reading them again', async () => {
  const api = followedApi();
  const s = new ConsoleState(api);
  await s.loadLicences();
  await s.loadStats('{A}');
  s.data.view = {};
  s.searchIndex();
  assert.equal(api.calls[0], 'GetSyncState', 'asked before the reads begin');
  assert.equal(count(api, 'GetSyncState'), 1, 'the reads that begin together share one question');
  const before = s.data.licences;

  // Nothing committed since: nothing is asked of the history.
  assert.deepEqual(await s.refresh(), { followed: [], read: [] });
  assert.equal(api.calls.filter((c) => c.startsWith('GetChangeHistory')).length, 0);
  assert.equal(s.data.licences, before);

  api.state = { first: 1, last: 12, stamp: 102, epoch: 7, epochStamp: 90, run: 1 };
  api.entries = [
    [11, 'License', '{"LicenseGUID":"{A}"}', 'update', '{"Seats":5}', '{"Seats":6}'],
    [12, 'Company', '{"CompanyID":1}', 'update', '{"Name":"Alpha"}', '{"Name":"Alpha AG"}'],
    [13, 'License', '{"LicenseGUID":"{B}"}', 'delete', '{"LicenseGUID":"{B}"}', null], // after the state asked: next time
  ];
  const result = await s.refresh();
  assert.deepEqual(result.read, []);
  assert.deepEqual(result.followed.sort(), ['companies', 'licences', 'products']);
  assert.deepEqual(api.calls.slice(-2), ['GetSyncState', 'GetChangeHistory 11']);
  assert.equal(s.data.licences.value(0, 1), 6);
  assert.equal(s.data.licences.length, 3, 'entry 13 waits for a state that names it');
  assert.equal(s.data.companies.value(0, 1), 'Alpha AG');
  assert.notEqual(s.data.licences, before, 'a new data set object: what was made from the old one is made again');
  assert.equal(s.index, null);
  assert.equal(s.data.view, undefined);
  assert.ok(s.data['stats:{A}'], 'no usage record changed');
  assert.equal(count(api, 'GetLicenses'), 1);

  api.state = { first: 1, last: 14, stamp: 104, epoch: 7, epochStamp: 90, run: 1 };
  api.entries.push([14, 'LicenseStat', '{"StatID":1}', 'update', '{"MachineName":"a"}', '{"MachineName":"b"}']);
  await s.refresh();
  assert.equal(s.data.licences.length, 2);
  assert.equal(s.data['stats:{A}'], undefined, 'usage records changed: read again when shown');
  assert.equal(count(api, 'GetLicenses'), 1);
});

test('refresh reads a table again when the history does not cover its copy', async () => {
  const cases = [
    ['another program wrote the file', { first: 1, last: 10, stamp: 101, epoch: null, epochStamp: null, run: 1 }],
    ['another epoch began', { first: 1, last: 11, stamp: 102, epoch: 8, epochStamp: 101, run: 1 }],
    ['the history was pruned past the copy', { first: 12, last: 14, stamp: 104, epoch: 7, epochStamp: 90, run: 1 }],
    ['more entries behind than reading the table costs', { first: 1, last: 10 + FOLLOW_AT_MOST + 1, stamp: 100 + FOLLOW_AT_MOST + 1, epoch: 7, epochStamp: 90, run: 1 }],
  ];
  for (const [name, now] of cases) {
    const api = followedApi();
    const s = new ConsoleState(api);
    await s.loadTable('License');
    api.state = now;
    assert.deepEqual(await s.refresh(), { followed: [], read: ['licences'] }, name);
    assert.equal(s.data.licences, undefined, name);
    await s.loadTable('License');
    assert.equal(count(api, 'GetLicenses'), 2, name);
  }
  // An update of a row the copy does not hold: the copy is not whole any more.
  const api = followedApi();
  const s = new ConsoleState(api);
  await s.loadTable('License');
  api.state = { first: 1, last: 11, stamp: 101, epoch: 7, epochStamp: 90, run: 1 };
  api.entries = [[11, 'License', '{"LicenseGUID":"{Q}"}', 'update', '{"Seats":1}', '{"Seats":2}']];
  assert.deepEqual(await s.refresh(), { followed: [], read: ['licences'] });
});

test('after an apply the tables changed are followed from the history; without the operation made stale as before', async () => {
  const api = followedApi();
  const s = new ConsoleState(api);
  const d = await s.loadTable('License');
  s.queue({ table: 'License', op: 'D', keyText: '{"LicenseGUID":"{C}"}', columns: d.columns, values: [...d.rows[2]], tags: [...d.tags[2]] });
  api.state = { first: 1, last: 11, stamp: 101, epoch: 7, epochStamp: 90, run: 1 };
  api.entries = [[11, 'License', '{"LicenseGUID":"{C}"}', 'delete', '{"LicenseGUID":"{C}"}', null]];
  await s.apply();
  assert.equal(s.outcome.kind, 'ok');
  assert.equal(s.data.licences.length, 2);
  assert.equal(count(api, 'GetLicenses'), 1);

  const old = followedApi();
  delete old.syncState;
  const t = new ConsoleState(old);
  await t.loadTable('License');
  t.queue({ table: 'License', op: 'D', keyText: '{"LicenseGUID":"{C}"}', columns: d.columns, values: [...d.rows[0]], tags: [...d.tags[0]] });
  await t.apply();
  assert.equal(t.data.licences, undefined);
  assert.equal(TABLES.License.data, 'licences');
});

test('a table read again while a refresh waits keeps its own copy and state', async () => {
  const api = followedApi();
  const s = new ConsoleState(api);
  await s.loadTable('License');
  api.state = { first: 1, last: 11, stamp: 101, epoch: 7, epochStamp: 90, run: 1 };
  api.entries = [[11, 'License', '{"LicenseGUID":"{A}"}', 'update', '{"Seats":5}', '{"Seats":6}']];
  const history = api.history;
  let fresh = null;
  api.history = async (...args) => { delete s.data.licences; fresh = await s.loadTable('License'); return history(...args); };
  await s.refresh();
  assert.equal(s.data.licences, fresh);
  assert.equal(fresh.value(0, 1), 5, 'the entries are not applied to a copy read after them');
  assert.equal(s.points.licences.last, 11);
});
