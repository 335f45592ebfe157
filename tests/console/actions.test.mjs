// The licence actions without a page: the dates an extension gives, the changes of blocking,
// unblocking and moving (checked as a form's fields are, the other columns as read), a row's
// update waiting taken into the next action, GUIDs and keys in the table's own form, and the
// selection of the list's rows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dataSet, licences } from './support.mjs';
import {
  actionChanges, actionSummary, addMonths, blockColumn, extendedExpiry, freshKey, guidShape, keyFits, keyShape, keyShapeText,
  newGuid, newKey, newLicenceDraft, newLicenceErrors, newSelection, selectAll, selectRow, selectedIndexes, selectionCounts, selectionText, withActionChanges,
} from '../../console/actions.js';
import { TAG, TextBytes } from '../../console/format.js';
import { changeSetOf, isEdited, newDraft } from '../../console/changes.js';

test('a month or a year later keeps the day, or takes the month\'s last day where it is shorter', () => {
  const cases = [
    ['2027-01-31', 1, '2027-02-28'],
    ['2028-01-31', 1, '2028-02-29'],  // a leap year
    ['2028-02-29', 12, '2029-02-28'],
    ['2028-02-29', 48, '2032-02-29'],
    ['2027-03-31', 1, '2027-04-30'],
    ['2027-12-15', 1, '2028-01-15'],  // into the next year
    ['2027-02-28', 1, '2027-03-28'],  // a month's last day is not pushed to the next's last
    ['2027-01-31', -2, '2026-11-30'],
    ['2027-02-30', 1, null],          // no real date
    ['9999-12-01', 1, null],
    ['next year', 1, null],
  ];
  for (const [date, months, want] of cases) assert.equal(addMonths(date, months), want, `${date} + ${months}`);
});

test('an extension keeps the stored form, and leaves what has nothing to extend', () => {
  const cases = [ // tag, stored, how, result
    [TAG.TEXT, '2027-01-31', { months: 1 }, { value: '2027-02-28' }],
    [TAG.TEXT, '2027-01-31T10:00:00', { months: 12 }, { value: '2028-01-31T10:00:00' }],
    [TAG.TEXT, '2027-01-31 23:59', { months: 12 }, { value: '2028-01-31 23:59' }],
    [TAG.TEXT, '2020-05-01', { months: 12 }, { value: '2021-05-01' }],   // from its own date, expired or not
    [TAG.TEXT, '2027-01-31', { to: '2027-06-30' }, { value: '2027-06-30' }],
    [TAG.TEXT, '2027-01-31 08:00:00', { to: '2027-06-30' }, { value: '2027-06-30 08:00:00' }],
    [TAG.TEXT, '2027-06-30', { to: '2027-06-30' }, { skip: 'already expires on that date or later' }],
    [TAG.TEXT, '2027-07-01', { to: '2027-06-30' }, { skip: 'already expires on that date or later' }],
    [TAG.TEXT, '2027-01-31', { to: '2027-02-31' }, { error: 'Expected a date YYYY-MM-DD.' }],
    [TAG.NULL, null, { months: 1 }, { skip: 'has no expiry date' }],
    [TAG.TEXT, 'never', { months: 1 }, { skip: 'has no expiry date that is a date' }],
    [TAG.TEXT_BYTES, new TextBytes(Uint8Array.from([0x32, 0xFC])), { months: 1 }, { skip: 'has no expiry date that is a date' }],
  ];
  for (const [tag, stored, how, want] of cases) assert.deepEqual(extendedExpiry(tag, stored, how), want, `${stored} ${JSON.stringify(how)}`);
});

const cols = (d) => d.columns;
const changed = (ch) => ch.columns.filter((_, k) => ch.changed[k]).map((c, k) => c.name);
const newValue = (ch, name) => ch.newValues[ch.columns.findIndex((c) => c.name === name)];

