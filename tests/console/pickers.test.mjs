// The searching pickers without a page: their choices, the matches of a text (ranked, bounded)
// and what each key does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dataSet, companies } from './support.mjs';
import { PICKER_SHOWN, moreText, pickerChoices, pickerChose, pickerKey, pickerLabel, pickerLeft, pickerMatches, pickerState, pickerTyped } from '../../console/pickers.js';
import { TextBytes } from '../../console/format.js';

const table = () => dataSet(['CompanyID INTEGER key', 'Name TEXT'], [
  [1, 'Nordwerk AG'], [2, 'Alpen Nord GmbH'], [3, 'Rheinnord KG'], [12, 'Delta s.r.o.'], [4, 'Nord-Ost SARL'],
  [5, new TextBytes(Uint8Array.from([0x4D, 0xFC, 0x6C, 0x6C]))],
]);
const labels = (m) => m.items.map((x) => x.label);

test('a text matches anywhere in the name or key, case-blind; starts first, then words, then the rest', () => {
  const c = pickerChoices(table());
  const cases = [
    ['nord', ['Nordwerk AG (1)', 'Nord-Ost SARL (4)', 'Alpen Nord GmbH (2)', 'Rheinnord KG (3)']],
    ['  NORD ', ['Nordwerk AG (1)', 'Nord-Ost SARL (4)', 'Alpen Nord GmbH (2)', 'Rheinnord KG (3)']],
    ['ost', ['Nord-Ost SARL (4)']],
    ['(12)', ['Delta s.r.o. (12)']],  // by the key
    ['m\\xfc', ['M\\xFCll (5)']],     // text that is not UTF-8, as it is shown
    ['<none>', []],
  ];
  for (const [text, want] of cases) assert.deepEqual(labels(pickerMatches(c, text)), want, text);
  assert.equal(pickerMatches(c, '').total, 6);
  assert.equal(pickerMatches(c, 'nord').total, 4);
  assert.equal(pickerChoices(table(), 'Nope').labels[0], '1'); // no such column: the key alone
  assert.deepEqual(pickerChoices(null).values, []);
});

test('at most a few dozen matches are drawn of many; the rest are counted', () => {
  const rows = Array.from({ length: 20000 }, (_, i) => [i + 1, `Firma ${i + 1}`]);
  const list = dataSet(['CompanyID INTEGER key', 'Name TEXT'], rows);
  const c = pickerChoices(list);
  assert.equal(pickerChoices(list), c); // made once per data set
  const m = pickerMatches(c, 'firma 1');
  assert.equal(m.items.length, PICKER_SHOWN);
  assert.equal(m.total, 11111); // 1, 10-19, 100-199, 1000-1999, 10000-19999
  assert.equal(m.items[0].label, 'Firma 1 (1)');
  assert.equal(moreText({ ...pickerTyped(pickerState(c), c, 'firma 1') }), `${PICKER_SHOWN} of 11111 shown: type more of the name.`);
  assert.equal(moreText(pickerTyped(pickerState(c), c, 'firma 19999')), '1 match.');
  assert.equal(moreText(pickerTyped(pickerState(c), c, 'nobody')), 'No match.');
});

test('the keys: down opens and moves, up and down stop at the ends, Enter takes, Escape closes then restores', () => {
  const c = pickerChoices(table());
  let s = pickerState(c, '2');
  assert.equal(s.text, 'Alpen Nord GmbH (2)');
  assert.equal(pickerLabel(c, '99'), '99');
  const press = (key) => { const r = pickerKey(s, c, key); s = r.state; return r; };

  // Down on a chosen value shows every choice, its own text kept.
  assert.equal(press('ArrowDown').handled, true);
  assert.equal(s.open, true);
  assert.equal(s.text, 'Alpen Nord GmbH (2)');
  assert.equal(s.items.length, 6);
  assert.equal(s.active, 0);
  press('ArrowUp');
  assert.equal(s.active, 0);
  for (let n = 0; n < 7; n++) press('ArrowDown');
  assert.equal(s.active, 5);
  assert.equal(press('Home').handled, false); // the text field's own
  for (let n = 0; n < 4; n++) press('ArrowUp');
  assert.deepEqual(press('Enter').chosen, { value: '2', label: 'Alpen Nord GmbH (2)' });
  assert.equal(s.open, false);

  s = pickerTyped(s, c, 'rhein');
  assert.equal(s.active, 0);
  assert.equal(press('Escape').handled, true);
  assert.equal(s.open, false);
  assert.equal(s.text, 'rhein');
  press('Escape');
  assert.equal(s.text, 'Alpen Nord GmbH (2)'); // the chosen value's label again
  assert.equal(press('Escape').handled, false); // nothing more to undo: the page's own Escape
  assert.equal(press('Enter').handled, false);  // closed: Enter submits the form as usual
  assert.equal(press('ArrowUp').handled, false);

  s = pickerTyped(s, c, 'nothing');
  assert.equal(s.active, -1);
  const r = press('Enter');
  assert.equal(r.chosen, null);
  assert.equal(r.handled, true); // an open list with no match does not submit the form
  assert.equal(press('a').handled, false);
});

test('leaving the input: a text not taken goes back; emptied, a filter chooses "all"', () => {
  const c = pickerChoices(companies());
  let s = pickerTyped(pickerState(c, '1'), c, 'acm');
  let r = pickerLeft(s);
  assert.equal(r.chosen, null);
  assert.equal(r.state.text, 'Müller GmbH (1)');
  assert.equal(r.state.value, '1');

  s = pickerState(c, '1', { emptyLabel: 'all' });
  s = pickerTyped(s, c, '');
  assert.deepEqual(s.items[0], { value: '', label: 'all' }); // the "none" choice heads an empty text's list
  assert.equal(pickerTyped(s, c, 'a').items[0].value, '2');
  r = pickerLeft(s);
  assert.deepEqual(r.chosen, { value: '', label: 'all' });
  assert.equal(r.state.value, '');
  assert.equal(r.state.text, '');
  assert.equal(pickerChose(s, { value: '', label: 'all' }).state.text, '');
});
