// Export and import without the page: the rows of a view (its filtered, sorted order) as CSV or
// JSON with every value exactly as read, and a CSV file as the changes it makes to a table,
// each of its cells checked as a form's field is (values.js's checkField).
//
// The forms of the values are quarnctl's (docs/quarnctl.md, "Output formats"), so that the
// console's export of a table and `quarnctl get ... --format csv|json` are the same bytes:
//
//   value                CSV                              JSON
//   NULL                 nothing (an empty field)         null
//   INTEGER              42 (64 bits exact)               42
//   REAL                 42.0, 0.1, 1e+300, inf           42.0, 0.1; {"$real":"inf"}
//   TEXT                 "text", always quoted            "text"
//   TEXT not UTF-8       CAST(x'4dfc' AS TEXT)            {"$text":"<Base64 of its bytes>"}
//   BLOB                 x'00ff'                          {"$blob":"<Base64>"}
import { FLAG, TAG, TextBytes, encodeBase64, tagAt, valueAt } from './format.js';
import { CsvError, decodeUtf8, field, quoted, readCsv, record } from './csv.js';
import { checkField, fieldsOf, isKey, keyJson, keyOf, sameValue } from './values.js';

// ---- Values as text ---------------------------------------------------------------------------

// A REAL as its shortest text that reads back to the same number, in the shorter of the fixed
// and the exponent forms (fixed when they are as long; the exponent with a sign and at least two
// digits; a whole number beyond 2^53 in fixed form with all its digits), with ".0" when it would
// otherwise read as an integer; inf, -inf and nan for the others. The form C++'s to_chars
// gives, which quarnctl writes.
export function realText(v) {
  if (Number.isNaN(v)) return 'nan';
  if (!Number.isFinite(v)) return v > 0 ? 'inf' : '-inf';
  if (v === 0) return Object.is(v, -0) ? '-0.0' : '0.0';
  const sign = v < 0 ? '-' : '';
  const [mantissa, e] = Math.abs(v).toExponential().split('e');
  const digits = mantissa.replace('.', '');
  const exp = Number(e);
  const sci = `${mantissa}e${exp < 0 ? '-' : '+'}${String(Math.abs(exp)).padStart(2, '0')}`;
  let fixed;
  if (Number.isInteger(v)) fixed = BigInt(Math.abs(v)).toString();
  else if (exp < 0) fixed = `0.${'0'.repeat(-exp - 1)}${digits}`;
  else fixed = `${digits.slice(0, exp + 1)}.${digits.slice(exp + 1)}`;
  const text = fixed.length <= sci.length ? fixed : sci;
  return sign + (/[.e]/.test(text) ? text : `${text}.0`);
}

const HEX = Array.from({ length: 256 }, (_, b) => b.toString(16).padStart(2, '0'));

// x'00ff': bytes in hexadecimal as an SQL literal.
export function hexLiteral(bytes) {
  let out = "x'";
  for (let i = 0; i < bytes.length; i++) out += HEX[bytes[i]];
  return out + "'";
}

// One value as a CSV field.
export function csvCell(tag, v) {
  switch (tag) {
    case TAG.NULL: return '';
    case TAG.INTEGER: return String(v);
    case TAG.REAL: return realText(v);
    case TAG.TEXT: return quoted(v);
    case TAG.TEXT_BYTES: return `CAST(${hexLiteral(v.bytes)} AS TEXT)`;
    case TAG.BLOB: return hexLiteral(v);
    default: return '';
  }
}

// One value as JSON text.
export function jsonCell(tag, v) {
  switch (tag) {
    case TAG.NULL: return 'null';
    case TAG.INTEGER: return String(v);
    case TAG.REAL: return Number.isFinite(v) ? realText(v) : `{"$real":"${realText(v)}"}`;
    case TAG.TEXT: return JSON.stringify(v);
    case TAG.TEXT_BYTES: return `{"$text":"${encodeBase64(v.bytes)}"}`;
    case TAG.BLOB: return `{"$blob":"${encodeBase64(v)}"}`;
    default: return 'null';
  }
}

// ---- Export -------------------------------------------------------------------------------------

