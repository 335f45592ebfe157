// The data-set transfer format of docs/wire-format.md: Base64 of a zlib stream of the binary
// storage. Reads data sets and deltas (versions 1 and 2), writes deltas. Runs in the browser
// and in node (tests); the zlib layer is the platform's DecompressionStream/CompressionStream.

export const TAG = { NULL: 0, INTEGER: 1, REAL: 2, TEXT: 3, BLOB: 4, TEXT_BYTES: 5 };
export const FLAG = { TABLE: 1, KEY: 2, NOT_NULL: 4 };
export const DEFAULT_LIMIT = 1024 * 1024 * 1024;

// One failure of reading; kind is one of the kinds of the format's error table.
export class FormatError extends Error {
  constructor(kind, message) {
    super(`${kind}: ${message}`);
    this.name = 'FormatError';
    this.kind = kind;
  }
}

// TEXT whose bytes are not well-formed UTF-8, kept byte for byte.
export class TextBytes {
  constructor(bytes) { this.bytes = bytes; }
  // The text with every byte outside well-formed UTF-8 written as \xHH.
  toString() {
    let out = '';
    const b = this.bytes;
    let i = 0;
    while (i < b.length) {
      const n = utf8SequenceLength(b, i);
      if (n === 0) {
        out += '\\x' + b[i].toString(16).toUpperCase().padStart(2, '0');
        i += 1;
      } else {
        out += strictDecoder.decode(b.subarray(i, i + n));
        i += n;
      }
    }
    return out;
  }
}

const strictDecoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
const encoder = new TextEncoder();

// Length of the well-formed UTF-8 sequence at b[i], or 0.
function utf8SequenceLength(b, i) {
  const c = b[i];
  if (c < 0x80) return 1;
  let n, min;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; min = 0x10000; }
  else return 0;
  if (i + n > b.length) return 0;
  let cp = c & (0xFF >> (n + 1));
  for (let k = 1; k < n; k++) {
    const d = b[i + k];
    if ((d & 0xC0) !== 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

function isUtf8(bytes) {
  try { strictDecoder.decode(bytes); return true; } catch { return false; }
}

// ---- Base64 ------------------------------------------------------------------------------

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const B64_VALUE = new Int16Array(256).fill(-1);
for (let i = 0; i < 64; i++) B64_VALUE[B64.charCodeAt(i)] = i;

export function decodeBase64(text) {
  const clean = text.indexOf('\r') >= 0 || text.indexOf('\n') >= 0 ? text.replace(/[\r\n]/g, '') : text;
  // The platform's own decoder when the text is well-formed (whole groups, no other white
  // space, which it would skip); anything it refuses is read again below for the exact error.
  if (clean.length % 4 === 0 && !/[\t\f ]/.test(clean)) {
    try {
      if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(clean);
      const binary = atob(clean);
      const out = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
      return out;
    } catch { /* read below */ }
  }
  return decodeBase64Slowly(clean);
}

function decodeBase64Slowly(clean) {
  for (let i = 0; i < clean.length; i++) {
    const c = clean.charCodeAt(i);
    if (c > 255 || (B64_VALUE[c] < 0 && c !== 61)) {
      throw new FormatError('bad Base64', `character ${JSON.stringify(clean[i])} at ${i} is outside the alphabet`);
    }
  }
  if (clean.length % 4 !== 0) throw new FormatError('truncated', 'the Base64 text is not a whole number of 4-character groups');
  const pad = clean.endsWith('==') ? 2 : clean.endsWith('=') ? 1 : 0;
  const firstPad = clean.indexOf('=');
  if (firstPad >= 0 && firstPad !== clean.length - pad) throw new FormatError('bad Base64', `misplaced "=" at ${firstPad}`);
  const out = new Uint8Array((clean.length / 4) * 3 - pad);
  let o = 0;
  for (let i = 0; i < clean.length; i += 4) {
    const a = B64_VALUE[clean.charCodeAt(i)], b = B64_VALUE[clean.charCodeAt(i + 1)];
    const c = B64_VALUE[clean.charCodeAt(i + 2)], d = B64_VALUE[clean.charCodeAt(i + 3)];
    const n = (a << 18) | (b << 12) | ((c < 0 ? 0 : c) << 6) | (d < 0 ? 0 : d);
    out[o++] = n >> 16;
    if (c >= 0) out[o++] = (n >> 8) & 0xFF;
    if (d >= 0) out[o++] = n & 0xFF;
  }
  return out;
}

export function encodeBase64(bytes) {
  let out = '';
  const chunk = 0x6000; // a multiple of 3
  for (let i = 0; i < bytes.length; i += chunk) {
    out += btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + chunk)));
  }
  return out;
}

