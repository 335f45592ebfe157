// Export and import: the CSV writer's quoting and the reader's fields (quotes, line breaks
// inside fields, CR LF or LF, a byte order mark, damaged files named by line), a view's rows as
// CSV and JSON with every value exact (as quarnctl writes them), and a CSV file as checked
// changes (new rows, updates of the rows its keys name, every refusal naming row and column).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dataSet } from './support.mjs';
import { TAG, TextBytes } from '../../console/format.js';
import { CsvError, field, quoted, readCsv, record } from '../../console/csv.js';
import { IMPORT_LIMITS, csvParts, exportFile, importCsv, importSummary, jsonParts, realText } from '../../console/transfer.js';

const utf8 = (text) => new TextEncoder().encode(text);
const W1252 = new TextBytes(Uint8Array.from([0x4D, 0xFC, 0x6E, 0x63, 0x68, 0x65, 0x6E])); // "München" in Windows-1252

test('a field is quoted when it holds a comma, a quote, CR or LF', () => {
  const cases = [ // text, as a field
    ['plain', 'plain'], ['', ''], ['a,b', '"a,b"'], ['say "hi"', '"say ""hi"""'], ['two\nlines', '"two\nlines"'],
    ['cr\rhere', '"cr\rhere"'], [' blank ', ' blank '], ['"', '""""'],
  ];
  for (const [text, want] of cases) assert.equal(field(text), want, JSON.stringify(text));
  assert.equal(quoted('x'), '"x"');
  assert.equal(record(['a', '"b,c"', '']), 'a,"b,c",\r\n');
});

test('the reader takes quoted fields, line breaks inside them, CR LF or LF and a byte order mark', () => {
  const f = (text, q = false) => ({ text, quoted: q });
  const cases = [ // text, [[line, fields]]
    ['a,b\r\n1,2\r\n', [[1, [f('a'), f('b')]], [2, [f('1'), f('2')]]]],
    ['a,b\n1,2', [[1, [f('a'), f('b')]], [2, [f('1'), f('2')]]]],
    ['\uFEFFa,b\n', [[1, [f('a'), f('b')]]]],
    ['"x,y","say ""hi""",""\r\n', [[1, [f('x,y', true), f('say "hi"', true), f('', true)]]]],
    ['"two\r\nlines",z\r\nnext,1\r\n', [[1, [f('two\r\nlines', true), f('z')]], [3, [f('next'), f('1')]]]],
    ['"a\nb\nc"\nd\n', [[1, [f('a\nb\nc', true)]], [4, [f('d')]]]],
    [',,\n', [[1, [f(''), f(''), f('')]]]],
    ['a\rb\r', [[1, [f('a')]], [2, [f('b')]]]],
    ['a\n\nb\n', [[1, [f('a')]], [2, [f('')]], [3, [f('b')]]]],
    ['', []],
    [' a , b ', [[1, [f(' a '), f(' b ')]]]],
    ['"é",ü\n', [[1, [f('é', true), f('ü')]]]],
  ];
  for (const [text, want] of cases) {
    assert.deepEqual(readCsv(text).map((r) => [r.line, r.fields]), want, JSON.stringify(text));
  }
});

test('a damaged file is refused naming the line', () => {
  const cases = [ // text, line, part of the message
    ['a,b\n"open,1\n2,3\n', 2, /not closed/],
    ['a\n"x"y\n', 2, /after the closing quote/],
    ['a\nab"c\n', 2, /quote inside a field/],
    ['"multi\nline" x\n', 2, /after the closing quote/],
  ];
  for (const [text, line, message] of cases) {
    assert.throws(() => readCsv(text), (e) => e instanceof CsvError && e.line === line && message.test(e.message), JSON.stringify(text));
  }
  assert.throws(() => readCsv('h\n1\n2\n3\n', { maxRecords: 3 }), /more than 3 records/);
  assert.equal(readCsv('h\n1\n2\n', { maxRecords: 3 }).length, 3);
});

