// The console's reader of the transfer format against the exact-byte examples of
// docs/wire-format.md, damaged inputs of every kind the service's own reader refuses, and
// the delta writer read back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import {
  readStorage, decodeMember, decodeBase64, encodeBase64, writeDelta, encodeChangeSet, TextBytes, TAG, FormatError,
} from '../../console/format.js';

const hex = (s) => Uint8Array.from(s.trim().split(/\s+/).map((h) => parseInt(h, 16)));
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

// The three examples of docs/wire-format.md, byte for byte.
const EXAMPLE_QTY = hex(`51 44 53 1A 01 44  01 54  01  03 51 74 79 07 49 4E 54 45 47 45 52 01  01 02  00  FF 02`);
const EXAMPLE_CITY = hex(`51 44 53 1A 02 44  00  01  04 43 69 74 79 04 54 45 58 54 01
                          05 07 4D FC 6E 63 68 65 6E  03 02 C3 BC  FF 02`);
const EXAMPLE_DELTA = hex(`51 44 53 1A 02 43  01 54  02  03 51 74 79 07 49 4E 54 45 47 45 52 01
                           04 4E 6F 74 65 04 54 45 58 54 01  69 02  03 02 68 69  FF 01`);

test('the documented examples read as documented', async (t) => {
  await t.test('version 1 data set', () => {
    const d = readStorage(EXAMPLE_QTY, 'D');
    assert.equal(d.version, 1);
    assert.equal(d.tableName, 'T');
    assert.deepEqual(d.columns, [{ name: 'Qty', type: 'INTEGER', flags: 1 }]);
    assert.deepEqual([...d.rows], [[1], [null]]);
    assert.deepEqual([...d.tags[0], ...d.tags[1]], [TAG.INTEGER, TAG.NULL]);
  });
  await t.test('version 2 data set with text bytes', () => {
    const d = readStorage(EXAMPLE_CITY, 'D');
    assert.equal(d.version, 2);
    assert.equal(d.tableName, '');
    assert.ok(d.rows[0][0] instanceof TextBytes);
    assert.deepEqual([...d.rows[0][0].bytes], [0x4D, 0xFC, 0x6E, 0x63, 0x68, 0x65, 0x6E]);
    assert.equal(String(d.rows[0][0]), 'M\\xFCnchen'); // shown unambiguously
    assert.equal(d.rows[1][0], 'ü');
  });
  await t.test('version 2 delta with an insert-some change, and the writer gives the same bytes', () => {
    const d = readStorage(EXAMPLE_DELTA, 'C');
    assert.deepEqual(d.changes[0].bits, [false, true]);
    assert.equal(d.changes[0].values[1], 'hi');
    const written = writeDelta('T', d.columns, [{ op: 'i', given: [false, true], values: [undefined, 'hi'], tags: [0, TAG.TEXT] }]);
    assert.deepEqual(written, EXAMPLE_DELTA);
  });
  await t.test('through Base64 with CR LF line breaks and zlib', async () => {
    const text = b64(deflateSync(EXAMPLE_CITY)).replace(/(.{4})/g, '$1\r\n');
    const d = await decodeMember('Company', text);
    assert.equal(d.rows[1][0], 'ü');
  });
});

test('values keep their storage class exactly', () => {
  const cols = [{ name: 'V', type: '', flags: 1 }];
  const cases = [
    [TAG.INTEGER, 0], [TAG.INTEGER, -1], [TAG.INTEGER, 9007199254740991], [TAG.INTEGER, -9223372036854775808n],
    [TAG.INTEGER, 9223372036854775807n], [TAG.REAL, -0], [TAG.REAL, Infinity], [TAG.REAL, 1.5], [TAG.TEXT, ''],
    [TAG.TEXT, 'Grüße 😀'], [TAG.BLOB, new Uint8Array(0)], [TAG.BLOB, Uint8Array.of(0, 255)], [TAG.NULL, null],
  ];
  for (const [tag, v] of cases) {
    const bytes = writeDelta('T', cols, [{ op: 'D', values: [v], tags: [tag] }]);
    const d = readStorage(bytes, 'C');
    assert.equal(d.changes[0].tags[0], tag, String(v));
    assert.deepEqual(d.changes[0].values[0], v, String(v));
    assert.ok(Object.is(d.changes[0].values[0], v) || typeof v === 'object', `-0 stays -0: ${String(v)}`);
  }
});