// ---- zlib --------------------------------------------------------------------------------

async function collect(stream, limit) {
  const reader = stream.getReader();
  const parts = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > limit) {
      reader.cancel().catch(() => {});
      throw new FormatError('too large', `more than ${limit} bytes after decompression`);
    }
    parts.push(value);
  }
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(total);
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
}

// The bytes as one chunk of a stream (a Blob's stream would hand them over in small pieces
// through the browser's blob store, several times slower for a large data set).
function streamOf(bytes) {
  return new ReadableStream({ start(controller) { controller.enqueue(bytes); controller.close(); } });
}

function adler32(bytes) {
  let a = 1, b = 0;
  for (let i = 0; i < bytes.length;) {
    const end = Math.min(i + 3800, bytes.length); // no overflow of b before the modulo
    for (; i < end; i++) { a += bytes[i]; b += a; }
    a %= 65521; b %= 65521;
  }
  return ((b << 16) | a) >>> 0;
}

export async function inflate(bytes, limit = DEFAULT_LIMIT) {
  try {
    const out = await collect(streamOf(bytes).pipeThrough(new DecompressionStream('deflate')), limit);
    // Some platforms stop quietly at the end of the stream: the stream's checksum must be the
    // input's last four bytes, or something follows it.
    const n = bytes.length;
    const tail = n >= 4 ? ((bytes[n - 4] << 24) | (bytes[n - 3] << 16) | (bytes[n - 2] << 8) | bytes[n - 1]) >>> 0 : -1;
    if (tail !== adler32(out)) throw new FormatError('trailing bytes', 'bytes after the end of the zlib stream');
    return out;
  } catch (e) {
    if (e instanceof FormatError) throw e;
    const text = String(e && e.message);
    if (/junk|trailing|after end/i.test(text)) throw new FormatError('trailing bytes', 'bytes after the end of the zlib stream');
    if (/unexpected end|incomplete|truncat|premature/i.test(text)) throw new FormatError('truncated', 'the zlib stream is truncated');
    throw new FormatError('bad compression', `damaged zlib stream (${text})`);
  }
}

export async function deflate(bytes) {
  return collect(streamOf(bytes).pipeThrough(new CompressionStream('deflate')), Infinity);
}

// ---- Binary storage: reading -------------------------------------------------------------

const MAGIC = [0x51, 0x44, 0x53, 0x1A];

// Reads values without allocating for each one: value() returns the value and leaves its tag in
// this.tag; the position in the records (this.col, this.record, this.recordKind) names the value
// in a message only when reading fails.
class Reader {
  constructor(bytes) {
    this.b = bytes; this.p = 0; this.v2 = false;
    this.tag = 0; this.inValue = false; this.col = 0; this.record = 0; this.recordKind = 'row';
    this.memo = null; // a data set's texts per column (columnText); set while reading one
    this.blobLength = 0;
  }

  fail(kind, what, at = this.p) { throw new FormatError(kind, `at byte ${at}: ${what}`); }

  // what, with the value it belongs to when reading one.
  name(what) { return this.inValue ? `${what} (column ${this.col + 1} of ${this.recordKind} ${this.record})` : what; }

  byte(what) {
    if (this.p >= this.b.length) this.fail('truncated', `the input ends inside ${this.name(what)}`);
    return this.b[this.p++];
  }

  // Unsigned LEB128 in shortest form, at most 64 bits: a Number when it is exact, else a BigInt.
  varint(what) {
    const b = this.b, start = this.p;
    if (start < b.length && b[start] < 0x80) { this.p = start + 1; return b[start]; }
    let value = 0, scale = 1;
    for (let i = 0; i < 10; i++) {
      const c = this.byte(what);
      if (i === 9 && c > 1) this.fail('bad varint', `${this.name(what)} is longer than 64 bits`, start);
      if (i > 0 && c === 0) this.fail('bad varint', `${this.name(what)} is not in its shortest form`, start);
      value += (c & 0x7F) * scale;
      if ((c & 0x80) === 0) {
        if (value <= Number.MAX_SAFE_INTEGER) return value;
        return this.bigVarint(start);
      }
      scale *= 128;
    }
    this.fail('bad varint', `${this.name(what)} is longer than 64 bits`, start);
  }

