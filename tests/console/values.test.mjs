// What the console writes: a form's fields checked by their column's declared type and
// constraints before a change is made, the columns not edited sent exactly as they were read,
// the writer refusing what it cannot write exactly, and the waiting changes kept across a
// reload, resolved per column, and sent in the order the service applies tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dataSet, memoryStore, licences } from './support.mjs';
import { TAG, FLAG, TextBytes, decodeMember, encodeChangeSet, writeDelta } from '../../console/format.js';
import { checkField, fieldsOf } from '../../console/values.js';
import {
  changeSetOf, changeSetsOf, deleteOf, editDraft, fromKeptText, insertOf, keptText, newDraft, reinserted, settle, tookCurrent, updateOf,
} from '../../console/changes.js';
import { ConsoleState } from '../../console/state.js';

const col = (name, type, { notNull = false, key = false, dflt } = {}) =>
  ({ name, type, flags: FLAG.TABLE | (notNull ? FLAG.NOT_NULL : 0) | (key ? FLAG.KEY : 0), default: dflt });

test("a field is checked by its column's kind and constraints", () => {
  const seats = col('Seats', 'INTEGER', { notNull: true, dflt: '1' });
  const price = col('Price', 'REAL', { notNull: true, dflt: '0' });
  const expires = col('ExpiresOn', 'TEXT');
  const issued = col('IssuedOn', 'TEXT', { notNull: true, dflt: null });
  const key = col('LicenseKey', 'TEXT', { notNull: true, dflt: null });
  const notes = col('Notes', 'TEXT');
  const seen = col('LastSeen', 'TEXT', { notNull: true });
  const I = { kind: 'integer' }, R = { kind: 'real' }, D = { kind: 'date' }, F = { kind: 'flag' }, T = { kind: 'text' };
  const DT = { kind: 'datetime', sep: 'T', seconds: true };
  // [column, field, text, options, expected {tag, value} or a part of the error]
  const cases = [
    [seats, I, '42', {}, [TAG.INTEGER, 42]],
    [seats, I, ' -7 ', {}, [TAG.INTEGER, -7]],
    [seats, I, '9223372036854775807', {}, [TAG.INTEGER, 9223372036854775807n]],
    [seats, I, '-9223372036854775808', {}, [TAG.INTEGER, -9223372036854775808n]],
    [seats, I, '99999999999999999999', {}, /Out of range/],  // was stored wrapped
    [seats, I, '9223372036854775808', {}, /Out of range/],
    [seats, I, 'abc', {}, /whole number/],
    [seats, I, '2.5', {}, /whole number/],
    [seats, I, '', {}, /NOT NULL/],                          // was stored as ''
    [seats, I, '', { isNew: true }, { given: false }],       // takes its DEFAULT
    [issued, D, '', { isNew: true }, /no DEFAULT/],
    [key, T, '', {}, /NOT NULL/],
    [price, R, '12,50', {}, /decimal point, not a comma: 12\.50/],
    [price, R, '12.50', {}, [TAG.REAL, 12.5]],
    [price, R, '1e300', {}, [TAG.REAL, 1e300]],
    [price, R, '1e999', {}, /Out of range/],
    [price, R, 'twelve', {}, /a number/],
    [expires, D, 'next year', {}, /YYYY-MM-DD/],
    [expires, D, '01.02.2028', {}, /YYYY-MM-DD/],
    [expires, D, '2028-02-30', {}, /YYYY-MM-DD/],
    [expires, D, '2028-02-01', {}, [TAG.TEXT, '2028-02-01']],
    [expires, D, '', {}, [TAG.NULL, null]],
    [col('Active', 'INTEGER', { notNull: true }), F, 'no', {}, /0 or 1/],
    [col('Active', 'INTEGER', { notNull: true }), F, '0', {}, [TAG.INTEGER, 0]],
    [notes, T, '', {}, [TAG.TEXT, '']],                      // the empty text ...
    [notes, T, '', { isNull: true }, [TAG.NULL, null]],      // ... is not NULL
    [notes, T, ' both ends ', {}, [TAG.TEXT, ' both ends ']],
    [key, T, 'x', { isNull: true }, /NOT NULL/],
    [seen, DT, '2027-01-03T10:00', {}, [TAG.TEXT, '2027-01-03T10:00:00']], // the column's own form
    [seen, { ...DT, sep: ' ' }, '2027-01-03T10:00:05', {}, [TAG.TEXT, '2027-01-03 10:00:05']],
    [seen, DT, '2027-01-03T25:00', {}, /date and time/],
  ];
  for (const [c, field, text, options, expected] of cases) {
    const r = checkField(c, field, text, options);
    const what = `${c.name} ${JSON.stringify(text)} ${JSON.stringify(options)}`;
    if (expected instanceof RegExp) assert.match(r.error || '', expected, what);
    else if (!Array.isArray(expected)) assert.deepEqual(r, expected, what);
    else assert.deepEqual([r.error, r.tag, r.value], [undefined, ...expected], what);
  }
});