// The CSV of a data set's rows in order (indexes of rows): a header record of the column names,
// then a record per row. The parts of the text, one per record (a Blob takes them as they are).
export function csvParts(data, order) {
  const n = data.columns.length;
  const parts = [record(data.columns.map((c) => field(c.name)))];
  const fields = new Array(n);
  for (const i of order) {
    for (let c = 0; c < n; c++) fields[c] = csvCell(tagAt(data, i, c), valueAt(data, i, c));
    parts.push(record(fields));
  }
  return parts;
}

// The JSON of a data set's rows in order: an array of objects keyed by column name, one row per
// line. The parts of the text, one per row.
export function jsonParts(data, order) {
  if (order.length === 0) return ['[]\n'];
  const names = data.columns.map((c) => JSON.stringify(c.name) + ':');
  const parts = ['[\n'];
  order.forEach((i, n) => {
    let row = '{';
    for (let c = 0; c < names.length; c++) row += (c ? ',' : '') + names[c] + jsonCell(tagAt(data, i, c), valueAt(data, i, c));
    parts.push(row + (n + 1 < order.length ? '},\n' : '}\n'));
  });
  parts.push(']\n');
  return parts;
}

export const FORMATS = {
  csv: { type: 'text/csv;charset=utf-8', parts: csvParts },
  json: { type: 'application/json', parts: jsonParts },
};

// The file an export makes: {name, type, parts, rows}. view: the view's name (licences, companies,
// ...), filtered: whether the rows are a part of the table (the name says so), now: a Date.
export function exportFile(data, order, format, { view, filtered = false, now = new Date() }) {
  const f = FORMATS[format];
  const day = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
  return { name: `${view}${filtered ? '-filtered' : ''}-${day}.${format}`, type: f.type, parts: f.parts(data, order), rows: order.length };
}

// ---- Import ---------------------------------------------------------------------------------------

// What one import takes at most: larger files are refused, to be split.
export const IMPORT_LIMITS = Object.freeze({ bytes: 10 * 1024 * 1024, rows: 10000 });

// Of the errors of a file, how many are listed.
export const ERRORS_SHOWN = 50;

const BLOB_LITERAL = /^[xX]'((?:[0-9a-fA-F]{2})*)'$/;
const TEXT_BYTES_LITERAL = /^CAST\([xX]'((?:[0-9a-fA-F]{2})*)' AS TEXT\)$/i;

const bytesOf = (hex) => Uint8Array.from(hex.match(/../g) || [], (x) => parseInt(x, 16));

// The value a CSV field gives a column, checked as a form's field: {tag, value}, {given: false}
// (a new row takes the column's DEFAULT) or {error}. Unquoted, the empty field is NULL (in a NOT
// NULL column of a new row: the DEFAULT), x'..' a blob, CAST(x'..' AS TEXT) text by its bytes,
// inf and -inf the infinite REALs; everything else is the text of a field of the column's kind.
export function importedValue(col, kind, cell, isNew) {
  const notNull = (col.flags & FLAG.NOT_NULL) !== 0;
  if (!cell.quoted) {
    if (cell.text === '') {
      if (!notNull) return { tag: TAG.NULL, value: null };
      return checkField(col, kind, '', { isNew });
    }
    const blob = BLOB_LITERAL.exec(cell.text);
    if (blob) return { tag: TAG.BLOB, value: bytesOf(blob[1]) };
    const bytes = TEXT_BYTES_LITERAL.exec(cell.text);
    if (bytes) {
      const b = bytesOf(bytes[1]), text = decodeUtf8(b);
      return text === null ? { tag: TAG.TEXT_BYTES, value: new TextBytes(b) } : { tag: TAG.TEXT, value: text };
    }
    if (kind.kind === 'real' && /^[+-]?inf$/.test(cell.text)) return { tag: TAG.REAL, value: cell.text.startsWith('-') ? -Infinity : Infinity };
  }
  if (kind.kind === 'blob') return { error: "Expected a blob as x'00ff' (hexadecimal, unquoted), or nothing for NULL." };
  if (cell.quoted && cell.text === '') return kind.kind === 'text' ? { tag: TAG.TEXT, value: '' } : checkField(col, kind, '', { isNew });
  return checkField(col, kind, cell.text, { isNew });
}