  bigVarint(start) {
    let v = 0n, shift = 0n;
    for (let p = start; p < this.p; p++, shift += 7n) v |= BigInt(this.b[p] & 0x7F) << shift;
    return v;
  }

  length(what) {
    const n = this.varint(what);
    if (typeof n !== 'number' || n > this.b.length - this.p) this.fail('truncated', `${this.name(what)} points past the end`);
    return n;
  }

  bytes(n) { const s = this.b.subarray(this.p, this.p + n); this.p += n; return s; }

  // UTF-8 text; short ASCII without a decoder call (most of a licence table's texts).
  text(what) { return this.textOf(this.length(what), what); }

  // The text of the n bytes at the position.
  textOf(n, what) {
    const b = this.b, start = this.p, end = start + n;
    if (n <= 64) {
      let ascii = true;
      const codes = ASCII_CODES[n];
      for (let i = start; i < end; i++) { const x = b[i]; if (x >= 0x80) { ascii = false; break; } codes[i - start] = x; }
      if (ascii) { this.p = end; return String.fromCharCode.apply(null, codes); }
    }
    const s = this.bytes(n);
    try { return strictDecoder.decode(s); } catch { this.fail('bad UTF-8', `${this.name(what)} is not valid UTF-8`, start); }
  }

  // A text of a data set's column. The short texts of a column that repeat (dates, notes,
  // names) are made once: a table per column from a hash of the bytes to the text and where
  // its bytes are. A column whose texts seldom repeat is no longer looked up after its first
  // rows. Fewer texts kept is less work for the garbage collector, which is most of the work
  // of reading a large data set.
  columnText(what) {
    const n = this.length(what);
    const memo = this.memo[this.col];
    if (n > 32 || memo.table === null) return this.textOf(n, what);
    const b = this.b, start = this.p, end = start + n;
    let hash = n;
    for (let i = start; i < end; i++) hash = (Math.imul(hash, 31) + b[i]) | 0;
    const known = memo.table.get(hash);
    memo.tries++;
    if (known !== undefined && known.n === n) {
      let same = true;
      for (let i = 0; i < n; i++) if (b[known.at + i] !== b[start + i]) { same = false; break; }
      if (same) { memo.hits++; this.p = end; return known.text; }
    }
    const text = this.textOf(n, what);
    if (known === undefined) memo.table.set(hash, { at: start, n, text });
    if (memo.tries === 2048 && memo.hits < 1024) memo.table = null;
    return text;
  }

  // One value: returns it and leaves its tag in this.tag. Blobs share the storage's bytes.
  value() {
    const at = this.p, b = this.b;
    this.inValue = true;
    const tag = this.byte('the value');
    this.tag = tag;
    let v;
    switch (tag) {
      case 0: v = null; break;
      case 1: {
        if (this.p < b.length && b[this.p] < 0x80) { const z = b[this.p++]; v = (z & 1) ? -(z + 1) / 2 : z / 2; break; }
        const z = this.varint('the integer');
        if (typeof z === 'number') { v = z % 2 === 0 ? z / 2 : -(z + 1) / 2; break; }
        const n = (z >> 1n) ^ -(z & 1n);
        v = Number.isSafeInteger(Number(n)) && BigInt(Number(n)) === n ? Number(n) : n;
        break;
      }
      case 2: {
        if (b.length - this.p < 8) this.fail('truncated', `the input ends inside ${this.name('the real')}`);
        v = new DataView(b.buffer, b.byteOffset + this.p, 8).getFloat64(0, true);
        this.p += 8;
        break;
      }
      case 3: v = this.memo === null ? this.text('the text') : this.columnText('the text'); break;
      case 4: {
        const n = this.length('the blob');
        // Into a data set's columns a blob goes as where its bytes are (its length in blobLength).
        if (this.memo !== null) { v = this.p; this.blobLength = n; this.p += n; } else v = this.bytes(n);
        break;
      }
      case 5: {
        if (this.version !== 2) this.fail('bad tag', `unknown value tag 0x05 in a version-1 storage (${this.where()})`, at);
        const s = this.bytes(this.length('the text bytes'));
        if (isUtf8(s)) this.fail('bad tag', `text-bytes value holding well-formed UTF-8 (${this.where()})`, at);
        this.v2 = true;
        v = new TextBytes(s.slice());
        break;
      }
      default:
        this.fail('bad tag', `unknown value tag 0x${hex(tag)} (${this.where()})`, at);
    }
    this.inValue = false;
    return v;
  }

