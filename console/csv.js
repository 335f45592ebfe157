// Comma-separated values as RFC 4180 has them, without the page: a writer of records (CR LF
// after every record, a field in double quotes when asked to or when it holds a comma, a quote,
// CR or LF, quotes inside doubled) and a reader (quoted fields holding commas, doubled quotes
// and line breaks; CR LF, LF or a lone CR between records; a byte order mark at the start
// skipped). The reader keeps whether each field was quoted, since the console's CSV tells the
// empty text ("") from NULL (nothing) by it. Hand-written: no library of the platform reads or
// writes CSV, and the console loads nothing from elsewhere.

export const CRLF = '\r\n';

const NEEDS_QUOTES = /[",\r\n]/;

// A field in double quotes, every quote inside doubled.
export const quoted = (text) => `"${text.replace(/"/g, '""')}"`;

// A field as it is, or quoted when it holds a comma, a quote, CR or LF.
export const field = (text) => (NEEDS_QUOTES.test(text) ? quoted(text) : text);

// One record of fields already written (field or quoted), with its line end.
export const record = (fields) => fields.join(',') + CRLF;

// A failure of reading, naming the line (counted from 1) where it is.
export class CsvError extends Error {
  constructor(line, message) {
    super(`Line ${line}: ${message}`);
    this.name = 'CsvError';
    this.line = line;
  }
}

// The text of a file's bytes: UTF-8 (a byte order mark is dropped by the decoder), or null
// when the bytes are not UTF-8.
export function decodeUtf8(bytes) {
  try { return new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch { return null; }
}

// The records of a CSV text: [{line, fields: [{text, quoted}]}], line the line the record
// starts on. maxRecords: reading stops with a CsvError past that many records (header
// included), so that a huge file is refused without being read whole. Throws CsvError for a
// quote inside a field that does not start with one, text after a closing quote, and a
// quoted field that is not closed.
export function readCsv(text, { maxRecords = Infinity } = {}) {
  const s = text.charCodeAt(0) === 0xFEFF ? text.slice(1) : text;
  const records = [];
  const n = s.length;
  let i = 0, line = 1;
  if (n === 0) return records;
  for (;;) {
    const start = line;
    const fields = [];
    for (;;) { // one field
      if (s.charCodeAt(i) === 0x22) { // "
        const opened = line;
        let out = '';
        i++;
        for (;;) {
          const q = s.indexOf('"', i);
          if (q < 0) throw new CsvError(opened, 'a quoted field is not closed (a " is missing)');
          const part = s.slice(i, q);
          out += part;
          line += countBreaks(part);
          if (s.charCodeAt(q + 1) === 0x22) { out += '"'; i = q + 2; continue; }
          i = q + 1;
          break;
        }
        const c = s.charCodeAt(i);
        if (i < n && c !== 0x2C && c !== 0x0D && c !== 0x0A) throw new CsvError(line, 'text after the closing quote of a field');
        fields.push({ text: out, quoted: true });
      } else {
        let j = i;
        for (; j < n; j++) {
          const c = s.charCodeAt(j);
          if (c === 0x2C || c === 0x0D || c === 0x0A) break;
          if (c === 0x22) throw new CsvError(line, 'a quote inside a field that does not start with one (quote the field and double the quote)');
        }
        fields.push({ text: s.slice(i, j), quoted: false });
        i = j;
      }
      if (s.charCodeAt(i) === 0x2C) { i++; continue; }
      break;
    }
    records.push({ line: start, fields });
    if (records.length > maxRecords) throw new CsvError(start, `more than ${maxRecords} records`);
    if (i >= n) break;
    // The line end: CR LF, LF or a lone CR.
    if (s.charCodeAt(i) === 0x0D && s.charCodeAt(i + 1) === 0x0A) i += 2; else i += 1;
    line++;
    if (i >= n) break; // the last record's line end
  }
  return records;
}

// The lines a quoted field's text goes over (CR LF, LF or a lone CR each a break).
function countBreaks(text) {
  let k = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x0A) k++;
    else if (c === 0x0D && text.charCodeAt(i + 1) !== 0x0A) k++;
  }
  return k;
}