test('a REAL is written in its shortest form that reads back bit for bit, as quarnctl writes it', () => {
  const cases = [ // value, text (C++'s to_chars, with .0 where it would read as an integer)
    [0.1, '0.1'], [1e300, '1e+300'], [42, '42.0'], [-0, '-0.0'], [0, '0.0'], [2.5, '2.5'], [100, '100.0'],
    [1e21, '1e+21'], [1e15, '1e+15'], [123456, '123456.0'], [0.001, '0.001'], [0.0001, '1e-04'], [1e-7, '1e-07'],
    [5e-324, '5e-324'], [1.7976931348623157e308, '1.7976931348623157e+308'], [4.35, '4.35'], [-3e-5, '-3e-05'],
    [123456789012345678, '123456789012345680.0'], [1.2345678901234567e20, '123456789012345667584.0'],
    [12345678901234567890, '12345678901234567168.0'], [1.5e20, '1.5e+20'],
    [Infinity, 'inf'], [-Infinity, '-inf'], [NaN, 'nan'],
  ];
  for (const [v, want] of cases) {
    assert.equal(realText(v), want, String(v));
    if (Number.isFinite(v)) assert.ok(Object.is(Number(want), v), `${want} reads back`);
  }
});

// Every kind of value, in the columns of a licence table.
const mixed = () => dataSet(['Id INTEGER key', 'Name TEXT', 'Price REAL', 'Data BLOB', 'Odd,"name"'], [
  [9223372036854775807n, 'Acme, "the" one', 0.1, Uint8Array.from([0, 255, 16]), null],
  [-9223372036854775808n, '', 1e300, null, 'two\r\nlines'],
  [2 ** 53, W1252, -0, Uint8Array.from([]), '1'],
  [7, 'Zürich 東京', 42, null, null],
]);
const mixedWithReal42 = () => { const d = mixed(); d.tags[3] = Object.freeze([TAG.INTEGER, TAG.TEXT, TAG.REAL, TAG.NULL, TAG.NULL]); return d; };

test("a view's rows are written as CSV with every value exact, in the view's order", () => {
  const text = csvParts(mixedWithReal42(), [0, 1, 2, 3]).join('');
  assert.equal(text, [
    'Id,Name,Price,Data,"Odd,""name"""',
    '9223372036854775807,"Acme, ""the"" one",0.1,x\'00ff10\',',
    '-9223372036854775808,"",1e+300,,"two\r\nlines"',
    '9007199254740992,CAST(x\'4dfc6e6368656e\' AS TEXT),-0.0,x\'\',"1"',
    '7,"Zürich 東京",42.0,,',
    ''].join('\r\n'));
  assert.equal(csvParts(mixed(), [3, 0]).join('').split('\r\n').map((l) => l.split(',')[0]).join(' '), 'Id 7 9223372036854775807 ');
  assert.equal(csvParts(mixed(), []).join(''), 'Id,Name,Price,Data,"Odd,""name"""\r\n');
});

test("a view's rows are written as JSON with every value exact", () => {
  assert.equal(jsonParts(mixed(), [0, 2]).join(''), [
    '[',
    '{"Id":9223372036854775807,"Name":"Acme, \\"the\\" one","Price":0.1,"Data":{"$blob":"AP8Q"},"Odd,\\"name\\"":null},',
    '{"Id":9007199254740992,"Name":{"$text":"TfxuY2hlbg=="},"Price":-0.0,"Data":{"$blob":""},"Odd,\\"name\\"":"1"}',
    ']', ''].join('\n'));
  assert.equal(jsonParts(dataSet(['R REAL'], [[Infinity], [null]]), [0, 1]).join(''), '[\n{"R":{"$real":"inf"}},\n{"R":null}\n]\n');
  assert.equal(jsonParts(mixed(), []).join(''), '[]\n');
  const file = exportFile(mixed(), [0], 'json', { view: 'licences', filtered: true, now: new Date(2027, 0, 4) });
  assert.deepEqual([file.name, file.type], ['licences-filtered-2027-01-04.json', 'application/json']);
});

