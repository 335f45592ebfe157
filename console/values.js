// Values of a data set's cells and rows without the page: their text, their keys, how a form's
// text becomes a typed value, and how values are compared. Used by the views and by the state.
import { TAG, FLAG, tagAt, valueAt } from './format.js';

export const colIndex = (data, name) => data.columns.findIndex((c) => c.name === name);

export const isKey = (col) => (col.flags & FLAG.KEY) !== 0;

const BOOL_NAMES = /^(active|blocked|enabled|disabled|is[A-Z].*|has[A-Z].*)$/i;
export const isBoolColumn = (col) => /bool/i.test(col.type) || BOOL_NAMES.test(col.name);

export const ISO_DATE = /^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)?$/;

// The key of row i: {column: value} of the key columns.
export function keyOf(data, i) {
  const key = {};
  data.columns.forEach((c, k) => { if (c.flags & FLAG.KEY) key[c.name] = valueAt(data, i, k); });
  return key;
}

// JSON of a key as the history writes it (integers beyond the safe range as numbers too).
export function keyJson(key) {
  return '{' + Object.entries(key).map(([k, v]) => `${JSON.stringify(k)}:${typeof v === 'bigint' ? v.toString() : JSON.stringify(v)}`).join(',') + '}';
}

// The index of the row whose key keyText (JSON) names, or -1.
export function findByKey(data, keyText) {
  let key;
  try { key = JSON.parse(keyText); } catch { return -1; }
  if (key === null || typeof key !== 'object') return -1;
  const cols = Object.keys(key).map((n) => [colIndex(data, n), key[n]]);
  if (cols.length === 0 || cols.some(([c]) => c < 0)) return -1;
  return findRow(data, (i) => cols.every(([c, v]) => String(valueAt(data, i, c)) === String(v)));
}

// The index of the first row i of a data set for which test(i) holds, or -1 (no row is made).
export function findRow(data, test) {
  for (let i = 0; i < data.rows.length; i++) if (test(i)) return i;
  return -1;
}

// The row of a data set whose first column is value, as {data, index}, or null.
export function rowById(data, value) {
  const text = String(value);
  const i = findRow(data, (n) => String(valueAt(data, n, 0)) === text);
  return i >= 0 ? { data, index: i } : null;
}

// A value as plain text (sorting, searching, tables of the history).
export function plain(tag, v) {
  if (tag === TAG.NULL || v === null || v === undefined) return '';
  if (tag === TAG.BLOB) return `${v.length} bytes`;
  if (tag === TAG.REAL && Object.is(v, -0)) return '-0';
  return String(v);
}

// A value as the text of a form's field (a blob is not edited as text).
export function cellText(tag, v) {
  if (tag === TAG.NULL) return '';
  if (tag === TAG.BLOB) return '';
  if (tag === TAG.REAL && Object.is(v, -0)) return '-0';
  return String(v);
}

// ---- A form's fields: their kind and the checked value of their text --------------------------

export const INT64_MIN = -(2n ** 63n), INT64_MAX = 2n ** 63n - 1n;

// The kinds of field a column is edited with: 'integer', 'real', 'flag' (a checkbox of 0 and
// 1), 'date' (YYYY-MM-DD), 'datetime' (YYYY-MM-DD HH:MM[:SS], with T or a blank as it is
// stored), 'text' and 'blob' (not edited as text).
const DATE_ONLY = /^\d{4}-\d{2}-\d{2}$/;
const DATE_TIME = /^(\d{4}-\d{2}-\d{2})([T ])(\d{2}:\d{2})(:\d{2})?$/;