  where() { return `column ${this.col + 1} of ${this.recordKind} ${this.record}`; }

  columnBits(count, what) {
    const nbytes = Math.floor((count + 7) / 8);
    if (this.b.length - this.p < nbytes) this.fail('truncated', `the input ends inside ${what}`);
    const bits = [];
    for (let i = 0; i < nbytes; i++) {
      const c = this.b[this.p + i];
      for (let k = 0; k < 8; k++) {
        const col = i * 8 + k;
        const set = (c >> k) & 1;
        if (col >= count) { if (set) this.fail('wrong count', `${what} flags a column beyond the last`, this.p + i); }
        else bits.push(set === 1);
      }
    }
    this.p += nbytes;
    return bits;
  }
}

// Arrays of each length up to 64 that a short ASCII text's codes are copied into (the text made
// from them without a view of the bytes made for each).
const ASCII_CODES = Array.from({ length: 65 }, (_, n) => new Array(n).fill(0));

function hex(n) { return n.toString(16).toUpperCase().padStart(2, '0'); }

// ---- A data set's rows, kept by column ---------------------------------------------------
//
// A large data set kept as an array of rows of values is mostly the engine's own overhead: an
// array per row, a box per number that is no small integer, a view object per blob. So the rows
// are kept by column: per column the storage classes (a byte per row), the numbers (a
// Float64Array: REAL bit for bit, integers exact up to 2^53) and, where a column has them, the
// texts and the rare other values (BigInt beyond 2^53, text-bytes) in an array; a blob is where
// its bytes are in the storage, made a view only when asked for. A row is made on demand.

class ColumnStore {
  constructor(count, bytes) {
    this.count = count; this.bytes = bytes; this.n = 0; this.cap = 0;
    this.tags = new Array(count).fill(null);
    this.nums = new Array(count).fill(null);  // Float64Array per column, made when needed
    this.objs = new Array(count).fill(null);  // Array per column, made when needed
  }

  // Makes room for row i.
  room(i) {
    if (i < this.cap) return;
    const cap = Math.max(64, this.cap * 2);
    for (let c = 0; c < this.count; c++) {
      const t = new Uint8Array(cap); if (this.tags[c]) t.set(this.tags[c]); this.tags[c] = t;
      if (this.nums[c]) { const f = new Float64Array(cap); f.set(this.nums[c]); this.nums[c] = f; }
    }
    this.cap = cap;
  }

  num(c) { return this.nums[c] || (this.nums[c] = new Float64Array(this.cap)); }
  obj(c) { return this.objs[c] || (this.objs[c] = []); }

  // Keeps value v of storage class tag at row i of column c; a blob is given as where its bytes
  // are in the storage, and its length.
  put(c, i, v, tag, length) {
    this.tags[c][i] = tag;
    if (tag === 3) { // the most of a licence table: its texts
      const a = this.objs[c];
      if (a !== null && a.length === i) a.push(v); else this.fill(c, i)[i] = v;
    } else if (tag === 1) {
      if (typeof v === 'number') { const f = this.nums[c]; (f !== null ? f : this.num(c))[i] = v; } else this.fill(c, i)[i] = v;
    } else if (tag === 2) {
      this.num(c)[i] = v;
    } else if (tag === 4) {
      this.num(c)[i] = v; this.fill(c, i)[i] = length;
    } else if (tag === 5) {
      this.fill(c, i)[i] = v;
    }
  }

  // The column's array of values, filled up to row i (so that it stays a packed array).
  fill(c, i) {
    const a = this.obj(c);
    while (a.length < i) a.push(null);
    return a;
  }

