// The licence actions without the page: extending an expiry date, blocking and unblocking,
// moving to another company, each for one licence or a selection, as the waiting changes they
// make (changes.js's updateOf, so every value is checked as a form's field is); a new
// licence's GUID and key in the form the table's own have; and the selection of the list's rows.
import { TAG, valueAt, tagAt } from './format.js';
import { editDraft, updateOf } from './changes.js';
import { colIndex, fieldText, fieldsOf, keyJson, keyOf } from './values.js';

// ---- Dates ------------------------------------------------------------------------------------

const DATE_PART = /^(\d{4})-(\d{2})-(\d{2})(?=$|[T ])/;
const pad = (n, w = 2) => String(n).padStart(w, '0');
const daysIn = (y, m) => new Date(Date.UTC(y, m, 0)).getUTCDate(); // m 1..12

// A date YYYY-MM-DD moved by months (negative back): the day kept, or the month's last day
// where the month is shorter (31 January + 1 month is 28 or 29 February, 29 February + 1 year
// is 28 February). null for text that is no real date.
export function addMonths(date, months) {
  const m = DATE_PART.exec(date);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo)) return null;
  const total = y * 12 + (mo - 1) + months;
  const ny = Math.floor(total / 12), nm = total - ny * 12 + 1;
  if (ny < 1 || ny > 9999) return null;
  return `${pad(ny, 4)}-${pad(nm)}-${pad(Math.min(d, daysIn(ny, nm)))}`;
}