// The columns of a file's header matched to the table's: {at: [table column index per field]}
// or {error}. A name matches a column of the same name, else one that differs only in letter
// case (SQLite's names are not case-sensitive).
export function headerColumns(columns, names, table) {
  const at = [], unknown = [];
  for (const name of names) {
    let k = columns.findIndex((c) => c.name === name);
    if (k < 0) k = columns.findIndex((c) => c.name.toLowerCase() === name.toLowerCase());
    if (k < 0) unknown.push(name);
    at.push(k);
  }
  if (unknown.length) {
    return { error: `The file names ${unknown.length === 1 ? 'a column' : 'columns'} that ${table} does not have: ${unknown.map((n) => JSON.stringify(n)).join(', ')}. Its columns are ${columns.map((c) => c.name).join(', ')}.` };
  }
  const twice = at.find((k, n) => at.indexOf(k) !== n);
  if (twice !== undefined) return { error: `The file names the column ${columns[twice].name} twice.` };
  return { at };
}

// Why a file of that many bytes is not imported, or null when it is not too large (asked before
// the file is read).
export function sizeRefusal(size) {
  const mb = (n) => `${(n / 1024 / 1024).toFixed(1)} MB`;
  if (size <= IMPORT_LIMITS.bytes) return null;
  return `The file is ${mb(size)}: at most ${mb(IMPORT_LIMITS.bytes)} are imported at once; split it into smaller files.`;
}

// The changes a CSV file makes to a table: a new row for each record whose key columns name no
// row of data (or that has no key columns), an update of the row they name otherwise (only its
// columns the file gives that differ; a record that changes nothing is counted, not queued).
// table: the table's name; data: its rows as read; columns: the data set's columns with their
// DEFAULTs (state.js's columnsOf); bytes: the file (Uint8Array); pending: the changes waiting
// already (a row one of them touches is refused, so that a file imported twice is not queued
// twice).
// Result: {changes, inserts, updates, unchanged} or {errors: [text]}, every error naming its
// row (counted from 1 after the header) and line, and its column; nothing is made while any
// record is refused.
export function importCsv({ table, data, columns, bytes, pending = [] }) {
  const tooLarge = sizeRefusal(bytes.length);
  if (tooLarge) return { errors: [tooLarge] };
  const text = decodeUtf8(bytes);
  if (text === null) return { errors: ['The file is not UTF-8 text: save it as CSV in UTF-8 (in a spreadsheet: "CSV UTF-8").'] };
  let records;
  try { records = readCsv(text, { maxRecords: IMPORT_LIMITS.rows + 1 }); } catch (e) {
    if (!(e instanceof CsvError)) throw e;
    const over = /more than/.test(e.message);
    return { errors: [over ? `The file has more than ${IMPORT_LIMITS.rows} rows: at most ${IMPORT_LIMITS.rows} are imported at once; split it into smaller files.` : e.message] };
  }
  if (records.length === 0) return { errors: ['The file is empty: it needs a header row naming the columns, then a row per licence or row.'] };
  const [header, ...rows] = records;
  const matched = headerColumns(data.columns, header.fields.map((f) => f.text), table);
  if (matched.error) return { errors: [matched.error] };
  const { at } = matched;
  const kinds = fieldsOf(data);
  const keyCols = data.columns.map((c, k) => k).filter((k) => isKey(data.columns[k]));
  const keyed = keyCols.length > 0 && keyCols.every((k) => at.includes(k));
  // The rows of data by their key, when the file gives the key.
  const byKey = new Map();
  if (keyed) for (let i = 0; i < data.rows.length; i++) byKey.set(keyJson(keyOf(data, i)), i);

  const waiting = keyed ? waitingKeys(pending, table, keyCols.map((k) => data.columns[k].name)) : new Set();
  const errors = [], changes = [], seen = new Map();
  let inserts = 0, updates = 0, unchanged = 0, number = 0;
  for (const r of rows) {
    if (header.fields.length > 1 && r.fields.length === 1 && r.fields[0].text === '' && !r.fields[0].quoted) continue; // an empty line
    number++;
    const where = `Row ${number} (line ${r.line})`;
    if (r.fields.length !== header.fields.length) {
      errors.push(`${where}: has ${r.fields.length} field${r.fields.length === 1 ? '' : 's'}, the header ${header.fields.length}.`);
      continue;
    }
    // The row its key names, if any: read with the key columns' own kinds.
    let index = -1, keyText = '';
    if (keyed) {
      const key = {};
      let complete = true;
      for (const k of keyCols) {
        const cell = r.fields[at.indexOf(k)];
        const v = cell.text === '' && !cell.quoted ? { given: false } : importedValue(data.columns[k], kinds[k], cell, false);
        if (v.error) { errors.push(`${where}, ${data.columns[k].name}: ${v.error}`); complete = false; continue; }
        if (v.given === false) { complete = false; continue; }
        key[data.columns[k].name] = v.value;
      }
      if (complete) {
        keyText = keyJson(key);
        if (seen.has(keyText)) { errors.push(`${where}: names the same ${keyCols.map((k) => data.columns[k].name).join(', ')} as row ${seen.get(keyText)}.`); continue; }
        if (waiting.has(keyText)) { errors.push(`${where}: ${keyText} has a change waiting already (under Changes): apply or discard it first.`); continue; }
        seen.set(keyText, number);
        index = byKey.has(keyText) ? byKey.get(keyText) : -1;
      }
    }
    const isNew = index < 0;
    const cells = columns.map(() => (isNew ? { given: false } : null));
    let refused = false;
    at.forEach((k, n) => {
      const v = importedValue(columns[k], kinds[k], r.fields[n], isNew);
      if (v.error) { errors.push(`${where}, ${columns[k].name}: ${v.error}`); refused = true; return; }
      cells[k] = v;
    });
    if (isNew) {
      // A NOT NULL column the file leaves out needs a DEFAULT, as in a new row's form.
      columns.forEach((c, k) => {
        if (at.includes(k)) return;
        const v = checkField(c, kinds[k], '', { isNew: true });
        if (v.error) { errors.push(`${where}, ${c.name}: ${v.error} The file has no column ${c.name}.`); refused = true; }
      });
    }
    if (refused) continue;
    if (isNew) {
      const given = cells.map((x) => x.given !== false);
      changes.push({ op: 'i', table, keyText: '', columns, given, values: [], tags: [],
        newValues: cells.map((x) => (x.given === false ? undefined : x.value)), newTags: Uint8Array.from(cells.map((x) => x.tag || 0)) });
      inserts++;
      continue;
    }
    const values = data.rows[index].slice(), tags = data.tags[index].slice();
    const changed = cells.map((x, k) => x !== null && !(x.tag === tags[k] && sameCell(x.tag, x.value, values[k])));
    if (!changed.some(Boolean)) { unchanged++; continue; }
    changes.push({ op: 'U', table, keyText: keyJson(keyOf(data, index)), columns, values, tags, changed,
      newValues: cells.map((x, k) => (changed[k] ? x.value : values[k])),
      newTags: Uint8Array.from(cells.map((x, k) => (changed[k] ? x.tag : tags[k]))) });
    updates++;
  }
  if (errors.length) return { errors };
  if (number === 0) return { errors: ['The file has a header row but no rows.'] };
  return { changes, inserts, updates, unchanged };
}