test('extend, block, unblock and move: one update per licence, only its column changed, the rest as read', () => {
  const d = licences();
  const all = [0, 1, 2, 3, 4];
  const cases = [ // action, the rows changed and the value they get, the rows left and why
    [{ kind: 'extend', how: { months: 12 } }, 'ExpiresOn',
      [['{A}', '2028-01-10'], ['{B}', '2027-12-01'], ['{C}', '2028-06-30'], ['{E}', '2028-01-03T10:00:00']], [['{D}', 'has no expiry date']]],
    [{ kind: 'block' }, 'Active', [['{A}', 0], ['{B}', 0], ['{D}', 0], ['{E}', 0]], [['{C}', 'is blocked already']]],
    [{ kind: 'unblock' }, 'Active', [['{C}', 1]], [['{A}', 'is not blocked'], ['{B}', 'is not blocked'], ['{D}', 'is not blocked'], ['{E}', 'is not blocked']]],
    [{ kind: 'move', company: '2' }, 'CompanyID', [['{A}', 2], ['{D}', 2], ['{E}', 2]], [['{B}', 'belongs to that company already'], ['{C}', 'belongs to that company already']]],
  ];
  for (const [action, column, want, left] of cases) {
    const r = actionChanges(d, cols(d), all, action);
    assert.deepEqual(r.errors, []);
    assert.deepEqual(r.changes.map(({ change }) => [JSON.parse(change.keyText).LicenseGUID, newValue(change, column)]), want, action.kind);
    assert.deepEqual(r.skipped.map((s) => [d.rows[s.index][0], s.why]), left, action.kind);
    for (const { change, replaces } of r.changes) {
      assert.equal(replaces, -1);
      assert.equal(change.op, 'U');
      assert.deepEqual(changed(change), [column]);
      const i = d.rows.findIndex((row) => row[0] === JSON.parse(change.keyText).LicenseGUID);
      assert.deepEqual(change.values, d.rows[i]); // the originals, exactly as read (text-bytes too)
      change.columns.forEach((c, k) => { if (c.name !== column) assert.equal(change.newValues[k], d.rows[i][k]); });
    }
  }
  // The changes travel as any edit's do.
  const deltas = changeSetOf(actionChanges(d, cols(d), all, { kind: 'block' }).changes.map((c) => c.change));
  assert.equal(deltas.License.changes.length, 4);
});

test('a table with a Blocked column is blocked through it, as the list reads it', () => {
  const d = dataSet(['LicenseGUID TEXT key', 'Blocked INTEGER', 'Active INTEGER'], [['{1}', 0, 1], ['{2}', 1, 1]]);
  assert.deepEqual(blockColumn(d), { col: 1, blocked: 1, unblocked: 0 });
  const r = actionChanges(d, cols(d), [0, 1], { kind: 'block' });
  assert.deepEqual(r.changes.map(({ change }) => [newValue(change, 'Blocked'), newValue(change, 'Active')]), [[1, 1]]);
  assert.equal(blockColumn(dataSet(['LicenseGUID TEXT key'], [])), null);
});

test('an action on a row with an update waiting starts from it and takes its place; back to as read drops it', () => {
  const d = licences();
  const first = actionChanges(d, cols(d), [0], { kind: 'extend', how: { months: 12 } });
  let waiting = withActionChanges([], first.changes);
  assert.equal(newValue(waiting[0], 'ExpiresOn'), '2028-01-10');

  const second = actionChanges(d, cols(d), [0, 1], { kind: 'extend', how: { months: 12 } }, waiting);
  assert.deepEqual(second.changes.map((c) => c.replaces), [0, -1]);
  waiting = withActionChanges(waiting, second.changes);
  assert.equal(waiting.length, 2);
  assert.equal(newValue(waiting[0], 'ExpiresOn'), '2029-01-10'); // two years from the date read
  assert.equal(waiting[0].values[4], '2027-01-10');              // still compared with what was read

  waiting = withActionChanges(waiting, actionChanges(d, cols(d), [0], { kind: 'block' }, waiting).changes);
  assert.deepEqual(changed(waiting[0]), ['ExpiresOn', 'Active']);
  // Unblocking it again leaves only the extension; a row back to its values read has no update.
  waiting = withActionChanges(waiting, actionChanges(d, cols(d), [0], { kind: 'unblock' }, waiting).changes);
  assert.deepEqual(changed(waiting[0]), ['ExpiresOn']);
  const blockD = withActionChanges(waiting, actionChanges(d, cols(d), [3], { kind: 'block' }, waiting).changes);
  assert.equal(blockD.length, 3);
  const back = actionChanges(d, cols(d), [3], { kind: 'unblock' }, blockD);
  assert.deepEqual(back.changes, [{ change: null, replaces: 2 }]);
  assert.deepEqual(withActionChanges(blockD, back.changes), waiting);
});