// A data set's storage of the given rows ([tag, value] per cell), its value bytes as the delta
// writer writes them.
function dataSetStorage(columns, rows) {
  const head = writeDelta('T', columns, []).length - 2; // without the end tag and the count
  const cellBytes = (tag, v) => writeDelta('T', [columns[0]], [{ op: 'D', values: [v], tags: [tag] }]).slice(writeDelta('T', [columns[0]], []).length - 1, -2);
  const header = [...writeDelta('T', columns, []).slice(0, head)];
  header[4] = 2; header[5] = 0x44; // version 2 (text-bytes), a data set
  const body = rows.flatMap((cells) => cells.flatMap(([tag, v]) => [...cellBytes(tag, v)]));
  return Uint8Array.from([...header, ...body, 0xFF, rows.length]);
}

test('a data set read by column gives back every value exactly, by row and by cell', () => {
  const cols = [{ name: 'V', type: '', flags: 1 }, { name: 'N', type: 'INTEGER', flags: 1 }];
  // One column holding every storage class, in an order that mixes them.
  const values = [
    [TAG.INTEGER, 9223372036854775807n], [TAG.INTEGER, 0], [TAG.REAL, -0], [TAG.BLOB, Uint8Array.of(0, 255)], [TAG.INTEGER, -1],
    [TAG.TEXT, 'Grüße 😀'], [TAG.INTEGER, -9223372036854775808n], [TAG.REAL, 2 ** -1074], [TAG.NULL, null], [TAG.BLOB, new Uint8Array(0)],
    [TAG.TEXT_BYTES, new TextBytes(Uint8Array.of(0x4D, 0xFC))], [TAG.INTEGER, 9007199254740991], [TAG.TEXT, ''], [TAG.REAL, Infinity],
  ];
  const d = readStorage(dataSetStorage(cols, values.map((cell, i) => [cell, [TAG.INTEGER, i * 1000003]])), 'D');
  assert.equal(d.rows.length, values.length);
  assert.equal(d.rows[values.length], undefined);
  assert.equal([...d.rows].length, values.length);
  values.forEach(([tag, v], i) => {
    for (const got of [d.rows[i][0], d.value(i, 0)]) {
      assert.deepEqual(got, v, String(v));
      assert.ok(typeof v === 'object' && v !== null ? got !== null && got.constructor === v.constructor : Object.is(got, v), `exactly ${String(v)}`);
    }
    assert.deepEqual([...d.tags[i]], [tag, TAG.INTEGER]);
    assert.equal(d.tag(i, 0), tag);
    assert.equal(d.rows[i][1], i * 1000003);
  });
  assert.ok(Object.isFrozen(d.tags[0]));
  assert.equal(d.rows.findIndex((r) => r[0] === ''), 12);
  assert.deepEqual(d.rows.map((r) => r[1]).slice(0, 2), [0, 1000003]);
});

test('an update round-trips with its changed columns', () => {
  const cols = [{ name: 'ID', type: 'INTEGER', flags: 3 }, { name: 'Price', type: 'REAL', flags: 5 }];
  const bytes = writeDelta('Product', cols, [
    { op: 'U', values: [1, 1299], tags: [1, 2], changed: [false, true], newValues: [undefined, 1499], newTags: [0, 2] },
  ]);
  const d = readStorage(bytes, 'C');
  assert.equal(d.version, 1);
  assert.deepEqual(d.changes[0].bits, [false, true]);
  assert.equal(d.changes[0].newValues[1], 1499);
  assert.equal(d.changes[0].newTags[1], TAG.REAL);
});

