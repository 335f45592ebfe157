// Keeping a copy of a table current without reading it again: the change history's entries
// applied to a data set kept by column (format.js), and whether the history covers a copy at
// all (GetSyncState, docs/protocol.md "Keeping a copy current"). No page is needed.
import { FLAG, TAG, TextBytes, decodeBase64 } from './format.js';

// ---- The history's JSON, exactly ------------------------------------------------------------
//
// JSON.parse makes every number a double: an INTEGER beyond 2^53 would be rounded, and 1299.0
// (a REAL) would look like 1299 (an INTEGER). So the values are read by this small reader,
// which keeps each number's text (JsonNumber). Hand-written: the platform's reader gives no
// number's text in node 18 or Firefox ESR.

export class JsonNumber {
  constructor(text) { this.text = text; }
}

const WS = /[ \t\n\r]*/y;
const NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const STRING = /"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"/y;

export function parseJson(text) {
  let at = 0;
  const fail = (what) => { throw new SyntaxError(`JSON: ${what} at ${at}`); };
  const skip = () => { WS.lastIndex = at; WS.exec(text); at = WS.lastIndex; };
  const match = (re) => { re.lastIndex = at; const m = re.exec(text); if (!m) return null; at = re.lastIndex; return m[0]; };
  const value = () => {
    skip();
    const c = text[at];
    if (c === '{') {
      at++;
      const out = {};
      skip();
      if (text[at] === '}') { at++; return out; }
      for (;;) {
        skip();
        const key = match(STRING);
        if (key === null) fail('a name expected');
        skip();
        if (text[at++] !== ':') fail('":" expected');
        out[JSON.parse(key)] = value();
        skip();
        const d = text[at++];
        if (d === '}') return out;
        if (d !== ',') fail('"," or "}" expected');
      }
    }
    if (c === '[') {
      at++;
      const out = [];
      skip();
      if (text[at] === ']') { at++; return out; }
      for (;;) {
        out.push(value());
        skip();
        const d = text[at++];
        if (d === ']') return out;
        if (d !== ',') fail('"," or "]" expected');
      }
    }
    if (c === '"') { const s = match(STRING); if (s === null) fail('a bad string'); return JSON.parse(s); }
    for (const [word, v] of [['null', null], ['true', true], ['false', false]]) {
      if (text.startsWith(word, at)) { at += word.length; return v; }
    }
    const n = match(NUMBER);
    if (n === null) fail('a value expected');
    return new JsonNumber(n);
  };
  const v = value();
  skip();
  if (at !== text.length) fail('text after the value');
  return v;
}

const NON_FINITE = { inf: Infinity, '-inf': -Infinity, nan: NaN };

// A value in the history's JSON form (parseJson's) as a cell {tag, value}, as format.js keeps
// it: an integer exact (a BigInt beyond 2^53), a REAL when written with a point or an
// exponent, text that is not UTF-8 as TextBytes, a blob as its bytes.
export function cellOf(v) {
  if (v === null) return { tag: TAG.NULL, value: null };
  if (v instanceof JsonNumber) {
    if (/[.eE]/.test(v.text)) return { tag: TAG.REAL, value: Number(v.text) };
    const n = BigInt(v.text);
    return { tag: TAG.INTEGER, value: Number.isSafeInteger(Number(n)) ? Number(n) : n };
  }
  if (typeof v === 'string') return { tag: TAG.TEXT, value: v };
  if (v && typeof v === 'object') {
    if (typeof v.$blob === 'string') return { tag: TAG.BLOB, value: decodeBase64(v.$blob) };
    if (typeof v.$text === 'string') return { tag: TAG.TEXT_BYTES, value: new TextBytes(decodeBase64(v.$text)) };
    if (typeof v.$real === 'string' && v.$real in NON_FINITE) return { tag: TAG.REAL, value: NON_FINITE[v.$real] };
  }
  throw new SyntaxError(`not a value of the history: ${JSON.stringify(v)}`);
}

// {column: cell} of an entry's RowKey, OldValues or NewValues text; null for none.
export function cellsOf(text) {
  if (text === null || text === undefined) return null;
  const o = parseJson(String(text));
  if (o === null || typeof o !== 'object' || Array.isArray(o) || o instanceof JsonNumber) throw new SyntaxError('not an object of values');
  const out = {};
  for (const [k, v] of Object.entries(o)) out[k] = cellOf(v);
  return out;
}

// ---- GetSyncState and GetChangeHistory's data sets ------------------------------------------

const column = (data, name) => data.columns.findIndex((c) => c.name === name);
const num = (v) => (v === null || v === undefined ? null : typeof v === 'bigint' ? Number(v) : v);

// GetSyncState's one row: {first, last, stamp, epoch, epochStamp, run} (stamp, epoch and
// epochStamp null when the service names none).
export function syncStateOf(data) {
  const row = data.rows[0];
  const at = (name) => { const k = column(data, name); return k < 0 || !row ? null : num(row[k]); };
  return { first: at('FirstSequence') ?? 0, last: at('LastSequence') ?? 0, stamp: at('Stamp'), epoch: at('Epoch'),
    epochStamp: at('EpochStamp'), run: at('Run') };
}