// A licence table as the service has it, with the DEFAULTs GetTableColumns names.
function licenceTable() {
  const data = dataSet(['LicenseGUID TEXT key notnull', 'CompanyID INTEGER notnull', 'LicenseKey TEXT notnull', 'Seats INTEGER notnull',
    'IssuedOn TEXT notnull', 'ExpiresOn TEXT', 'Active INTEGER notnull', 'Notes TEXT', 'Signature BLOB'], [
    ['{A}', 1, 'K-A', 5, '2026-01-01', '2027-01-10', 1, 'Renewal pending', Uint8Array.from([1, 2])],
    ['{B}', 2, 'K-B', 9223372036854775807n, '2026-02-01', null, 0, W1252, null],
  ]);
  const defaults = { Seats: '1', Active: '1', LicenseGUID: null, CompanyID: null, LicenseKey: null, IssuedOn: null };
  const columns = data.columns.map((c) => ({ ...c, default: c.name in defaults ? defaults[c.name] : null }));
  return { table: 'License', data, columns };
}

const imported = (text, t = licenceTable()) => importCsv({ ...t, bytes: typeof text === 'string' ? utf8(text) : text });

test('a CSV of new rows becomes inserts of the fields it gives, checked by their columns', () => {
  const r = imported('\uFEFFLicenseGUID,CompanyID,LicenseKey,IssuedOn,ExpiresOn,Notes,Signature\r\n'
    + '{N1},1,K-1,2027-01-04,2027-01-31,"first, with a comma",x\'00ff\'\r\n'
    + '{N2},2,K-2,2027-01-04,,"",\r\n'
    + '"{N3}","2","K-3","2027-01-04","2028-01-04","two\nlines",CAST(x\'4dfc\' AS TEXT)\r\n');
  assert.equal(r.errors, undefined);
  assert.deepEqual([r.inserts, r.updates, r.unchanged], [3, 0, 0]);
  const [a, b, c] = r.changes;
  assert.equal(a.op, 'i');
  assert.deepEqual(a.given, [true, true, true, false, true, true, false, true, true]); // Seats and Active take their DEFAULT
  assert.deepEqual(a.newValues.slice(0, 3), ['{N1}', 1, 'K-1']);
  assert.equal(a.newValues[7], 'first, with a comma');
  assert.deepEqual([...a.newValues[8]], [0, 255]);
  assert.equal(a.newTags[8], TAG.BLOB);
  assert.deepEqual([b.newTags[5], b.newValues[5], b.newTags[7], b.newValues[7], b.newTags[8]], [TAG.NULL, null, TAG.TEXT, '', TAG.NULL]);
  assert.deepEqual([c.newValues[1], c.newValues[5], c.newValues[7]], [2, '2028-01-04', 'two\nlines']); // quoted numbers are numbers here
  assert.equal(c.newTags[8], TAG.TEXT_BYTES);
  assert.deepEqual([...c.newValues[8].bytes], [0x4D, 0xFC]);
  assert.match(importSummary(r, 'new.csv'), /^new\.csv: 3 new rows put on the list/);
});

test("a row whose key names an existing row is an update of the columns that differ", () => {
  const r = imported('LicenseGUID,Seats,Notes,ExpiresOn\n{A},6,Renewal pending,2027-01-10\n{B},9223372036854775807,CAST(x\'4dfc6e6368656e\' AS TEXT),\n');
  assert.equal(r.errors, undefined);
  assert.deepEqual([r.inserts, r.updates, r.unchanged], [0, 1, 1]);
  assert.equal(r.changes[0].op, 'U');
  assert.equal(r.changes[0].keyText, '{"LicenseGUID":"{A}"}');
  assert.deepEqual(r.changes[0].changed, [false, false, false, true, false, false, false, false, false]);
  assert.equal(r.changes[0].newValues[3], 6);
  assert.deepEqual([...r.changes[0].newValues[8]], [1, 2], 'the columns the file leaves out as read');
  // {C} names no row: a new one, which needs the NOT NULL columns the file leaves out.
  const needs = imported('LicenseGUID,Seats\n{C},1\n');
  assert.deepEqual(needs.errors.map((e) => e.split(':')[0]), ['Row 1 (line 2), CompanyID', 'Row 1 (line 2), LicenseKey', 'Row 1 (line 2), IssuedOn']);
  assert.match(importSummary(r, 'x.csv'), /1 update of existing rows \(named by their key\) put on the list; 1 row is already as the file has it/);
});