// A column's field: {kind, sep, seconds} from its declared type and, where the type leaves it
// open, from the values the data set holds in it (a flag holds only 0 and 1 and is named as
// one; a date column's texts are all ISO dates, in one form; a column declared without a type
// is edited as the class its values all have).
export function fieldOf(data, k) {
  const col = data.columns[k], t = (col.type || '').toUpperCase();
  // Whether every value that is not NULL passes test(tag, value); false when there is none.
  const all = (test) => {
    let any = false;
    for (let i = 0; i < data.rows.length; i++) {
      const tag = tagAt(data, i, k);
      if (tag === TAG.NULL) continue;
      if (!test(tag, valueAt(data, i, k))) return false;
      any = true;
    }
    return any;
  };
  if (/BOOL/.test(t)) return { kind: 'flag' };
  if (/INT/.test(t)) {
    return { kind: BOOL_NAMES.test(col.name) && all((tag, x) => tag === TAG.INTEGER && (x === 0 || x === 1)) ? 'flag' : 'integer' };
  }
  if (/REAL|FLOA|DOUB|NUMERIC|DECIMAL/.test(t)) return { kind: 'real' };
  if (/BLOB/.test(t)) return { kind: 'blob' };
  if (/DATETIME|TIMESTAMP/.test(t)) return dateTimeField(data, k, all);
  if (/DATE/.test(t)) return { kind: 'date' };
  if (t === '' && all((tag) => tag === TAG.INTEGER)) return { kind: 'integer' };
  if (t === '' && all((tag) => tag === TAG.INTEGER || tag === TAG.REAL)) return { kind: 'real' };
  if (all((tag, x) => tag === TAG.TEXT && DATE_ONLY.test(x))) return { kind: 'date' };
  if (all((tag, x) => tag === TAG.TEXT && DATE_TIME.test(x))) return dateTimeField(data, k, all);
  return { kind: 'text' };
}

// A date-time field in the form of the column's first date-time (a blank or T, seconds or not).
function dateTimeField(data, k, all) {
  if (all((tag, x) => tag === TAG.TEXT && DATE_ONLY.test(x))) return { kind: 'date' };
  const i = findRow(data, (n) => tagAt(data, n, k) === TAG.TEXT && DATE_TIME.test(valueAt(data, n, k)));
  const m = i >= 0 ? DATE_TIME.exec(valueAt(data, i, k)) : null;
  return { kind: 'datetime', sep: m ? m[2] : ' ', seconds: m ? m[4] !== undefined : true };
}

// The fields of a data set's columns, made once per data set.
const fieldsMade = new WeakMap();
export function fieldsOf(data) {
  let f = fieldsMade.get(data);
  if (!f) { f = data.columns.map((_, k) => fieldOf(data, k)); fieldsMade.set(data, f); }
  return f;
}

// The words of a field's expected form.
export const EXPECTED = {
  integer: 'a whole number from -9223372036854775808 to 9223372036854775807',
  real: 'a number such as 12.5 (with a decimal point)',
  flag: '0 or 1',
  date: 'a date YYYY-MM-DD, such as 2028-02-01',
  datetime: 'a date and time YYYY-MM-DD HH:MM:SS',
};

// The value a field of a column gives, checked: {tag, value} or {error}. A field is its kind
// (fieldOf), its text, and whether it stands for NULL (the field's NULL box). isNew: the row is
// a new one, where an empty field is not sent and takes the column's DEFAULT; col.default is
// that DEFAULT's text, null for none, undefined when the service did not say.
export function checkField(col, field, text, { isNull = false, isNew = false } = {}) {
  const notNull = (col.flags & FLAG.NOT_NULL) !== 0;
  if (isNull) return notNull ? { error: 'This column is NOT NULL: it needs a value.' } : { tag: TAG.NULL, value: null };
  const kind = field.kind;
  const s = kind === 'text' ? text : text.trim();
  if (s === '') {
    if (isNew && notNull && col.default === null && !(isKey(col) && /^INTEGER$/i.test(col.type))) return { error: 'This column is NOT NULL and has no DEFAULT: it needs a value.' };
    if (isNew) return { given: false };
    if (notNull) return { error: 'This column is NOT NULL: it needs a value.' };
    if (kind === 'text') return { tag: TAG.TEXT, value: '' };
    return { tag: TAG.NULL, value: null };
  }
  switch (kind) {
    case 'integer': case 'flag': {
      if (kind === 'flag' && s !== '0' && s !== '1') return { error: `Expected ${EXPECTED.flag}.` };
      if (!/^[+-]?\d+$/.test(s)) return { error: `Expected ${EXPECTED.integer}.` };
      const n = BigInt(s);
      if (n < INT64_MIN || n > INT64_MAX) return { error: `Out of range: expected ${EXPECTED.integer}.` };
      return { tag: TAG.INTEGER, value: Number.isSafeInteger(Number(n)) ? Number(n) : n };
    }
    case 'real': {
      if (/^[+-]?(\d+,\d*|,\d+)$/.test(s)) return { error: `Use a decimal point, not a comma: ${s.replace(',', '.')}.` };
      if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(s) && s !== '-0') return { error: `Expected ${EXPECTED.real}.` };
      const v = Number(s);
      if (!Number.isFinite(v)) return { error: `Out of range: ${s} is beyond what a REAL holds.` };
      return { tag: TAG.REAL, value: v };
    }
    case 'date':
      return validDate(s) && DATE_ONLY.test(s) ? { tag: TAG.TEXT, value: s } : { error: `Expected ${EXPECTED.date}.` };
    case 'datetime': {
      // A date-time input gives YYYY-MM-DDTHH:MM[:SS]: stored in the column's own form.
      const m = DATE_TIME.exec(s);
      if (!m || !validDate(m[1]) || !validTime(m[3] + (m[4] || ''))) return { error: `Expected ${EXPECTED.datetime}.` };
      return { tag: TAG.TEXT, value: `${m[1]}${field.sep || ' '}${m[3]}${m[4] || (field.seconds ? ':00' : '')}` };
    }
    default:
      return { tag: TAG.TEXT, value: text };
  }
}

