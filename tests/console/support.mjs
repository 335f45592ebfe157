// What the console's tests under node share: the browser's globals that node 18 lacks (the
// console's modules use them as the browser has them), a reply of the service, and a
// sessionStorage in memory.
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto) globalThis.crypto = webcrypto; // global from node 19 on

// A reply as fetch gives it; headers as in new Headers(...).
export const reply = (status, body, statusText = '', headers = {}) => new Response(body, { status, statusText, headers });

export function memoryStore(entries = []) {
  const m = new Map(entries);
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
  };
}

// A data set as format.js reads one: columns "Name TYPE [key] [notnull]", rows of values
// whose tags follow from their JavaScript types.
import { TAG, FLAG, TextBytes } from '../../console/format.js';

export function tagOf(v) {
  if (v === null) return TAG.NULL;
  if (typeof v === 'bigint' || (Number.isInteger(v) && !Object.is(v, -0))) return TAG.INTEGER;
  if (typeof v === 'number') return TAG.REAL;
  if (v instanceof Uint8Array) return TAG.BLOB;
  if (v instanceof TextBytes) return TAG.TEXT_BYTES;
  return TAG.TEXT;
}

export function dataSet(columns, rows) {
  return {
    columns: columns.map((c) => {
      const [name, type = '', ...marks] = c.split(' ');
      return { name, type, flags: FLAG.TABLE | (marks.includes('key') ? FLAG.KEY : 0) | (marks.includes('notnull') ? FLAG.NOT_NULL : 0) };
    }),
    rows: rows.map((r) => r.slice()),
    tags: rows.map((r) => Object.freeze(r.map(tagOf))),
  };
}

// The demo's tables, small.
export const companies = () => dataSet(['CompanyID INTEGER key', 'Name TEXT'], [[1, 'Müller GmbH'], [2, 'Acme <b>Ltd</b>']]);
export const products = () => dataSet(['ProductID INTEGER key', 'Name TEXT'], [[1, 'Quarn Desk'], [2, 'Quarn Server']]);
export const licences = () => dataSet(
  ['LicenseGUID TEXT key', 'CompanyID INTEGER', 'ProductID INTEGER', 'Seats INTEGER', 'ExpiresOn TEXT', 'Active INTEGER', 'Notes TEXT'],
  [
    ['{A}', 1, 1, 5, '2027-01-10', 1, 'Renewal pending'],
    ['{B}', 2, 1, 1, '2026-12-01', 1, null],
    ['{C}', 2, 2, 50, '2027-06-30', 0, 'blocked by support'],
    ['{D}', 1, 2, 5, null, 1, 'RENEWAL later'],
    ['{E}', 9, 2, 3, '2027-01-03T10:00:00', 1, new TextBytes(Uint8Array.from([0x4D, 0xFC, 0x6C, 0x6C]))],
  ]);