test('a row that has a change waiting already is refused, so that a file imported twice is not queued twice', () => {
  const text = 'LicenseGUID,CompanyID,LicenseKey,IssuedOn,Seats\n{N1},1,K-1,2027-01-04,1\n{A},1,K-A,2026-01-01,8\n';
  const first = imported(text);
  assert.deepEqual([first.inserts, first.updates], [1, 1]);
  const again = importCsv({ ...licenceTable(), bytes: utf8(text), pending: first.changes });
  assert.deepEqual(again.errors, [
    'Row 1 (line 2): {"LicenseGUID":"{N1}"} has a change waiting already (under Changes): apply or discard it first.',
    'Row 2 (line 3): {"LicenseGUID":"{A}"} has a change waiting already (under Changes): apply or discard it first.']);
  const other = { ...first.changes[0], table: 'Company' };
  assert.equal(importCsv({ ...licenceTable(), bytes: utf8(text), pending: [other] }).inserts, 1, 'another table\'s changes do not count');
});

test('what the console exports, imported again, changes nothing', () => {
  const t = licenceTable();
  t.data.rows[0][3] = 2 ** 53; // read as a number, checked as a BigInt
  const r = importCsv({ ...t, bytes: utf8(csvParts(t.data, [0, 1]).join('')) });
  assert.deepEqual([r.inserts, r.updates, r.unchanged, r.changes.length], [0, 0, 2, 0]);
  assert.equal(importSummary(r, 'all.csv'), 'all.csv: nothing to change; 2 rows are already as the file has them.');
});

test('a file with a bad row is refused whole, each error naming its row, line and column', () => {
  const cases = [ // file, errors (each a part of the message)
    ['LicenseGUID,Color\n{A},red\n', [/columns? that License does not have: "Color"\. Its columns are LicenseGUID, CompanyID/]],
    ['LicenseGUID,Seats,seats\n{A},1,2\n', [/names the column Seats twice/]],
    ['LicenseGUID,Seats\n{A},1\n{B}\n{A},3,4\n', [/^Row 2 \(line 3\): has 1 field, the header 2/, /^Row 3 \(line 4\): has 3 fields, the header 2/]],
    ['LicenseGUID,Seats,ExpiresOn\n{A},many,2027-02-30\n', [/^Row 1 \(line 2\), Seats: Expected a whole number/, /^Row 1 \(line 2\), ExpiresOn: Expected a date/]],
    ['LicenseGUID,Seats\n{A},99999999999999999999\n', [/Seats: Out of range/]],
    ['LicenseGUID,Active\n{A},yes\n', [/Active: Expected 0 or 1/]],
    ['LicenseGUID,Seats\n{A},\n', [/Row 1 \(line 2\), Seats: This column is NOT NULL/]],
    ['LicenseGUID,Signature\n{A},"00ff"\n', [/Signature: Expected a blob/]],
    ['LicenseGUID,Seats\n{A},1\n"{A}",2\n', [/^Row 2 \(line 3\): names the same LicenseGUID as row 1/]],
    ['LicenseGUID,Notes\n"{A}",ok\n"{B},bad\n', [/^Line 3: a quoted field is not closed/]],
    ['', [/empty/]],
    ['LicenseGUID,Seats\r\n', [/no rows/]],
  ];
  for (const [text, want] of cases) {
    const r = imported(text);
    assert.equal(r.changes, undefined, text);
    assert.equal(r.errors.length, want.length, `${text}: ${r.errors.join(' | ')}`);
    want.forEach((m, n) => assert.match(r.errors[n], m, text));
  }
  // Empty lines are no rows; a good row beside a bad one is not queued either.
  assert.equal(imported('LicenseGUID,Seats\n\n{A},7\n\n').updates, 1);
  assert.equal(imported('LicenseGUID,Seats\n{A},7\n{B},x\n').changes, undefined);
});

test('a file that is too large, has too many rows or is not UTF-8 is refused with a message', () => {
  const big = new Uint8Array(IMPORT_LIMITS.bytes + 1).fill(0x61);
  assert.match(imported(big).errors[0], /at most 10\.0 MB are imported at once/);
  const rows = 'LicenseGUID,Seats\n' + Array.from({ length: IMPORT_LIMITS.rows + 1 }, (_, i) => `{X${i}},1\n`).join('');
  assert.match(imported(rows).errors[0], /more than 10000 rows/);
  assert.match(imported(Uint8Array.from([0x4E, 0x61, 0x6D, 0x65, 0x0A, 0x4D, 0xFC])).errors[0], /not UTF-8/);
});
