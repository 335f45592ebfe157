// The waiting changes without a browser: a form's texts as typed values, the change a draft
// makes, the change set sent (read back with the console's own reader), and what an answer
// with row errors leaves on the list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dataSet } from './support.mjs';
import { TAG, decodeMember } from '../../console/format.js';
import { typed, sameValue } from '../../console/values.js';
import {
  changeSetOf, deleteOf, deletes, editDraft, insertOf, isApplied, newDraft, reapplied, reviewRows, settle, updateOf,
} from '../../console/changes.js';
import { encodeChangeSet } from '../../console/format.js';

const col = (type, notNull = false) => ({ name: 'X', type, flags: notNull ? 4 : 0 });

test("a field's text becomes the value of its column's kind", () => {
  // [column, text, original's tag, tag, value]
  const cases = [
    [col('INTEGER'), '42', undefined, TAG.INTEGER, 42],
    [col('INTEGER'), ' -7 ', undefined, TAG.INTEGER, -7],
    [col('INTEGER'), '9007199254740993', undefined, TAG.INTEGER, 9007199254740993n],
    [col('INTEGER'), '2.5', undefined, TAG.REAL, 2.5],
    [col('INTEGER'), 'abc', undefined, TAG.TEXT, 'abc'],
    [col('INTEGER'), '', undefined, TAG.NULL, null],
    [col('INTEGER', true), '', undefined, TAG.TEXT, ''],
    [col('REAL'), '1e300', undefined, TAG.REAL, 1e300],
    [col('REAL'), '3', TAG.REAL, TAG.REAL, 3],  // stays REAL as it was read
    [col('TEXT'), '42', undefined, TAG.TEXT, '42'],
    [col('TEXT'), '42', TAG.INTEGER, TAG.INTEGER, 42], // a number stored in a TEXT column stays a number
    [col(''), '0.1', TAG.REAL, TAG.REAL, 0.1],
    [col('NUMERIC'), '12.50', undefined, TAG.REAL, 12.5],
  ];
  for (const [c, text, original, tag, value] of cases) {
    const [t, v] = typed(c, text, original);
    assert.equal(t, tag, `${c.type} ${JSON.stringify(text)}`);
    assert.ok(sameValue(v, value) || v === value, `${c.type} ${JSON.stringify(text)}: ${v}`);
  }
  assert.ok(!sameValue(0, -0));
  assert.ok(!sameValue(1, '1'));
  assert.ok(sameValue(Uint8Array.of(1, 2), Uint8Array.of(1, 2)));
});

const products = () => dataSet(['ProductID INTEGER key', 'Name TEXT notnull', 'Price REAL', 'Logo BLOB', 'Note TEXT'],
  [[1, 'Desk', -0, Uint8Array.of(0x89, 0x50), null], [2, 'Server', 99.5, null, 'x']]);

test('a draft makes an update of the fields that changed, an insert of those filled in, or nothing', () => {
  const d = products();
  const draft = editDraft(d, 0);
  assert.deepEqual(draft.text, ['1', 'Desk', '-0', '', '']);
  assert.equal(updateOf('Product', '{"ProductID":1}', d.columns, draft), null, 'nothing changed: -0 stays -0, NULL stays NULL, the blob is kept');
  draft.text[2] = '12.5';
  const u = updateOf('Product', '{"ProductID":1}', d.columns, draft);
  assert.deepEqual(u.changed, [false, false, true, false, false]);
  assert.equal(u.newValues[2], 12.5);
  assert.equal(u.newValues[3], d.rows[0][3]);
  assert.deepEqual(reviewRows(u).map(([c, old, now]) => [c.name, old.value, now.value]), [['Price', -0, 12.5]]);

  const fresh = newDraft(d.columns);
  fresh.text[1] = 'Pro';
  const i = insertOf('Product', d.columns, fresh);
  assert.deepEqual(i.given, [false, true, false, false, false]);
  assert.deepEqual(reviewRows(i).map(([c, old, now]) => [c.name, old, now.value]), [['Name', null, 'Pro']]);
  assert.equal(newDraft(dataSet(['StatID INTEGER key', 'LicenseGUID TEXT'], []).columns, { licence: '{G}' }).text[1], '{G}');

  const del = deleteOf('Product', '{"ProductID":2}', d, 1);
  assert.deepEqual(reviewRows(del).map(([c, , now]) => [c.name, now]).slice(0, 2), [['ProductID', 'deleted'], ['Name', 'deleted']]);
  assert.ok(deletes([del], 'Product', '{"ProductID":2}'));
  assert.ok(!deletes([del], 'Product', '{"ProductID":1}'));
});