test('a value the column refuses is not put on the list, as a form\'s field is not', () => {
  // Active declared BOOLEAN: a checkbox of 0 and 1. ExpiresOn declared DATE: a date only.
  const d = dataSet(['LicenseGUID TEXT key', 'ExpiresOn DATE', 'CompanyID INTEGER'], [['{1}', '2027-01-31T10:00', 1]]);
  const r = actionChanges(d, cols(d), [0], { kind: 'extend', how: { months: 1 } });
  assert.equal(r.changes.length, 0);
  assert.match(r.errors[0].errors[1], /date YYYY-MM-DD/);
  const bad = actionChanges(d, cols(d), [0], { kind: 'extend', how: { to: '31.12.2027' } });
  assert.equal(bad.errors.length, 1);
  const move = actionChanges(d, cols(d), [0], { kind: 'move', company: 'x' });
  assert.match(move.errors[0].errors[2], /whole number/);
  assert.throws(() => actionChanges(d, cols(d), [0], { kind: 'burn' }));
});

test('what an action did, in words', () => {
  const r = { changes: [{ change: {} }, { change: {} }], skipped: [{ why: 'has no expiry date' }, { why: 'has no expiry date' }, { why: 'is blocked already' }], errors: [] };
  assert.equal(actionSummary('extended', r), '2 licences extended; 3 left as they are (2 have no expiry date, 1 is blocked already).');
  assert.equal(actionSummary('blocked', { changes: [{ change: {} }], skipped: [{ why: 'is blocked already' }], errors: [{}] }),
    '1 licence blocked; 1 left as it is (1 is blocked already); 1 licence refused.');
});

// Bytes from a counter: each call gives the next ones.
const counter = () => { let n = 0; return (b) => { for (let i = 0; i < b.length; i++) b[i] = n++ & 255; return b; }; };

test('a new GUID has the form most of the table\'s have: braces, hyphens, case; it is a version 4 GUID', () => {
  const demo = ['{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}', '{FFFFFFFF-0000-1111-2222-333333333333}', null, 12];
  const cases = [
    [demo, { braces: true, hyphens: true, upper: true }, /^\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}$/],
    [['0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d', 'ffffffff-0000-1111-2222-333333333333', '{AAAAAAAA-0000-1111-2222-333333333333}'],
      { braces: false, hyphens: true, upper: false }, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/],
    [['0A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D'], { braces: false, hyphens: false, upper: true }, /^[0-9A-F]{12}4[0-9A-F]{3}[89AB][0-9A-F]{15}$/],
    [['{not a guid}', '{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D'], { braces: true, hyphens: true, upper: true }, /^\{.{36}\}$/], // none read: the braced form
  ];
  for (const [values, shape, form] of cases) {
    assert.deepEqual(guidShape(values), shape, values[0]);
    const random = counter();
    for (let n = 0; n < 20; n++) assert.match(newGuid(shape, random), form);
  }
  assert.equal(newGuid({ braces: true, hyphens: true, upper: true }, (b) => b.fill(0)), '{00000000-0000-4000-8000-000000000000}');
  assert.match(newGuid(guidShape(demo)), /^\{[0-9A-F-]{36}\}$/); // crypto.getRandomValues by default
});