  tag(i, c) { return this.tags[c][i]; }

  value(i, c) {
    switch (this.tags[c][i]) {
      case TAG.NULL: return null;
      case TAG.INTEGER: { const a = this.objs[c]; const v = a !== null && i < a.length ? a[i] : null; return typeof v === 'bigint' ? v : this.nums[c][i]; }
      case TAG.REAL: return this.nums[c][i];
      case TAG.BLOB: { const o = this.objs[c][i]; if (o instanceof Uint8Array) return o; const at = this.nums[c][i]; return this.bytes.subarray(at, at + o); }
      default: return this.objs[c][i];
    }
  }

  // Puts value v of storage class tag at row i of column c in place of what it held; a blob is
  // given as its bytes (kept as they are, not in the storage).
  set(i, c, v, tag) {
    const a = this.objs[c];
    if (a !== null && i < a.length) a[i] = null;
    if (tag === TAG.BLOB) { this.tags[c][i] = tag; this.num(c)[i] = -1; this.fill(c, i)[i] = v; return; }
    this.put(c, i, v, tag);
  }

  // Adds a row of values with their storage classes at the end; returns its index.
  append(values, tags) {
    const i = this.n;
    this.room(i);
    for (let c = 0; c < this.count; c++) this.set(i, c, values[c], tags[c]);
    this.n = i + 1;
    return i;
  }

  // Takes out the rows whose indexes drop(i) is true for; the others keep their order.
  remove(drop) {
    let j = 0;
    for (let i = 0; i < this.n; i++) {
      if (drop(i)) continue;
      if (i !== j) {
        for (let c = 0; c < this.count; c++) {
          this.tags[c][j] = this.tags[c][i];
          if (this.nums[c]) this.nums[c][j] = this.nums[c][i];
          const a = this.objs[c];
          if (a !== null && (i < a.length || j < a.length)) this.fill(c, j)[j] = i < a.length ? a[i] : null;
        }
      }
      j++;
    }
    for (let c = 0; c < this.count; c++) { const a = this.objs[c]; if (a !== null && a.length > j) a.length = j; }
    this.n = j;
  }
}

// Reads like an array of rows (rows[i], length, the array methods that read) from a data set's
// columns; each row is made when asked for.
class RowList {
  constructor(at) { this.at = at; }
  get length() { return this.at.n; }
  *[Symbol.iterator]() { for (let i = 0; i < this.length; i++) yield this.at.get(i); }
  forEach(f) { for (let i = 0; i < this.length; i++) f(this.at.get(i), i, this); }
  map(f) { const out = new Array(this.length); for (let i = 0; i < out.length; i++) out[i] = f(this.at.get(i), i, this); return out; }
  filter(f) { const out = []; for (let i = 0; i < this.length; i++) { const r = this.at.get(i); if (f(r, i, this)) out.push(r); } return out; }
  findIndex(f) { for (let i = 0; i < this.length; i++) if (f(this.at.get(i), i, this)) return i; return -1; }
  find(f) { const i = this.findIndex(f); return i < 0 ? undefined : this.at.get(i); }
  some(f) { return this.findIndex(f) >= 0; }
  every(f) { for (let i = 0; i < this.length; i++) if (!f(this.at.get(i), i, this)) return false; return true; }
  slice(from = 0, to = this.length) { return [...this].slice(from, to); }
}

const ROW_ACCESS = {
  get(list, key, receiver) {
    if (typeof key === 'string') {
      const c = key.charCodeAt(0);
      if (c >= 48 && c <= 57) { const i = Number(key); return Number.isInteger(i) && i < list.length ? list.at.get(i) : undefined; }
    }
    return Reflect.get(list, key, receiver);
  },
  has(list, key) {
    if (typeof key === 'string' && /^(0|[1-9][0-9]*)$/.test(key)) return Number(key) < list.length;
    return Reflect.has(list, key);
  },
};

const rowList = (n, get) => new Proxy(new RowList({ get n() { return n(); }, get }), ROW_ACCESS);

