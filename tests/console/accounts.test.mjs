import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accountRows, canManageAccounts, canWrite, holds, tokenRequest, tokenRoles, whoOf } from '../../console/accounts.js';

test('each role is offered the changes the service lets it make, and a service without accounts all', () => {
  const tables = ['License', 'LicenseStat', 'Company', 'Product', 'Settings'];
  const offered = (role) => tables.filter((t) => canWrite(role, t));
  assert.deepEqual(offered('reader'), []);
  assert.deepEqual(offered('editor'), ['License', 'LicenseStat', 'Company']);
  assert.deepEqual(offered('administrator'), tables);
  assert.deepEqual(offered(''), tables, 'no role named: the one user of an older service');
  assert.deepEqual([canManageAccounts('reader'), canManageAccounts('editor'), canManageAccounts('administrator')], [false, false, true]);
  assert.ok(holds('administrator', 'reader') && !holds('reader', 'editor'));
  assert.equal(canWrite('editor', 'NoSuchTable'), false, 'an unknown table is the administrator\'s');
});

test('the role of a login is the highest WhoAmI names', () => {
  assert.deepEqual(whoOf({ UserName: 'token:x', Account: 'ed', Roles: ['reader'] }), { user: 'token:x', account: 'ed', role: 'reader' });
  assert.equal(whoOf({ Roles: ['reader', 'administrator'] }).role, 'administrator');
  assert.equal(whoOf({ Roles: ['owner'] }).role, '');
  assert.equal(whoOf(null).role, '');
});

test('a new token is checked like the service checks it: name, a role at most the owner\'s, days', () => {
  const cases = [
    [{ name: ' nightly ', role: 'reader', days: '30' }, 'editor', { name: 'nightly', role: 'reader', days: 30 }],
    [{ name: 'x', role: 'administrator', days: 1 }, 'editor', /at most your own \(editor\)/],
    [{ name: 'token', role: 'reader', days: 1 }, 'reader', /token name/],
    [{ name: 'a b', role: 'reader', days: 1 }, 'reader', /token name/],
    [{ name: 'x', role: 'reader', days: '0' }, 'reader', /1 to 3650 days/],
    [{ name: 'x', role: 'reader', days: '2.5' }, 'reader', /1 to 3650 days/],
  ];
  for (const [form, role, want] of cases) {
    const got = tokenRequest(form, role);
    if (want instanceof RegExp) assert.match(got.error, want, JSON.stringify(form));
    else assert.deepEqual(got, want);
  }
  assert.deepEqual(tokenRoles('editor'), ['reader', 'editor']);
});

test('the accounts page lists accounts by name and marks the administrator\'s own', () => {
  const rows = accountRows([{ Name: 'zed', Role: 'reader', Enabled: false }, { Name: 'ada', Role: 'administrator', Enabled: true, LastLogin: 't' }], 'ada');
  assert.deepEqual(rows.map((r) => [r.name, r.enabled, r.self]), [['ada', true, true], ['zed', false, false]]);
});