// The keys (as keyJson writes them) of the rows the waiting changes of a table touch: an update's
// or a delete's row, and a new row's key where it gives one.
function waitingKeys(pending, table, keyNames) {
  const keys = new Set();
  for (const ch of pending) {
    if (ch.table !== table) continue;
    if (ch.op !== 'i') { try { keys.add(keyJson(JSON.parse(ch.keyText))); } catch { /* no key */ } continue; }
    const at = keyNames.map((n) => ch.columns.findIndex((c) => c.name === n));
    if (at.every((k) => k >= 0 && ch.given[k])) keys.add(keyJson(Object.fromEntries(keyNames.map((n, j) => [n, ch.newValues[at[j]]]))));
  }
  return keys;
}

// Whether two values of one storage class are the same: an integer read as a number and the same
// one checked as a BigInt (2^53 is either) are.
const sameCell = (tag, a, b) => (tag === TAG.INTEGER ? BigInt(a) === BigInt(b) : sameValue(a, b));

// What an import put on the list, in words.
export function importSummary({ inserts, updates, unchanged }, name) {
  const parts = [];
  if (inserts) parts.push(`${inserts} new row${inserts === 1 ? '' : 's'}`);
  if (updates) parts.push(`${updates} update${updates === 1 ? '' : 's'} of existing rows (named by their key)`);
  const same = unchanged ? `${unchanged} row${unchanged === 1 ? ' is' : 's are'} already as the file has ${unchanged === 1 ? 'it' : 'them'}` : '';
  if (!parts.length) return `${name}: nothing to change; ${same || 'the file has no rows'}.`;
  return `${name}: ${parts.join(' and ')} put on the list${same ? `; ${same}` : ''}. Check them, then Apply.`;
}