test('the keys\' form is read from the keys: groups, separators, the same prefix, the alphabet', () => {
  const hex = ['0A1B2-C3D4E-5F6A7-B8C9D-00000', 'FFFFF-12345-ABCDE-98765-FEDCB', 'AAAAA-BBBBB-CCCCC-DDDDD-EEEEE'];
  const cases = [ // keys, the form in words, a key that fits, one that does not
    [hex, 'XXXXX-XXXXX-XXXXX-XXXXX-XXXXX (X: 0-9 A-F)', 'ABCDE-01234-56789-FFFFF-00000', 'ABCDG-01234-56789-FFFFF-00000'],
    [[...hex, 'odd one', 'ABCDE'], 'XXXXX-XXXXX-XXXXX-XXXXX-XXXXX (X: 0-9 A-F)', 'ABCDE-01234-56789-FFFFF-00000', 'ABCDE'],
    [['QH-7K2M-9XZP', 'QH-AB12-ZZ99', 'QH-0000-1234'], 'QH-XXXX-XXXX (X: 0-9 A-Z)', 'QH-WXYZ-0123', 'QX-WXYZ-0123'],
    [['ab12cd', 'xy98zq'], 'XXXXXX (X: 0-9 a-z)', 'qq00aa', 'QQ00AA'],
    [['12.34.56', '99.00.11'], 'XX.XX.XX (X: 0-9)', '01.23.45', '01-23-45'],
    [[], 'XXXXX-XXXXX-XXXXX-XXXXX-XXXXX (X: 0-9 A-F)', '00000-00000-00000-00000-00000', '0000-0000'],
  ];
  for (const [keys, words, fits, not] of cases) {
    const shape = keyShape(keys);
    assert.equal(keyShapeText(shape), words, keys[0]);
    assert.equal(keyFits(shape, fits), true, fits);
    assert.equal(keyFits(shape, not), false, not);
    const random = counter();
    for (let n = 0; n < 10; n++) { const k = newKey(shape, random); assert.equal(keyFits(shape, k), true, k); }
  }
  assert.equal(keyFits(keyShape(hex), 'ABCDE-01234-56789-FFFFF-000001'), false);
});

test('a key\'s alphabet leaves out what many keys never use, and every character of it is as likely', () => {
  // 40 keys of 16 characters from 0-9 A-Z without 0, O, 1 and I.
  const alphabet = '23456789ABCDEFGHJKLMNPQRSTUVWXYZ';
  const keys = Array.from({ length: 80 }, (_, n) => Array.from({ length: 16 }, (_, i) => alphabet[(n * 7 + i * 13) % alphabet.length]).join(''));
  const shape = keyShape(keys);
  assert.equal(shape.parts[0].alphabet, alphabet);
  assert.equal(keyShapeText(shape), 'XXXXXXXXXXXXXXXX (X: 2-9 A-H J-N P-Z)');
  assert.equal(keyShape(keys.slice(0, 2)).parts[0].alphabet.length, 36); // too few keys to tell
  // A key typed by hand among thousands does not widen the alphabet.
  const hex = Array.from({ length: 2000 }, (_, n) => (n * 2654435761 % 2 ** 32).toString(16).toUpperCase().padStart(8, '0'));
  assert.equal(keyShapeText(keyShape([...hex, 'LEAPS000'])), 'XXXXXXXX (X: 0-9 A-F)');

  // Of a 36-character alphabet each character is drawn as often from bytes 0..251; 252..255 are drawn again.
  const all = { parts: [{ length: 36 * 7 * 100, alphabet: keyShape(['Z0']).parts[0].alphabet }] };
  let n = 0;
  const key = newKey(all, (b) => { for (let i = 0; i < b.length; i++) b[i] = n++ % 256; return b; });
  const counts = new Map();
  for (const ch of key) counts.set(ch, (counts.get(ch) || 0) + 1);
  assert.equal(counts.size, 36);
  assert.equal(Math.max(...counts.values()), Math.min(...counts.values()));

  const taken = dataSet(['LicenseGUID TEXT key', 'LicenseKey TEXT'], [['{1}', 'AAAAA']]);
  let calls = 0;
  const fresh = freshKey(taken, keyShape(['AAAAA']), (b) => b.fill(calls++ < 5 ? 10 : 11));
  assert.equal(fresh, 'BBBBB'); // the key taken is drawn again
});