// Each damaged input names the kind the format's error table gives it.
const damaged = [
  ['input ends inside a record', EXAMPLE_QTY.slice(0, 20), 'truncated'],
  ['input ends before the end tag', EXAMPLE_QTY.slice(0, 25), 'truncated'],
  ['text length past the end', hex('51 44 53 1A 01 44 09 54'), 'truncated'],
  ['wrong magic', hex('51 44 53 1B 01 44 01 54 01 01 41 00 00 FF 00'), 'bad magic'],
  ['version 3', hex('51 44 53 1A 03 44 01 54 01 01 41 00 00 FF 00'), 'bad version'],
  ['version 2 using nothing of it', hex('51 44 53 1A 02 44 01 54 01 01 41 00 00 FF 00'), 'bad version'],
  ['unknown kind', hex('51 44 53 1A 01 45 01 54 01 01 41 00 00 FF 00'), 'bad tag'],
  ['a delta where a data set belongs', EXAMPLE_DELTA, 'bad tag'],
  ['unknown value tag', hex('51 44 53 1A 01 44 01 54 01 01 41 00 00 07 FF 01'), 'bad tag'],
  ['text bytes in version 1', hex('51 44 53 1A 01 44 01 54 01 01 41 00 00 05 01 FC FF 01'), 'bad tag'],
  ['text bytes holding UTF-8', hex('51 44 53 1A 02 44 01 54 01 01 41 00 00 05 01 41 FF 01'), 'bad tag'],
  ['unknown column flags', hex('51 44 53 1A 01 44 01 54 01 01 41 00 09 FF 00'), 'bad tag'],
  ['varint not in shortest form', hex('51 44 53 1A 01 44 01 54 01 01 41 00 00 01 80 00 FF 01'), 'bad varint'],
  ['varint longer than 64 bits', hex('51 44 53 1A 01 44 01 54 01 01 41 00 00 01 FF FF FF FF FF FF FF FF FF 02 FF 01'), 'bad varint'],
  ['column count 0', hex('51 44 53 1A 01 44 01 54 00 FF 00'), 'wrong count'],
  ['record count differs', hex('51 44 53 1A 01 44 01 54 01 01 41 00 00 00 FF 02'), 'wrong count'],
  ['bad UTF-8 in a column name', hex('51 44 53 1A 01 44 01 54 01 01 C0 00 00 FF 00'), 'bad UTF-8'],
  ['surrogate in a text', hex('51 44 53 1A 01 44 01 54 01 01 41 00 00 03 03 ED A0 80 FF 01'), 'bad UTF-8'],
  ['trailing bytes', hex('51 44 53 1A 01 44 01 54 01 01 41 00 00 FF 00 00'), 'trailing bytes'],
];

test('damaged storages are refused with their kind', () => {
  for (const [name, bytes, kind] of damaged) {
    assert.throws(() => readStorage(bytes, 'D'), (e) => e instanceof FormatError && e.kind === kind, name);
  }
});

test('damaged transfer texts are refused with their kind', async () => {
  const good = b64(deflateSync(EXAMPLE_QTY));
  const cases = [
    ['a character outside the alphabet', good.slice(0, 4) + '*' + good.slice(5), 'bad Base64'],
    ['misplaced padding', 'QQ==QUFB', 'bad Base64'],
    ['not whole groups', good.slice(0, good.length - 1), 'truncated'],
    ['zlib stream ends early', b64(deflateSync(EXAMPLE_QTY).subarray(0, 12)), 'truncated'],
    ['damaged zlib stream', b64(Uint8Array.of(0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF)), 'bad compression'],
    ['bytes after the zlib stream', b64(Buffer.concat([deflateSync(EXAMPLE_QTY), Buffer.from([1, 2])])), 'trailing bytes'],
  ];
  for (const [name, text, kind] of cases) {
    await assert.rejects(decodeMember('X', text), (e) => e.kind === kind && e.message.includes('"X"'), name);
  }
  await assert.rejects(decodeMember('X', good, { limit: 10 }), (e) => e.kind === 'too large');
});

test('a change set encodes to members the reader takes back', async () => {
  const cols = [{ name: 'Name', type: 'TEXT', flags: 1 }];
  const set = await encodeChangeSet({ Company: { tableName: 'Company', columns: cols, changes: [{ op: 'I', values: ['ACME'], tags: [TAG.TEXT] }] } });
  assert.deepEqual(Object.keys(set), ['Company']);
  const d = await decodeMember('Company', set.Company, { expect: 'C' });
  assert.equal(d.changes[0].values[0], 'ACME');
  assert.deepEqual(decodeBase64(encodeBase64(Uint8Array.of(1, 2, 3, 4))), Uint8Array.of(1, 2, 3, 4));
});