// A data set: { version, kind, tableName, columns, rows, tags } as the console reads it, with
// rows[i] the values of row i and tags[i] their storage classes (both made on demand, the tags
// frozen); value(i, c) and tag(i, c) read one value without making its row.
export class DataSet {
  constructor({ version, kind, tableName, columns, store }) {
    this.version = version; this.kind = kind; this.tableName = tableName; this.columns = columns;
    Object.defineProperty(this, 'store', { value: store });
    const n = () => store.n;
    Object.defineProperty(this, 'rows', { value: rowList(n, (i) => this.row(i)), enumerable: true });
    Object.defineProperty(this, 'tags', { value: rowList(n, (i) => this.rowTags(i)), enumerable: true });
  }
  get length() { return this.store.n; }
  value(i, c) { return this.store.value(i, c); }
  tag(i, c) { return this.store.tags[c][i]; }
  row(i) { const out = new Array(this.store.count); for (let c = 0; c < out.length; c++) out[c] = this.store.value(i, c); return out; }
  rowTags(i) { const out = new Array(this.store.count); for (let c = 0; c < out.length; c++) out[c] = this.store.tags[c][i]; return Object.freeze(out); }

  // Changes in place (the change history applied to a copy, sync.js): one value of row i, a row
  // added at the end (its index returned), the rows drop(i) is true for taken out.
  setValue(i, c, value, tag) { this.store.set(i, c, value, tag); }
  appendRow(values, tags) { return this.store.append(values, tags); }
  removeRows(drop) { this.store.remove(drop); }
  // The same rows as a new data set object: what was made once per data set (the fields' kinds,
  // say) is made again for it.
  renewed() { return new DataSet({ version: this.version, kind: this.kind, tableName: this.tableName, columns: this.columns, store: this.store }); }
}

// The value of row i, column c of a data set: read from its columns, or from a data set given
// as arrays of rows (as tests and stand-ins make them).
export const valueAt = (d, i, c) => (d instanceof DataSet ? d.store.value(i, c) : d.rows[i][c]);
export const tagAt = (d, i, c) => (d instanceof DataSet ? d.store.tags[c][i] : d.tags[i][c]);

