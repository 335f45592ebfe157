// Keyboard use without a browser: where Tab goes inside a dialog, when a new view takes the
// focus, and the document's title of each view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { cycledFocus, documentTitle, sameView } from '../../console/access.js';
import { parseRoute } from '../../console/routes.js';

test('Tab and Shift+Tab wrap around the controls of a dialog and never leave it', () => {
  const cases = [
    // count, index of the focused control (-1: none of them), back, where the focus goes
    [3, 2, false, 0],     // from the last to the first
    [3, 0, true, 2],      // from the first back to the last
    [3, 0, false, null],  // within them the browser steps
    [3, 1, true, null],
    [3, -1, false, 0],    // focus outside the controls (the dialog itself) comes back in
    [3, -1, true, 2],
    [1, 0, false, 0],     // a single button keeps the focus
    [1, 0, true, 0],
    [0, -1, false, null], // nothing to focus
  ];
  for (const [count, index, back, want] of cases) assert.equal(cycledFocus(count, index, back), want, `${count} ${index} ${back}`);
});

test('the focus moves to a new view, not to the same view with another query', () => {
  const r = (hash) => parseRoute(hash);
  assert.equal(sameView(null, r('#/licences')), false);
  assert.equal(sameView(r('#/licences'), r('#/licences?search=acme')), true);
  assert.equal(sameView(r('#/licences'), r('#/companies')), false);
  assert.equal(sameView(r('#/licence/{A}'), r('#/licence/{B}')), false);
  assert.equal(sameView(r('#/licence/{A}'), r('#/licence/{A}')), true);
});

test('the document title names the view by its heading, else by the view', () => {
  assert.equal(documentTitle('Licences', 'licences'), 'Licences – Quarnhub console');
  assert.equal(documentTitle('  Licence \n {A}  ', 'licence'), 'Licence {A} – Quarnhub console');
  assert.equal(documentTitle(null, 'history'), 'Change history – Quarnhub console');
  assert.equal(documentTitle('', 'nothing-known'), 'Quarnhub console');
});

test('index.html preloads every module app.js loads, and only those (no waterfall of imports)', () => {
  const folder = new URL('../../console/', import.meta.url);
  const read = (name) => readFileSync(new URL(name, folder), 'utf8');
  const loaded = new Set();
  const todo = ['app.js'];
  while (todo.length) {
    const name = todo.pop();
    for (const [, imported] of read(name).matchAll(/^\s*import\b[^;]*?from\s+'\.\/([\w.-]+)'/gms)) {
      if (!loaded.has(imported)) { loaded.add(imported); todo.push(imported); }
    }
  }
  const preloaded = [...read('index.html').matchAll(/<link rel="modulepreload" href="([\w.-]+)">/g)].map((m) => m[1]);
  assert.deepEqual([...preloaded].sort(), [...loaded].sort(),
    'console/index.html needs one <link rel="modulepreload" href="..."> per module app.js imports, directly or not');
});