test("a column's field: flags, dates and date-times by declared type or by what the column holds", () => {
  const d = dataSet(['ID INTEGER key', 'Active INTEGER', 'Seats INTEGER', 'ExpiresOn TEXT', 'LastSeen TEXT', 'Paid BOOLEAN',
    'Due DATE', 'Notes TEXT', 'Price REAL', 'Sig BLOB'],
  [[1, 1, 0, '2027-01-10', '2027-01-03T10:00:00', 1, '2027-01-01', 'x', 1.5, null],
    [2, 0, 1, null, '2027-01-04T11:00:00', 0, null, '2027-01-01', 2, null]]);
  assert.deepEqual(fieldsOf(d).map((f) => f.kind), ['integer', 'flag', 'integer', 'date', 'datetime', 'flag', 'date', 'text', 'real', 'blob']);
  assert.deepEqual(fieldsOf(d)[4], { kind: 'datetime', sep: 'T', seconds: true });
  const other = dataSet(['Active INTEGER', 'Qty', 'Rate', 'Any'], [[2, 5, 1.5, 'x'], [0, 6, 2, 7]]);
  assert.deepEqual(fieldsOf(other).map((f) => f.kind), ['integer', 'integer', 'real', 'text'],
    'a column named as a flag that holds 2 is a number; one declared without a type is edited as its values');
});

// A row of every kind of value, as the service sends them.
const mixed = () => withTags([TAG.INTEGER, TAG.TEXT_BYTES, TAG.INTEGER, TAG.INTEGER, TAG.REAL, TAG.REAL, TAG.REAL, TAG.BLOB, TAG.NULL, TAG.TEXT], dataSet(['ID INTEGER key', 'Name TEXT', 'Big INTEGER', 'Neg INTEGER', 'Tenth REAL', 'Huge REAL', 'Zero REAL',
  'Logo BLOB', 'Gone TEXT', 'City TEXT'],
[[1, new TextBytes(Uint8Array.of(0x4D, 0xFC, 0x6C, 0x6C, 0x65, 0x72)), 9223372036854775807n, -9223372036854775808n, 0.1, 1e300, -0,
  Uint8Array.of(0, 255, 1), null, 'Basel']]));
const withTags = (tags, d) => { d.tags[0] = Object.freeze(tags); return d; };