test('the selection: one row, a range with Shift, all the filters keep; it counts what the filters hide', () => {
  const d = licences();
  const sel = newSelection();
  const order = [4, 3, 2, 1, 0]; // sorted the other way round
  selectRow(sel, d, order, 1);                    // {D}
  selectRow(sel, d, order, 3, { shift: true });   // {D} to {B}
  assert.deepEqual([...sel.keys].sort(), ['{B}', '{C}', '{D}']);
  selectRow(sel, d, order, 2);                    // {C} off, the anchor now
  selectRow(sel, d, order, 3, { shift: true });   // {B} off, and {C} to it with it
  assert.deepEqual([...sel.keys].sort(), ['{D}']);
  selectRow(sel, d, order, 0, { shift: true });   // {E}, unselected, selects {B} up to it
  assert.deepEqual([...sel.keys].sort(), ['{B}', '{C}', '{D}', '{E}']);
  selectRow(sel, d, order, 0);
  selectRow(sel, d, order, 2, { shift: true });   // {E} to {C} off
  assert.deepEqual([...sel.keys].sort(), ['{B}']);
  assert.deepEqual(selectionCounts(sel, d, order), { selected: 1, shown: 1, hidden: 0 });

  selectAll(sel, d, [0, 2]); // a filter keeps {A} and {C}
  assert.deepEqual(selectionCounts(sel, d, [0, 2]), { selected: 3, shown: 2, hidden: 1 });
  assert.equal(selectionText(selectionCounts(sel, d, [0, 2])), '3 selected (1 hidden by the filters)');
  assert.deepEqual(selectedIndexes(sel, d), [0, 1, 2]);
  selectAll(sel, d, [0, 2], false);
  assert.deepEqual([...sel.keys], ['{B}']);

  // A licence deleted meanwhile leaves the selection when the table read again is counted.
  sel.keys.add('{GONE}');
  assert.equal(selectionCounts(sel, licences(), order).selected, 1);
  assert.equal(selectionText({ selected: 0, hidden: 0 }), 'None selected');
  assert.equal(selectionText({ selected: 4, hidden: 0 }), '4 selected');
});

test('a new licence\'s form: a fresh GUID and key in the table\'s forms, issued today; a GUID or key taken is refused', () => {
  const d = dataSet(['LicenseGUID TEXT key', 'LicenseKey TEXT', 'IssuedOn TEXT', 'Notes TEXT'],
    [['{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}', 'ABCDE-01234', '2026-01-01', null], ['{FFFFFFFF-0000-1111-2222-333333333333}', 'FFFFF-99999', '2026-02-03', 'x']]);
  const draft = newDraft(d.columns);
  newLicenceDraft(d, d.columns, d.columns.map(() => ({ kind: 'text' })).map((f, k) => (k === 2 ? { kind: 'date' } : f)), draft, { today: '2027-01-04' });
  assert.match(draft.text[0], /^\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}$/);
  assert.match(draft.text[1], /^[0-9A-F]{5}-[0-9A-F]{5}$/);
  assert.deepEqual(draft.text.slice(2), ['2027-01-04', '']);
  assert.equal(isEdited(draft), false); // only opened: leaving it loses nothing
  assert.deepEqual(newLicenceErrors(d, d.columns, draft), {});
  const typed = { text: ['{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}', 'FFFFF-99999', '', ''], nulls: [false, false, false, false] };
  assert.deepEqual(newLicenceErrors(d, d.columns, typed), { 0: 'Another licence has this GUID.', 1: 'Another licence has this key.' });
  const kept = { text: ['{X}', 'typed', '', ''], nulls: [false, false, false, false] };
  newLicenceDraft(d, d.columns, d.columns.map(() => ({ kind: 'text' })), kept);
  assert.deepEqual(kept.text, ['{X}', 'typed', '', '']); // what was typed stays
});
