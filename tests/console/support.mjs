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