test('an edit of one column sends every other column exactly as it was read', async () => {
  const d = mixed();
  const draft = editDraft(d, 0);
  draft.text[9] = 'Zürich';
  const { change } = updateOf('T', '{"ID":1}', d.columns, fieldsOf(d), draft);
  assert.deepEqual(change.changed, [false, false, false, false, false, false, false, false, false, true]);
  const sent = await encodeChangeSet({ T: { tableName: 'T', columns: d.columns, changes: [change] } });
  const [u] = (await decodeMember('T', sent.T, { expect: 'C' })).changes;
  assert.deepEqual([...u.tags], [...d.tags[0]], 'the originals keep their storage classes (text-bytes as text-bytes)');
  assert.deepEqual([...u.values[1].bytes], [...d.rows[0][1].bytes]);
  assert.equal(u.values[2], 9223372036854775807n);
  assert.equal(u.values[3], -9223372036854775808n);
  assert.ok(Object.is(u.values[4], 0.1) && Object.is(u.values[5], 1e300) && Object.is(u.values[6], -0));
  assert.deepEqual([...u.values[7]], [0, 255, 1]);
  assert.equal(u.values[8], null);
  assert.deepEqual(u.bits, change.changed);
  assert.equal(u.newValues[9], 'Zürich');

  // Edited back to what it was, a field changes nothing; the shown form of text-bytes typed
  // over changes it to what was typed.
  const again = editDraft(d, 0);
  again.text[9] = 'Bern'; again.text[9] = 'Basel';
  assert.deepEqual(updateOf('T', '{"ID":1}', d.columns, fieldsOf(d), again), {});
  again.text[1] = 'Müller';
  const typed = updateOf('T', '{"ID":1}', d.columns, fieldsOf(d), again).change;
  assert.deepEqual([typed.newTags[1], typed.newValues[1]], [TAG.TEXT, 'Müller']);
});

test('the writer refuses an integer it cannot write exactly instead of wrapping it', () => {
  const columns = [col('N', 'INTEGER')];
  for (const v of [99999999999999999999n, 2n ** 63n, -(2n ** 63n) - 1n, 1e20, 2.5]) {
    assert.throws(() => writeDelta('T', columns, [{ op: 'i', given: [true], values: [v], tags: [TAG.INTEGER] }]), RangeError, String(v));
  }
  assert.doesNotThrow(() => writeDelta('T', columns, [{ op: 'i', given: [true], values: [-(2n ** 63n)], tags: [TAG.INTEGER] }]));
});

test('a new row: NOT NULL fields left empty are refused unless they have a DEFAULT', () => {
  const columns = [col('StatID', 'INTEGER', { key: true }), col('LicenseGUID', 'TEXT', { notNull: true, dflt: null }),
    col('LaunchCount', 'INTEGER', { notNull: true, dflt: '0' }), col('ClientVersion', 'TEXT', { dflt: null })];
  const fields = [{ kind: 'integer' }, { kind: 'text' }, { kind: 'integer' }, { kind: 'text' }];
  const draft = newDraft(columns);
  assert.deepEqual(Object.keys(insertOf('LicenseStat', columns, fields, draft).errors), ['1']);
  draft.text[1] = '{G}';
  draft.nulls[3] = true;
  const { change } = insertOf('LicenseStat', columns, fields, draft);
  assert.deepEqual(change.given, [false, true, false, true]);
  assert.deepEqual([change.newTags[3], change.newValues[3]], [TAG.NULL, null]);

  // A flag's checkbox shows its DEFAULT and gives it; an unknown DEFAULT leaves the field empty.
  const flags = [col('Active', 'INTEGER', { notNull: true, dflt: '1' }), col('Blocked', 'INTEGER', { notNull: true })];
  const shown = newDraft(flags, { fields: [{ kind: 'flag' }, { kind: 'flag' }] });
  assert.deepEqual(shown.text, ['1', '']);
  assert.deepEqual(insertOf('License', flags, [{ kind: 'flag' }, { kind: 'flag' }], shown).change.given, [true, false]);
});

// A licence's update of Seats and Notes, read before someone changed Seats and ExpiresOn.
function conflicted() {
  const before = licences(), now = licences();
  const draft = editDraft(before, 0);
  draft.text[3] = '7';
  draft.text[6] = 'mine';
  const ch = updateOf('License', '{"LicenseGUID":"{A}"}', before.columns, fieldsOf(before), draft).change;
  now.rows[0][3] = 9; now.rows[0][4] = '2028-01-01';
  const line = 'EFDException Conflict in table "License", key {"LicenseGUID":"{A}"}: the row was changed since it was read';
  return { ch, now, kept: settle([ch], [line], { License: now })[0] };
}

