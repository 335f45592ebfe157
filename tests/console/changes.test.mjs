// The waiting changes without a browser: a form's texts as typed values, the change a draft
// makes, the change set sent (read back with the console's own reader), and what an answer
// with row errors leaves on the list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dataSet } from './support.mjs';
import { TAG, decodeMember } from '../../console/format.js';
import { fieldsOf } from '../../console/values.js';
import {
  changeSetOf, changeSetsOf, deleteOf, deletes, editDraft, fromKeptText, insertOf as insertMade, isApplied, keptText, newDraft, reapplied,
  reinserted, reviewRows, settle, tookCurrent, updateOf as updateMade,
} from '../../console/changes.js';

// The change a draft of a row of d makes (the fields checked as the form checks them).
const updateOf = (table, key, d, draft) => updateMade(table, key, d.columns, fieldsOf(d), draft).change || null;
const insertOf = (table, d, draft) => insertMade(table, d.columns, fieldsOf(d), draft).change;
import { encodeChangeSet } from '../../console/format.js';

const products = () => dataSet(['ProductID INTEGER key', 'Name TEXT notnull', 'Price REAL', 'Logo BLOB', 'Note TEXT'],
  [[1, 'Desk', -0, Uint8Array.of(0x89, 0x50), null], [2, 'Server', 99.5, null, 'x']]);

test('a draft makes an update of the fields that changed, an insert of those filled in, or nothing', () => {
  const d = products();
  const draft = editDraft(d, 0);
  assert.deepEqual(draft.text, ['1', 'Desk', '-0', '', '']);
  assert.equal(updateOf('Product', '{"ProductID":1}', d, draft), null, 'nothing changed: -0 stays -0, NULL stays NULL, the blob is kept');
  draft.text[2] = '12.5';
  const u = updateOf('Product', '{"ProductID":1}', d, draft);
  assert.deepEqual(u.changed, [false, false, true, false, false]);
  assert.equal(u.newValues[2], 12.5);
  assert.equal(u.newValues[3], d.rows[0][3]);
  assert.deepEqual(reviewRows(u).map(([c, old, now]) => [c.name, old.value, now.value]), [['Price', -0, 12.5]]);

  const fresh = newDraft(d.columns);
  fresh.text[1] = 'Pro';
  const i = insertOf('Product', d, fresh);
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
  const changes = [updateOf('Product', '{"ProductID":1}', d, draft), deleteOf('Product', '{"ProductID":2}', d, 1)];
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
  d1.text[4] = 'mine'; d1.nulls[4] = false;
  const conflicting = updateOf('Product', '{"ProductID":1}', before, d1);
  const fresh = newDraft(before.columns);
  fresh.text[1] = 'Server';         // a name that exists (UNIQUE)
  fresh.text[2] = '5';
  const duplicate = insertOf('Product', before, fresh);
  const d2 = editDraft(before, 1);
  d2.text[4] = 'applied';
  const applied = updateOf('Product', '{"ProductID":2}', before, d2);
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