// Today in the browser's time zone, YYYY-MM-DD.
export const todayText = (now = new Date()) => `${pad(now.getFullYear(), 4)}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;

// The ways of extending: by months or years from the expiry date the licence has, or to a date.
export const EXTEND_BY = { month: { months: 1 }, year: { months: 12 } };

// The expiry date a stored one becomes: {value} in the stored value's own form (a date stays a
// date; a date and time keep their time and its separator), or {skip: why} when there is
// nothing to extend: no expiry date (the licence does not expire), a value that is no date, or
// (extending to a date) one that already expires on that date or later.
// how: {months: n} or {to: 'YYYY-MM-DD'}.
export function extendedExpiry(tag, stored, how) {
  if (tag === TAG.NULL) return { skip: 'has no expiry date' };
  const m = tag === TAG.TEXT ? DATE_PART.exec(stored) : null;
  if (!m || addMonths(m[0], 0) === null) return { skip: 'has no expiry date that is a date' };
  const rest = stored.slice(10);
  if (how.to !== undefined) {
    if (addMonths(how.to, 0) === null || how.to.length !== 10) return { error: 'Expected a date YYYY-MM-DD.' };
    if (how.to <= m[0]) return { skip: 'already expires on that date or later' };
    return { value: how.to + rest };
  }
  const next = addMonths(m[0], how.months);
  return next ? { value: next + rest } : { skip: 'would expire beyond the year 9999' };
}

// ---- Blocked ------------------------------------------------------------------------------------

// The column that says whether a licence is blocked, as the list reads it (lists.js): Blocked
// (not 0: blocked) where the table has it, else Active (0: blocked). {col, blocked, unblocked}
// the values of each state, or null when the table has neither.
export function blockColumn(d) {
  const b = colIndex(d, 'Blocked');
  if (b >= 0) return { col: b, blocked: 1, unblocked: 0 };
  const a = colIndex(d, 'Active');
  return a >= 0 ? { col: a, blocked: 0, unblocked: 1 } : null;
}

// ---- The changes of an action ---------------------------------------------------------------------

// The words of a licence's reason to be left as it is.
const SKIPS = { block: 'is blocked already', unblock: 'is not blocked', move: 'belongs to that company already' };

// The changes an action makes to the licences at `indexes` (rows of the data set d): {changes,
// skipped: [{index, why}], errors: [{index, errors}]} where each change is {change, replaces}
// (replaces: the index in `waiting` of the update of the same row it takes the place of, or
// -1; change null: the row ends up as read, so that waiting update is simply dropped).
// action: {kind: 'extend', how}, {kind: 'block'}, {kind: 'unblock'} or {kind: 'move', company}.
// columns: the table's columns as the forms check them (with their DEFAULTs). A row with an
// update waiting is changed from the values that update gives it (extending twice by a year is
// two years), and the update made takes its place, so a row has one update in a change set.
export function actionChanges(d, columns, indexes, action, waiting = []) {
  const fields = fieldsOf(d);
  const expCol = d.columns.findIndex((c) => /expir/i.test(c.name));
  const block = blockColumn(d);
  const companyCol = colIndex(d, 'CompanyID');
  const byKey = new Map();
  waiting.forEach((ch, n) => { if (ch.table === 'License' && ch.op === 'U') byKey.set(ch.keyText, n); });
  const out = { changes: [], skipped: [], errors: [] };
  for (const i of indexes) {
    const keyText = keyJson(keyOf(d, i));
    const replaces = byKey.has(keyText) ? byKey.get(keyText) : -1;
    const draft = editDraft(d, i);
    const now = { tags: draft.tags.slice(), values: draft.values.slice() };
    if (replaces >= 0) {
      const w = waiting[replaces];
      w.columns.forEach((c, k) => {
        if (!w.changed[k]) return;
        const at = colIndex(d, c.name);
        if (at < 0) return;
        now.tags[at] = w.newTags[k]; now.values[at] = w.newValues[k];
        draft.text[at] = fieldText(fields[at], w.newTags[k], w.newValues[k]);
        draft.nulls[at] = w.newTags[k] === TAG.NULL;
      });
    }
    const set = (k, text) => { draft.text[k] = text; draft.nulls[k] = false; };
    let skip = null;
    if (action.kind === 'extend') {
      if (expCol < 0) skip = 'has no expiry column';
      else {
        const r = extendedExpiry(now.tags[expCol], now.values[expCol], action.how);
        if (r.error) { out.errors.push({ index: i, errors: { [expCol]: r.error } }); continue; }
        if (r.skip) skip = r.skip;
        else set(expCol, fieldText(fields[expCol], TAG.TEXT, r.value));
      }
    } else if (action.kind === 'block' || action.kind === 'unblock') {
      if (!block) skip = 'has no Active or Blocked column';
      else {
        const want = action.kind === 'block' ? block.blocked : block.unblocked;
        const v = now.values[block.col];
        const blocked = block.blocked === 1 ? Boolean(v) : v === 0;
        if (blocked === (action.kind === 'block')) skip = SKIPS[action.kind];
        else set(block.col, String(want));
      }
    } else if (action.kind === 'move') {
      if (String(now.values[companyCol]) === String(action.company)) skip = SKIPS.move;
      else set(companyCol, String(action.company));
    } else {
      throw new Error(`No such action: ${action.kind}`);
    }
    if (skip) { out.skipped.push({ index: i, why: skip }); continue; }
    const made = updateOf('License', keyText, columns, fields, draft);
    if (made.errors) { out.errors.push({ index: i, errors: made.errors }); continue; }
    out.changes.push({ change: made.change || null, replaces });
  }
  return out;
}

// The waiting changes once an action's changes are put on the list (actionChanges' result):
// each replaces the waiting update of its row, or joins the end.
export function withActionChanges(waiting, changes) {
  const next = waiting.slice();
  const dropped = new Set();
  for (const { change, replaces } of changes) {
    if (replaces >= 0) { if (change) next[replaces] = change; else dropped.add(replaces); } else if (change) next.push(change);
  }
  return next.filter((_, n) => !dropped.has(n));
}

// What an action did, in words: "12 licences extended; 3 left as they are (2 have no expiry
// date, 1 is blocked already)".
export function actionSummary(verb, result) {
  const n = result.changes.filter((c) => c.change).length;
  const words = (k) => `${k} licence${k === 1 ? '' : 's'}`;
  const parts = [`${words(n)} ${verb}`];
  if (result.skipped.length) {
    const why = new Map();
    for (const s of result.skipped) why.set(s.why, (why.get(s.why) || 0) + 1);
    parts.push(`${result.skipped.length} left as ${result.skipped.length === 1 ? 'it is' : 'they are'} (${[...why].map(([w, k]) =>
      `${k} ${k === 1 ? w : (PLURAL[w] || w)}`).join(', ')})`);
  }
  if (result.errors.length) parts.push(`${words(result.errors.length)} refused`);
  return parts.join('; ') + '.';
}

const PLURAL = {
  'has no expiry date': 'have no expiry date', 'has no expiry date that is a date': 'have no expiry date that is a date',
  'already expires on that date or later': 'already expire on that date or later', 'would expire beyond the year 9999': 'would expire beyond the year 9999',
  'is blocked already': 'are blocked already', 'is not blocked': 'are not blocked', 'belongs to that company already': 'belong to that company already',
  'has no expiry column': 'have no expiry column', 'has no Active or Blocked column': 'have no Active or Blocked column',
};

// ---- GUIDs ---------------------------------------------------------------------------------------

const GUID = /^(\{)?([0-9A-Fa-f]{8})(-?)([0-9A-Fa-f]{4})\3([0-9A-Fa-f]{4})\3([0-9A-Fa-f]{4})\3([0-9A-Fa-f]{12})(\})?$/;

// The form of a table's GUIDs, by what most of them have: {braces, hyphens, upper}. A table
// without GUIDs gets the braced, upper-case form.
export function guidShape(values) {
  let n = 0, braces = 0, hyphens = 0, upper = 0, lower = 0;
  for (const v of values) {
    if (typeof v !== 'string') continue;
    const m = GUID.exec(v);
    if (!m || Boolean(m[1]) !== Boolean(m[8])) continue;
    n++;
    if (m[1]) braces++;
    if (m[3]) hyphens++;
    if (/[A-F]/.test(v)) upper++;
    if (/[a-f]/.test(v)) lower++;
  }
  if (!n) return { braces: true, hyphens: true, upper: true };
  return { braces: braces * 2 >= n, hyphens: hyphens * 2 >= n, upper: upper >= lower };
}

// A random GUID (version 4, RFC 9562's variant) in that form; random fills a Uint8Array.
export function newGuid(shape, random = (b) => crypto.getRandomValues(b)) {
  const b = random(new Uint8Array(16));
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  let hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  if (shape.upper) hex = hex.toUpperCase();
  const sep = shape.hyphens ? '-' : '';
  const text = [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join(sep);
  return shape.braces ? `{${text}}` : text;
}

// ---- Licence keys ----------------------------------------------------------------------------------

// The alphabets a key's characters are taken from, smallest first.
const DIGITS = '0123456789', UPPER = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', LOWER = 'abcdefghijklmnopqrstuvwxyz';
const ALPHABETS = [DIGITS, DIGITS + 'ABCDEF', DIGITS + 'abcdef', UPPER, LOWER, DIGITS + UPPER, DIGITS + LOWER, UPPER + LOWER, DIGITS + UPPER + LOWER];
// A character of an alphabet that the keys never use is left out (as keys without 0, O, 1
// and I have it) once this many characters per character of the alphabet were seen.
const SEEN_ENOUGH = 30;
// Of that many characters or more, one used less often than once in RARE is not taken as the
// alphabet's (a few keys typed by hand do not widen the alphabet of thousands generated).
const RARE = 1000;
// How many keys are looked at, spread over the table.
const KEYS_LOOKED_AT = 5000;

// The form the table's keys share, from the keys it has: {parts}, each part {literal: text}
// (a separator, or a group that is the same in every key) or {length, alphabet}. The form is
// that of most keys: groups of letters and digits of the same lengths between the same
// separators; the alphabet the smallest of ALPHABETS holding every character of their groups
// (but the rare ones, RARE).
// Keys that are not text are not looked at; without keys, 5 groups of 5 of 0-9A-F joined by -.
export function keyShape(keys) {
  const texts = keys.filter((k) => typeof k === 'string' && k !== '');
  const step = Math.max(1, Math.floor(texts.length / KEYS_LOOKED_AT));
  const forms = new Map();
  for (let i = 0; i < texts.length; i += step) {
    const parts = texts[i].split(/([^A-Za-z0-9]+)/);
    const sig = parts.map((p, j) => (j % 2 ? p : p.length)).join('\u0001');
    if (!forms.has(sig)) forms.set(sig, []);
    forms.get(sig).push(parts);
  }
  if (!forms.size) return DEFAULT_KEY_SHAPE;
  const best = [...forms.values()].reduce((a, b) => (b.length > a.length ? b : a));
  const seen = new Map();
  let count = 0;
  const parts = best[0].map((p, j) => {
    if (j % 2) return { literal: p };
    if (p === '') return { literal: '' };
    if (best.length > 1 && best.every((k) => k[j] === p)) return { literal: p };
    for (const k of best) for (const ch of k[j]) { seen.set(ch, (seen.get(ch) || 0) + 1); count++; }
    return { length: p.length };
  });
  const used = new Set([...seen].filter(([, n]) => count < RARE || n * RARE >= count).map(([ch]) => ch));
  let alphabet = ALPHABETS.find((a) => [...used].every((ch) => a.includes(ch))) || ALPHABETS[ALPHABETS.length - 1];
  if (count >= SEEN_ENOUGH * alphabet.length) alphabet = [...alphabet].filter((ch) => used.has(ch)).join('');
  return { parts: parts.filter((p) => p.literal !== '').map((p) => (p.literal !== undefined ? p : { ...p, alphabet })) };
}

const DEFAULT_KEY_SHAPE = { parts: [0, 1, 2, 3, 4].flatMap((n) => [...(n ? [{ literal: '-' }] : []), { length: 5, alphabet: DIGITS + 'ABCDEF' }]) };

// A random key of that form: each character drawn evenly from its alphabet (bytes beyond the
// largest whole multiple of the alphabet's size are drawn again, so no character is likelier).
export function newKey(shape, random = (b) => crypto.getRandomValues(b)) {
  let text = '';
  for (const p of shape.parts) {
    if (p.literal !== undefined) { text += p.literal; continue; }
    const size = p.alphabet.length, limit = 256 - (256 % size);
    let left = p.length;
    while (left > 0) {
      for (const x of random(new Uint8Array(left * 2))) {
        if (x >= limit) continue;
        text += p.alphabet[x % size];
        if (--left === 0) break;
      }
    }
  }
  return text;
}

// Whether a key has that form.
export function keyFits(shape, text) {
  let at = 0;
  for (const p of shape.parts) {
    if (p.literal !== undefined) { if (!text.startsWith(p.literal, at)) return false; at += p.literal.length; continue; }
    for (let n = 0; n < p.length; n++, at++) if (at >= text.length || !p.alphabet.includes(text[at])) return false;
  }
  return at === text.length;
}

// The form in words, as the new-licence form shows it: "XXXXX-XXXXX (X: 0-9 A-F)".
export function keyShapeText(shape) {
  const alphabets = [...new Set(shape.parts.filter((p) => p.alphabet).map((p) => p.alphabet))];
  const pattern = shape.parts.map((p) => (p.literal !== undefined ? p.literal : 'X'.repeat(p.length))).join('');
  return alphabets.length ? `${pattern} (X: ${alphabets.map(rangesOf).join('; ')})` : pattern;
}

// An alphabet in ranges: "0-9 A-H J-N P-Z".
function rangesOf(alphabet) {
  const codes = [...alphabet].map((c) => c.charCodeAt(0));
  const out = [];
  for (let i = 0; i < codes.length;) {
    let j = i;
    while (j + 1 < codes.length && codes[j + 1] === codes[j] + 1) j++;
    out.push(j - i >= 2 ? `${alphabet[i]}-${alphabet[j]}` : alphabet.slice(i, j + 1).split('').join(' '));
    i = j + 1;
  }
  return out.join(' ');
}

// A column's texts (a key, a GUID), read by cell.
export function columnTexts(d, name) {
  const k = colIndex(d, name);
  const out = [];
  if (k < 0) return out;
  for (let i = 0; i < d.rows.length; i++) if (tagAt(d, i, k) === TAG.TEXT) out.push(valueAt(d, i, k));
  return out;
}

// A new licence's GUID and key: new ones, in the table's forms, that no licence has.
export function freshGuid(d, random) {
  const guids = columnTexts(d, 'LicenseGUID'), shape = guidShape(guids);
  const taken = new Set(guids.map((g) => g.toUpperCase()));
  for (;;) { const g = newGuid(shape, random); if (!taken.has(g.toUpperCase())) return g; }
}

export function freshKey(d, shape, random) {
  const taken = new Set(columnTexts(d, 'LicenseKey'));
  for (let n = 0; n < 100; n++) { const k = newKey(shape, random); if (!taken.has(k)) return k; }
  throw new Error('Every key of this form seems taken: type one.');
}

// ---- The selection of the list's rows ------------------------------------------------------------------

// A selection holds the licences' keys (their GUIDs as text), so it outlives a redraw, a new
// sort or filter and a read of the table again. anchor: the GUID a Shift-click's range starts at.
export const newSelection = () => ({ keys: new Set(), anchor: null });

// The GUID of row i.
export const guidAt = (d, i) => String(valueAt(d, i, colIndex(d, 'LicenseGUID')));

// A row clicked (its checkbox) at position pos of the list's order: alone it toggles the row
// and becomes the anchor; with Shift every row from the anchor to it takes the state the row
// gets (selected unless it was). Returns the selection, changed in place.
export function selectRow(sel, d, order, pos, { shift = false } = {}) {
  const key = guidAt(d, order[pos]);
  const on = !sel.keys.has(key);
  const from = shift && sel.anchor !== null ? positionOf(d, order, sel.anchor) : -1;
  if (from < 0) {
    if (on) sel.keys.add(key); else sel.keys.delete(key);
  } else {
    const [a, b] = from <= pos ? [from, pos] : [pos, from];
    for (let n = a; n <= b; n++) { const k = guidAt(d, order[n]); if (on) sel.keys.add(k); else sel.keys.delete(k); }
  }
  sel.anchor = key;
  return sel;
}

const positionOf = (d, order, key) => {
  const g = colIndex(d, 'LicenseGUID');
  for (let n = 0; n < order.length; n++) if (String(valueAt(d, order[n], g)) === key) return n;
  return -1;
};

// Every row the filters keep selected (on) or none of them (off); rows hidden stay as they are.
export function selectAll(sel, d, order, on = true) {
  const g = colIndex(d, 'LicenseGUID');
  for (const i of order) { const k = String(valueAt(d, i, g)); if (on) sel.keys.add(k); else sel.keys.delete(k); }
  return sel;
}

// {selected, shown, hidden}: how many rows are selected, of them how many the filters keep,
// and how many they hide. Keys no licence has any more (deleted) are dropped first, once per
// data set read (keys selected since come from it).
export function selectionCounts(sel, d, order) {
  const g = colIndex(d, 'LicenseGUID');
  if (sel.keys.size && sel.pruned !== d) {
    sel.pruned = d;
    const exists = new Set();
    for (let i = 0; i < d.rows.length; i++) { const k = String(valueAt(d, i, g)); if (sel.keys.has(k)) exists.add(k); }
    if (exists.size !== sel.keys.size) for (const k of [...sel.keys]) if (!exists.has(k)) sel.keys.delete(k);
  }
  let shown = 0;
  if (sel.keys.size) for (const i of order) if (sel.keys.has(String(valueAt(d, i, g)))) shown++;
  return { selected: sel.keys.size, shown, hidden: sel.keys.size - shown };
}

// The row indexes of the selected licences (those the filters hide included), in the table's order.
export function selectedIndexes(sel, d) {
  const g = colIndex(d, 'LicenseGUID'), out = [];
  if (!sel.keys.size) return out;
  for (let i = 0; i < d.rows.length; i++) if (sel.keys.has(String(valueAt(d, i, g)))) out.push(i);
  return out;
}

// The words of the selection's counts: "12 selected (3 hidden by the filters)".
export function selectionText({ selected, hidden }) {
  if (!selected) return 'None selected';
  return `${selected} selected${hidden ? ` (${hidden} hidden by the filters)` : ''}`;
}

// What a new licence's form must not have, beyond what its columns check: a GUID or a key
// another licence has (the database refuses both; said beside the field before Apply).
// {column index: message}.
export function newLicenceErrors(d, columns, draft) {
  const errors = {};
  for (const [name, what] of [['LicenseGUID', 'GUID'], ['LicenseKey', 'key']]) {
    const k = columns.findIndex((c) => c.name === name), at = colIndex(d, name);
    if (k < 0 || at < 0 || draft.nulls[k]) continue;
    const text = draft.text[k], fold = name === 'LicenseGUID' ? (x) => x.toUpperCase() : (x) => x;
    if (text !== '' && columnTexts(d, name).some((x) => fold(x) === fold(text))) errors[k] = `Another licence has this ${what}.`;
  }
  return errors;
}

// The text fields of a new licence's form filled in: a new GUID and key in the table's forms
// and today as the day it is issued (where those fields are empty), as the form is first shown
// (a form only opened is not one edited). Returns the draft.
export function newLicenceDraft(d, columns, fields, draft, { shape = keyShape(columnTexts(d, 'LicenseKey')), random, today = todayText() } = {}) {
  const fill = (name, make) => { const k = columns.findIndex((c) => c.name === name); if (k >= 0 && draft.text[k] === '') draft.text[k] = make(k); };
  fill('LicenseGUID', () => freshGuid(d, random));
  fill('LicenseKey', () => freshKey(d, shape, random));
  fill('IssuedOn', (k) => (fields[k].kind === 'date' ? today : ''));
  if (draft.shown) draft.shown.text = draft.text.slice();
  return draft;
}