// The entries of GetChangeHistory's data set, oldest first: {seq, table, op, key, old, new}
// with texts as they came (cellsOf reads them).
export function entriesOf(data) {
  const k = Object.fromEntries(['Seq', 'TableName', 'Operation', 'RowKey', 'OldValues', 'NewValues'].map((n) => [n, column(data, n)]));
  return data.rows.map((r) => ({ seq: num(r[k.Seq]), table: String(r[k.TableName]), op: String(r[k.Operation]),
    key: r[k.RowKey], old: r[k.OldValues], new: r[k.NewValues] }));
}

// Whether a copy read after the state point was asked can be brought to the state now by the
// entries after point.last: now names an epoch (no write the history lacks since it began), the
// copy is of it (point names the same epoch, or, read while none was named, has the stamp the
// epoch began at in the same run of the service), and none of those entries was pruned.
export function covers(point, now) {
  if (!point || !now || now.epoch === null) return false;
  const same = point.epoch !== null ? point.epoch === now.epoch
    : point.stamp !== null && point.run === now.run && point.stamp === now.epochStamp;
  return same && now.last >= point.last && (now.last === point.last || now.first <= point.last + 1);
}

// Whether nothing was committed to the licence database between the two states.
export const unchanged = (point, now) => Boolean(point && now && now.stamp !== null && point.stamp === now.stamp);

// ---- Applying entries ---------------------------------------------------------------------------

// The text a cell is matched by as part of a key: numbers by value (an INTEGER key may come back
// as 7 or 7n), texts by their text, other values by their bytes.
function keyPart(tag, v) {
  if (tag === TAG.NULL) return 'z';
  if (tag === TAG.INTEGER || tag === TAG.REAL) return `n${String(v)}`;
  if (tag === TAG.TEXT) return `t${v}`;
  const bytes = v instanceof TextBytes ? v.bytes : v;
  return `${tag === TAG.BLOB ? 'b' : 't'}${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// Applies the entries of data's table to data (a format.js DataSet), in their order: an insert
// adds its row (or takes the place of a row with its key), an update sets the columns it set
// on the row of its old key (the row of its new key when that is already there), a delete takes
// its row out. Applying an entry the copy already reflects changes nothing more, so a copy read
// a moment after its state was asked is brought current too. Columns the data set does not have
// are left out; an inserted row's columns the entry does not name are NULL. Returns
// {applied, missing}: missing counts updates of rows the copy does not hold, after which it is
// no longer whole (read it again).
export function applyEntries(data, entries) {
  const cols = data.columns.map((c) => c.name);
  const keyCols = data.columns.map((c, k) => ((c.flags & FLAG.KEY) ? k : -1)).filter((k) => k >= 0);
  let index = null; // key text -> row, made at the first entry
  const gone = new Set();
  const keyOfRow = (i) => keyCols.map((k) => keyPart(data.tag(i, k), data.value(i, k))).join('\u0001');
  const keyOfCells = (cells) => (keyCols.every((k) => cells[cols[k]])
    ? keyCols.map((k) => { const x = cells[cols[k]]; return keyPart(x.tag, x.value); }).join('\u0001') : null);
  const find = (key) => {
    if (index === null) { index = new Map(); for (let i = 0; i < data.length; i++) index.set(keyOfRow(i), i); }
    const i = key === null ? undefined : index.get(key);
    return i === undefined || gone.has(i) ? -1 : i;
  };
  const setCells = (i, cells) => {
    for (const [name, x] of Object.entries(cells)) { const k = cols.indexOf(name); if (k >= 0) data.setValue(i, k, x.value, x.tag); }
  };
  let applied = 0, missing = 0;
  const ours = entries.filter((e) => e.table === data.tableName);
  // A data set without key columns cannot be matched with the entries' keys.
  if (!keyCols.length) return { applied, missing: ours.length };
  for (const e of ours) {
    const rowKey = cellsOf(e.key) || {};
    if (e.op === 'insert') {
      const cells = { ...rowKey, ...cellsOf(e.new) };
      const key = keyOfCells(cells);
      const i = find(key);
      if (i >= 0) setCells(i, cells);
      else {
        const values = cols.map((n) => (cells[n] ? cells[n].value : null));
        const tags = cols.map((n) => (cells[n] ? cells[n].tag : TAG.NULL));
        const at = data.appendRow(values, tags);
        if (key !== null) index.set(key, at);
      }
    } else if (e.op === 'update') {
      const before = cellsOf(e.old) || {};
      const after = cellsOf(e.new) || {};
      const newKey = keyOfCells({ ...rowKey, ...after });
      const oldKey = keyOfCells({ ...rowKey, ...before });
      // A key that changed: the row under the new key, when there is one, is this row already.
      let i = newKey !== oldKey ? find(newKey) : -1;
      if (i < 0) i = find(oldKey);
      if (i < 0) { missing++; continue; }
      setCells(i, after);
      if (newKey !== oldKey) { if (index.get(oldKey) === i) index.delete(oldKey); if (newKey !== null) index.set(newKey, i); }
    } else if (e.op === 'delete') {
      const i = find(keyOfCells({ ...cellsOf(e.old), ...rowKey }));
      if (i >= 0) { gone.add(i); index.delete(keyOfRow(i)); }
    } else continue;
    applied++;
  }
  if (gone.size) data.removeRows((i) => gone.has(i));
  return { applied, missing };
}