test('the change set names every table; each delta reads back as the changes made', async () => {
  const d = products();
  const draft = editDraft(d, 0);
  draft.text[1] = 'Desk 2';
  const changes = [updateOf('Product', '{"ProductID":1}', d.columns, draft), deleteOf('Product', '{"ProductID":2}', d, 1)];
  const set = changeSetOf(changes);
  assert.deepEqual(Object.keys(set).sort(), ['Company', 'License', 'LicenseStat', 'Products', 'Settings']);
  const sent = await encodeChangeSet(set);
  const delta = await decodeMember('Products', sent.Products, { expect: 'C' });
  assert.equal(delta.tableName, 'Product');
  assert.deepEqual(delta.changes.map((c) => c.op), ['U', 'D']);
  assert.equal(delta.changes[0].newValues[1], 'Desk 2');
  assert.ok(Object.is(delta.changes[0].values[2], -0), 'the original travels as it was read');
  assert.deepEqual([...delta.changes[0].values[3]], [0x89, 0x50]);
  assert.equal((await decodeMember('License', sent.License, { expect: 'C' })).changes.length, 0);
});

const LINES = [
  'EFDException Conflict in table "Product", key {"ProductID":1}: the row changed since it was read',
  'EFDDBEngineException UNIQUE constraint failed: Product.Name',
];

test('after row errors a change not in the data stays, with its lines and what conflicts', () => {
  const before = products();
  const now = products();
  now.rows[0][2] = 7.25;           // someone changed Price of product 1
  now.tags[0] = Object.freeze([TAG.INTEGER, TAG.TEXT, TAG.REAL, TAG.BLOB, TAG.NULL]);
  const d1 = editDraft(before, 0);
  d1.text[4] = 'mine';
  const conflicting = updateOf('Product', '{"ProductID":1}', before.columns, d1);
  const fresh = newDraft(before.columns);
  fresh.text[1] = 'Server';         // a name that exists (UNIQUE)
  fresh.text[2] = '5';
  const duplicate = insertOf('Product', before.columns, fresh);
  const d2 = editDraft(before, 1);
  d2.text[4] = 'applied';
  const applied = updateOf('Product', '{"ProductID":2}', before.columns, d2);
  now.rows[1][4] = 'applied';

  assert.ok(isApplied(applied, now));
  assert.ok(!isApplied(conflicting, now));
  const kept = settle([conflicting, duplicate, applied], LINES, { Product: now });
  assert.equal(kept.length, 2);
  assert.equal(kept[0].error, LINES.join('\n')); // its conflict, and the line naming its table
  assert.deepEqual(kept[0].conflict.columns, [2]); // only Price differs from what was read
  assert.equal(kept[0].conflict.current.values[2], 7.25);
  assert.equal(kept[1].error, LINES[1]);            // not another row's conflict
  assert.equal(kept[1].conflict, null);

  const again = reapplied(kept[0]);
  assert.equal(again.values[2], 7.25);
  assert.equal(again.conflict, null);
  assert.equal(again.newValues[4], 'mine');

  // A conflict whose row is gone meanwhile; a line that names no table goes to every change.
  const gone = dataSet(before.columns.map((c) => `${c.name} ${c.type}`), [before.rows[1]]);
  const [lost] = settle([conflicting], LINES.slice(0, 1), { Product: gone });
  assert.equal(lost.conflict.current, null);
  const [other] = settle([duplicate], ['EFDDBEngineException database disk image is malformed'], { Product: now });
  assert.match(other.error, /malformed/);
});