// Reads a storage. expect is 'D' (data set) or 'C' (delta).
// Result: a DataSet (above) for a data set (blobs are views of the storage's bytes), or
// { version, kind, tableName, columns, changes: [{op, values, tags, bits, newValues, newTags}] }.
export function readStorage(bytes, expect = 'D') {
  const r = new Reader(bytes);
  for (let i = 0; i < 4; i++) {
    if (r.byte('the magic') !== MAGIC[i]) r.fail('bad magic', 'the first four bytes are not the magic', 0);
  }
  const version = r.byte('the version');
  if (version !== 1 && version !== 2) r.fail('bad version', `unknown version ${version}`, 4);
  r.version = version;
  const kindAt = r.p;
  const kind = r.byte('the kind');
  if (kind !== 0x44 && kind !== 0x43) r.fail('bad tag', `unknown kind 0x${hex(kind)}`, kindAt);
  if (String.fromCharCode(kind) !== expect) {
    r.fail('bad tag', expect === 'C' ? 'expected a delta, found a data set' : 'expected a data set, found a delta', kindAt);
  }
  const tableName = r.text('the table name');
  const count = r.varint('the column count');
  if (count === 0) r.fail('wrong count', 'a column count of 0');
  if (typeof count !== 'number' || count > r.b.length) r.fail('truncated', 'the column count points past the end');
  const columns = [];
  for (let c = 1; c <= count; c++) {
    const nameAt = r.p;
    let name;
    try { name = r.text(`the name of column ${c}`); } catch (e) {
      if (e.kind === 'bad UTF-8') r.fail('bad UTF-8', `the name of column ${c} is not valid UTF-8`, nameAt);
      throw e;
    }
    const type = r.text(`the declared type of column ${c} ${JSON.stringify(name)}`);
    const flagsAt = r.p;
    const flags = r.byte(`the flags of column ${c} ${JSON.stringify(name)}`);
    if (flags & 0xF8) r.fail('bad tag', `unknown flags 0x${hex(flags)} of column ${c} ${JSON.stringify(name)}`, flagsAt);
    columns.push({ name, type, flags });
  }

  const result = { version, kind: String.fromCharCode(kind), tableName, columns };
  r.recordKind = kind === 0x44 ? 'row' : 'change';
  let records = 0;
  if (kind === 0x44) {
    const cols = new ColumnStore(count, r.b);
    r.memo = columns.map(() => ({ table: new Map(), tries: 0, hits: 0 }));
    for (;;) {
      if (r.p >= r.b.length) r.fail('truncated', `the input ends before row ${records + 1}`);
      if (r.b[r.p] === 0xFF) break;
      cols.room(records);
      records++;
      r.record = records;
      for (let c = 0; c < count; c++) {
        r.col = c;
        cols.put(c, records - 1, r.value(), r.tag, r.blobLength);
      }
    }
    cols.n = records;
    result.store = cols;
  } else {
    const changes = [];
    const all = (n) => {
      const values = new Array(count), t = new Array(count).fill(0);
      r.record = n;
      for (let c = 0; c < count; c++) { r.col = c; values[c] = r.value(); t[c] = r.tag; }
      return [values, t];
    };
    const some = (bits, n) => {
      const values = new Array(count).fill(undefined), t = new Array(count).fill(0);
      r.record = n;
      for (let c = 0; c < count; c++) if (bits[c]) { r.col = c; values[c] = r.value(); t[c] = r.tag; }
      return [values, t];
    };
    for (;;) {
      if (r.p >= r.b.length) r.fail('truncated', `the input ends before change ${records + 1}`);
      const at = r.p;
      const op = r.b[r.p];
      if (op === 0xFF) break;
      r.p++;
      records++;
      if (op === 0x49 || op === 0x44) {
        const [values, t] = all(records);
        changes.push({ op: String.fromCharCode(op), values, tags: t });
      } else if (op === 0x55) {
        const [values, t] = all(records);
        const bits = r.columnBits(count, `the changed columns of change ${records}`);
        const [newValues, newTags] = some(bits, records);
        changes.push({ op: 'U', values, tags: t, bits, newValues, newTags });
      } else if (op === 0x69 && version === 2) {
        const bits = r.columnBits(count, `the given columns of change ${records}`);
        if (bits.every(Boolean)) r.fail('bad tag', `an insert-some change giving every column (change ${records})`, at);
        r.v2 = true;
        const [values, t] = some(bits, records);
        changes.push({ op: 'i', bits, values, tags: t });
      } else {
        r.fail('bad tag', `unknown change tag 0x${hex(op)} (change ${records + 1})`, at);
      }
    }
    result.changes = changes;
  }
  r.p++; // the end tag
  const countAt = r.p;
  const stated = r.varint('the record count');
  if (stated !== records) r.fail('wrong count', `the record count says ${stated}, ${records} were read`, countAt);
  if (r.p !== r.b.length) r.fail('trailing bytes', `${r.b.length - r.p} bytes after the record count`);
  if (version === 2 && !r.v2) r.fail('bad version', 'a version-2 storage that uses nothing of version 2', 4);
  if (result.store) return new DataSet(result);
  return result;
}

// One member of a data-set list: Base64 text -> inflated -> storage.
export async function decodeMember(name, text, { expect = 'D', limit = DEFAULT_LIMIT } = {}) {
  try {
    if (typeof text !== 'string') throw new FormatError('bad tag', 'the member is not a text');
    return readStorage(await inflate(decodeBase64(text), limit), expect);
  } catch (e) {
    if (e instanceof FormatError) e.message = `Member ${JSON.stringify(name)}: ${e.message}`;
    throw e;
  }
}

// ---- Binary storage: writing deltas --------------------------------------------------------

