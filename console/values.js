// Values of a data set's cells and rows without the page: their text, their keys, how a form's
// text becomes a typed value, and how values are compared. Used by the views and by the state.
import { TAG, FLAG } from './format.js';

export const colIndex = (data, name) => data.columns.findIndex((c) => c.name === name);

export const isKey = (col) => (col.flags & FLAG.KEY) !== 0;

const BOOL_NAMES = /^(active|blocked|enabled|disabled|is[A-Z].*|has[A-Z].*)$/i;
export const isBoolColumn = (col) => /bool/i.test(col.type) || BOOL_NAMES.test(col.name);

export const ISO_DATE = /^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)?$/;

// The key of row i: {column: value} of the key columns.
export function keyOf(data, i) {
  const key = {};
  data.columns.forEach((c, k) => { if (c.flags & FLAG.KEY) key[c.name] = data.rows[i][k]; });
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
  return data.rows.findIndex((r) => cols.every(([c, v]) => String(r[c]) === String(v)));
}

// The row of a data set whose first column is value, as {data, index}, or null.
export function rowById(data, value) {
  const i = data.rows.findIndex((x) => String(x[0]) === String(value));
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

// The typed value [tag, value] a field's text gives for a column: by the original's class when
// there is one, else by the column's declared type.
export function typed(col, text, originalTag) {
  const t = (col.type || '').toUpperCase();
  const affinity = originalTag === TAG.INTEGER || originalTag === TAG.REAL ? originalTag
    : /INT/.test(t) ? TAG.INTEGER : /REAL|FLOA|DOUB|NUMERIC|DECIMAL/.test(t) ? TAG.REAL : TAG.TEXT;
  if (text === '' && !(col.flags & FLAG.NOT_NULL)) return [TAG.NULL, null];
  if (affinity === TAG.INTEGER && /^[+-]?\d+$/.test(text.trim())) {
    const n = BigInt(text.trim());
    return [TAG.INTEGER, Number.isSafeInteger(Number(n)) ? Number(n) : n];
  }
  if ((affinity === TAG.INTEGER || affinity === TAG.REAL) && text.trim() !== '' && !Number.isNaN(Number(text))) {
    return [TAG.REAL, Number(text)];
  }
  return [TAG.TEXT, text];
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
