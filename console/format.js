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
    this.memo = null; // a data set's texts per column (columnText)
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
      for (let i = start; i < end; i++) if (b[i] >= 0x80) { ascii = false; break; }
      if (ascii) { this.p = end; return String.fromCharCode.apply(null, b.subarray(start, end)); }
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
      case 4: v = this.bytes(this.length('the blob')); break;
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

function hex(n) { return n.toString(16).toUpperCase().padStart(2, '0'); }

// Reads a storage. expect is 'D' (data set) or 'C' (delta).
// Result: { version, kind, tableName, columns: [{name, type, flags}], rows, tags } for a data set
// (rows[i] the values of row i, tags[i] their tags, frozen and shared between rows; blobs are
// views of the storage's bytes), or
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
    const rows = [], tags = [];
    const scratch = new Array(count).fill(0), shared = new Map();
    r.memo = columns.map(() => ({ table: new Map(), tries: 0, hits: 0 }));
    for (;;) {
      if (r.p >= r.b.length) r.fail('truncated', `the input ends before row ${records + 1}`);
      if (r.b[r.p] === 0xFF) break;
      records++;
      r.record = records;
      const row = new Array(count);
      let pattern = 0;
      for (let c = 0; c < count; c++) {
        r.col = c;
        row[c] = r.value();
        scratch[c] = r.tag;
        pattern = pattern * 8 + r.tag;
      }
      // Rows of the same storage classes share one frozen array of tags: a large data set's
      // reading is mostly the garbage collector moving what it keeps, so it keeps less.
      let t = count <= 17 ? shared.get(pattern) : undefined;
      if (t === undefined) {
        t = Object.freeze(scratch.slice());
        if (count <= 17 && shared.size < 4096) shared.set(pattern, t);
      }
      rows.push(row); tags.push(t);
    }
    result.rows = rows; result.tags = tags;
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