class Writer {
  constructor() { this.buf = new Uint8Array(256); this.n = 0; }
  ensure(k) {
    if (this.n + k <= this.buf.length) return;
    const b = new Uint8Array(Math.max(this.buf.length * 2, this.n + k));
    b.set(this.buf.subarray(0, this.n)); this.buf = b;
  }
  byte(c) { this.ensure(1); this.buf[this.n++] = c; }
  raw(bytes) { this.ensure(bytes.length); this.buf.set(bytes, this.n); this.n += bytes.length; }
  varint(v) {
    let x = BigInt(v);
    if (x < 0n) throw new RangeError('negative varint');
    do {
      let c = Number(x & 0x7Fn);
      x >>= 7n;
      if (x > 0n) c |= 0x80;
      this.byte(c);
    } while (x > 0n);
  }
  text(s) { const b = encoder.encode(s); this.varint(b.length); this.raw(b); }
  value(tag, v) {
    switch (tag) {
      case TAG.NULL: this.byte(0); return;
      case TAG.INTEGER: {
        // Exactly the integer given: one beyond 64 bits, or a number that is no exact integer,
        // is refused rather than wrapped or rounded.
        if (typeof v === 'number' ? !Number.isSafeInteger(v) : typeof v !== 'bigint') throw new RangeError(`not an exact integer: ${v}`);
        const n = BigInt(v);
        if (n !== BigInt.asIntN(64, n)) throw new RangeError(`integer beyond 64 bits: ${n}`);
        this.byte(1);
        this.varint(BigInt.asUintN(64, (n << 1n) ^ (n >> 63n)));
        return;
      }
      case TAG.REAL: {
        if (typeof v !== 'number') throw new RangeError(`not a REAL: ${v}`);
        const b = new Uint8Array(8);
        new DataView(b.buffer).setFloat64(0, v, true);
        this.byte(2); this.raw(b); return;
      }
      case TAG.TEXT:
        if (typeof v !== 'string') throw new RangeError(`not a text: ${v}`);
        this.byte(3); this.text(v); return;
      case TAG.BLOB: this.byte(4); this.varint(v.length); this.raw(v); return;
      case TAG.TEXT_BYTES:
        if (!(v instanceof TextBytes)) throw new RangeError(`not text bytes: ${v}`);
        this.byte(5); this.varint(v.bytes.length); this.raw(v.bytes); return;
      default: throw new RangeError(`no value tag ${tag}`);
    }
  }
  bits(flags) {
    const out = new Uint8Array(Math.floor((flags.length + 7) / 8));
    flags.forEach((f, i) => { if (f) out[i >> 3] |= 1 << (i & 7); });
    this.raw(out);
  }
  result() { return this.buf.slice(0, this.n); }
}

// A delta's storage. columns: [{name, type, flags}]; changes:
//   {op:'I', values, tags}                        every column
//   {op:'i', given:[bool], values, tags}          only the given columns (values by column index)
//   {op:'U', values, tags, changed:[bool], newValues, newTags}
//   {op:'D', values, tags}
export function writeDelta(tableName, columns, changes) {
  const given = (ch) => ch.given.every(Boolean);
  let v2 = false;
  for (const ch of changes) {
    if (ch.op === 'i' && !given(ch)) v2 = true;
    for (const t of ch.tags || []) if (t === TAG.TEXT_BYTES) v2 = true;
    for (const t of ch.newTags || []) if (t === TAG.TEXT_BYTES) v2 = true;
  }
  const w = new Writer();
  MAGIC.forEach((c) => w.byte(c));
  w.byte(v2 ? 2 : 1);
  w.byte(0x43);
  w.text(tableName);
  w.varint(columns.length);
  for (const c of columns) { w.text(c.name); w.text(c.type || ''); w.byte(c.flags & 7); }
  for (const ch of changes) {
    if (ch.op === 'i' && given(ch)) {
      w.byte(0x49);
      columns.forEach((_, c) => w.value(ch.tags[c], ch.values[c]));
    } else if (ch.op === 'i') {
      w.byte(0x69); w.bits(ch.given);
      columns.forEach((_, c) => { if (ch.given[c]) w.value(ch.tags[c], ch.values[c]); });
    } else {
      w.byte(ch.op === 'I' ? 0x49 : ch.op === 'U' ? 0x55 : 0x44);
      columns.forEach((_, c) => w.value(ch.tags[c], ch.values[c]));
      if (ch.op === 'U') {
        w.bits(ch.changed);
        columns.forEach((_, c) => { if (ch.changed[c]) w.value(ch.newTags[c], ch.newValues[c]); });
      }
    }
  }
  w.byte(0xFF);
  w.varint(changes.length);
  return w.result();
}

// A change set's transfer form: {name: Base64(zlib(delta))}.
export async function encodeChangeSet(deltas) {
  const out = {};
  for (const [name, d] of Object.entries(deltas)) {
    out[name] = encodeBase64(await deflate(writeDelta(d.tableName, d.columns, d.changes)));
  }
  return out;
}