test('taking the current values replaces only the columns in conflict and keeps the other changes', () => {
  const { kept } = conflicted();
  assert.deepEqual(kept.conflict.columns, [3, 4]);
  const taken = tookCurrent(kept);
  assert.deepEqual(taken.changed, [false, false, false, false, false, false, true]);
  assert.equal(taken.newValues[6], 'mine');
  assert.equal(taken.values[3], 9, 'the current values are the new originals');
  assert.equal(taken.newValues[3], 9);
  assert.equal(taken.conflict, null);
  // Only conflicting columns changed: nothing is left of the change.
  const onlySeats = { ...kept, changed: kept.changed.map((_, k) => k === 3) };
  assert.equal(tookCurrent(onlySeats), null);
});

test('an update of a row deleted meanwhile is a conflict without a current row; it can insert the row again', () => {
  const { ch } = conflicted();
  const gone = licences();
  gone.rows.splice(0, 1); gone.tags.splice(0, 1);
  const [kept] = settle([ch], ['EFDException The update of a row of table "License" affected 0 rows instead of 1 (row not found by its key)'], { License: gone });
  assert.deepEqual(kept.conflict, { columns: [], current: null });
  const again = reinserted(kept);
  assert.equal(again.op, 'i');
  assert.ok(again.given.every(Boolean));
  assert.deepEqual(again.newValues, ['{A}', 1, 1, 7, '2027-01-10', 1, 'mine']);
});

test("a licence deleted with its usage records goes in a second change set, after them", () => {
  const l = licences();
  const stats = dataSet(['StatID INTEGER key', 'LicenseGUID TEXT'], [[1, '{A}'], [2, '{A}'], [3, '{B}']]);
  const licenceA = deleteOf('License', '{"LicenseGUID":"{A}"}', l, 0);
  const licenceC = deleteOf('License', '{"LicenseGUID":"{C}"}', l, 2);
  const s1 = deleteOf('LicenseStat', '{"StatID":1}', stats, 0), s2 = deleteOf('LicenseStat', '{"StatID":2}', stats, 1);
  assert.deepEqual(changeSetsOf([licenceA, s1, s2, licenceC]), [[s1, s2, licenceC], [licenceA]]);
  assert.deepEqual(changeSetsOf([licenceC]), [[licenceC]]);
  assert.equal(changeSetOf([s1, s2]).LicenseStat.changes.length, 2);
});

test('waiting changes and drafts are kept in the store and come back exactly after a reload', async () => {
  const store = memoryStore();
  const d = mixed();
  const s = new ConsoleState({}, store);
  const draft = editDraft(d, 0);
  draft.text[9] = 'Zürich';
  s.queue(updateOf('T', '{"ID":1}', d.columns, fieldsOf(d), draft).change);
  const form = editDraft(d, 0);
  s.drafts['edit/T/{"ID":1}'] = form;
  assert.equal(s.unsaved(), true, 'changes wait');
  form.text[2] = '5';
  s.save();

  const back = new ConsoleState({}, store);
  assert.equal(back.pending.length, 1);
  const [a, b] = [s.pending[0], back.pending[0]];
  assert.equal(keptText([b], {}), keptText([a], {}));
  assert.equal(b.values[2], 9223372036854775807n);
  assert.ok(b.values[1] instanceof TextBytes && Object.is(b.values[6], -0) && b.values[7] instanceof Uint8Array);
  const sent = await encodeChangeSet({ T: { tableName: 'T', columns: b.columns, changes: [b] } });
  const again = await encodeChangeSet({ T: { tableName: 'T', columns: a.columns, changes: [a] } });
  assert.equal(sent.T, again.T, 'the same bytes are sent');
  assert.equal(back.drafts['edit/T/{"ID":1}'].text[2], '5');
  assert.equal(back.drafts['edit/T/{"ID":1}'].shown.text[2], '9223372036854775807');

  back.drop(0);
  delete back.drafts['edit/T/{"ID":1}'];
  back.save();
  assert.equal(store.getItem('quarn.waiting'), null);
  assert.equal(new ConsoleState({}, store).unsaved(), false);
  store.setItem('quarn.waiting', '{not json');
  assert.deepEqual(new ConsoleState({}, store).pending, [], 'what cannot be read is dropped');
  assert.deepEqual(fromKeptText(keptText([], {})).pending, []);

  // A store too small for the list: said (notKept), and the older list it held is not left
  // to come back on a reload in place of the one waiting.
  const small = memoryStore();
  const full = new ConsoleState({}, small);
  full.queue(updateOf('T', '{"ID":1}', d.columns, fieldsOf(d), draft).change);
  assert.equal(full.notKept, false);
  assert.notEqual(small.getItem('quarn.waiting'), null);
  small.setItem = () => { throw new Error('QuotaExceededError'); };
  const other = editDraft(d, 0);
  other.text[9] = 'Bern';
  full.queue(updateOf('T', '{"ID":2}', d.columns, fieldsOf(d), other).change);
  assert.equal(full.notKept, true);
  assert.equal(small.getItem('quarn.waiting'), null);
});