function validDate(s) {
  const [y, m, d] = s.split('-').map(Number);
  const t = new Date(Date.UTC(y, m - 1, d));
  return t.getUTCFullYear() === y && t.getUTCMonth() === m - 1 && t.getUTCDate() === d;
}

function validTime(s) {
  const [h, m, sec = 0] = s.split(':').map(Number);
  return h < 24 && m < 60 && sec < 60;
}

// The text a field shows for a stored value: a date-time as the date-time input takes it.
export function fieldText(field, tag, v) {
  const text = cellText(tag, v);
  if (field.kind === 'datetime' && tag === TAG.TEXT) { const m = DATE_TIME.exec(v); if (m) return `${m[1]}T${m[3]}${m[4] || ''}`; }
  return text;
}

// Whether two values are the same value of the same kind (0 and -0 differ, 1 and '1' too).
export function sameValue(a, b) {
  if (a instanceof Uint8Array && b instanceof Uint8Array) return a.length === b.length && a.every((x, i) => x === b[i]);
  if (typeof a === 'number' && typeof b === 'number') return Object.is(a, b);
  return a === b || (String(a) === String(b) && typeof a === typeof b);
}

// The picture formats a browser shows, by their first bytes.
export function imageType(bytes) {
  const starts = (...sig) => sig.every((b, i) => bytes[i] === b);
  if (starts(0x89, 0x50, 0x4E, 0x47)) return 'image/png';
  if (starts(0xFF, 0xD8, 0xFF)) return 'image/jpeg';
  if (starts(0x47, 0x49, 0x46, 0x38)) return 'image/gif';
  if (starts(0x52, 0x49, 0x46, 0x46) && bytes[8] === 0x57 && bytes[9] === 0x45) return 'image/webp';
  return null;
}

// The first bytes of a blob in hexadecimal.
export function hexPreview(bytes) {
  return [...bytes.subarray(0, 32)].map((b) => b.toString(16).padStart(2, '0')).join(' ') + (bytes.length > 32 ? ' …' : '');
}

// Text that is not UTF-8 in its shown form, cut into its readable parts (even places) and its
// \xHH bytes (odd places).
export const textBytesParts = (v) => String(v).split(/(\\x[0-9A-F]{2})/);

// The formats of toLocaleDateString(undefined, {timeZone: 'UTC'}) and toLocaleString(), made
// once: each of those calls builds its formatter anew, which is slow when a list draws many.
const DATE_FORMAT = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'numeric', day: 'numeric', timeZone: 'UTC' });
const TIME_FORMAT = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' });
const formatted = new Map(); // text -> shown text; many rows share their dates

// An ISO date (or date and time) in the browser's locale; any other text as it is.
export function formatDate(text) {
  let shown = formatted.get(text);
  if (shown === undefined) {
    const d = new Date(text.length === 10 ? text + 'T00:00:00Z' : text.replace(' ', 'T'));
    shown = Number.isNaN(d.getTime()) ? text : (text.length === 10 ? DATE_FORMAT : TIME_FORMAT).format(d);
    if (formatted.size >= 10000) formatted.clear();
    formatted.set(text, shown);
  }
  return shown;
}