test('a delete refused by a foreign key says what still refers to the row; a row deleted meanwhile says by whom', async () => {
  const l = licences();
  const stats = dataSet(['StatID INTEGER key', 'LicenseGUID TEXT'], [[1, '{A}'], [2, '{A}'], [3, '{A}']]);
  const history = dataSet(['Seq INTEGER', 'TableName TEXT', 'Operation TEXT', 'RowKey TEXT', 'UserName TEXT', 'Time TEXT', 'OldValues TEXT', 'NewValues TEXT'],
    [[7, 'License', 'delete', '{"LicenseGUID": "{B}"}', 'carol', '2027-01-03T10:00:00Z', null, null]]);
  const gone = licences();
  gone.rows.splice(1, 1); gone.tags.splice(1, 1);
  const api = {
    async read(name) { return { GetLicenses: gone, GetLicenseStats: stats }[name]; },
    async history() { return history; },
    async applyChecked() {
      return ['EFDDBEngineException FOREIGN KEY constraint failed',
        'EFDException The update of a row of table "License" affected 0 rows instead of 1 (row not found by its key)'];
    },
  };
  const s = new ConsoleState(api);
  const draft = editDraft(l, 1);
  draft.text[3] = '2';
  s.queue(deleteOf('License', '{"LicenseGUID":"{A}"}', l, 0));
  s.queue(updateOf('License', '{"LicenseGUID":"{B}"}', l.columns, fieldsOf(l), draft).change);
  await s.apply();
  assert.equal(s.pending.length, 2);
  assert.equal(s.pending[0].explanation, 'this licence still has 3 usage records');
  assert.equal(s.pending[1].explanation, undefined, 'a row deleted meanwhile is told as such, not as a foreign key');
  assert.deepEqual(s.pending[1].conflict.deletedBy, { user: 'carol', time: '2027-01-03T10:00:00Z' });

  // An insert refused by a foreign key names what it refers to; a delete that only another
  // table's rows hold back says so.
  const orphan = { ...deleteOf('License', '{"LicenseGUID":"{C}"}', l, 2) };
  const lone = new ConsoleState({ ...api, async read(name) { return { GetLicenses: licences(), GetLicenseStats: dataSet(['StatID INTEGER key'], []) }[name]; },
    async applyChecked() { return ['EFDDBEngineException FOREIGN KEY constraint failed']; } });
  const fresh = newDraft(l.columns);
  fresh.text = ['{N}', '77', '1', '', '', '', ''];
  lone.queue(insertOf('License', l.columns, fieldsOf(l), fresh).change);
  lone.queue(orphan);
  await lone.apply();
  assert.deepEqual(lone.pending.map((ch) => ch.explanation),
    ['its CompanyID or ProductID names no company or product', 'rows of another table still refer to this licence']);
});
