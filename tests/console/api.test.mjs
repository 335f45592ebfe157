// The console's protocol client without a service: the kind and the message of every failure
// the service (or the network) gives, told by the service's error-kind header and, from a
// service that sends none, by status and text; the header asked for on every request; a change
// set retried after a network failure keeping its id.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reply, memoryStore } from './support.mjs';
import { Api, KIND, errorOf, contextRoot, newChangeSetId } from '../../console/api.js';

const ROW_ERRORS = 'EFDDBEngineException UNIQUE constraint failed: Product.Name\r\n';
const CONFLICT = 'EFDException Conflict in table "Product", key {"ProductID":1}: x\r\nEFDDBEngineException UNIQUE constraint failed: Product.Name\r\n';
const json = (error) => JSON.stringify({ error });
const kind = (name) => ({ 'Quarn-Error-Kind': name });

test('every failure becomes a message of its kind', async () => {
  // [status, body, status text, headers, kind, message]
  const cases = [
    // A service that names the kinds.
    [403, '{"SessionExpired":"The session has expired or does not exist"}', 'Session has expired', kind('SessionExpired'), KIND.SessionExpired, /session has ended/],
    [403, json('Wrong user name or password'), '', kind('LoginRefused'), KIND.LoginRefused, /^User name or password is wrong$/],
    [401, json('Login required'), '', kind('LoginRequired'), KIND.LoginRequired, /asks for a login/],
    [404, json('Cache item "0/0/3" not found'), '', kind('NotFound'), KIND.NotFound, /^Cache item "0\/0\/3" not found$/],
    [500, json('Server method "TServerMethods1.GetNothing" not found'), '', kind('MethodNotFound'), KIND.MethodNotFound, /GetNothing" not found/],
    [500, json(ROW_ERRORS), '', kind('RowErrors'), KIND.RowErrors, /UNIQUE/],
    [500, json(CONFLICT), '', kind('Conflict'), KIND.Conflict, /Conflict in table/],
    [429, json('Too many failed logins from this address: try again later'), '', kind('Failed'), KIND.Failed, /^Too many failed logins/],
    [500, json('no such table: License'), '', kind('SomethingNewer'), KIND.Failed, /^no such table: License$/],
    // The header is believed over the text: a failure of the whole whose message looks like
    // row errors, and a session the service says is gone under a 403 that looks like a login.
    [500, json(ROW_ERRORS), '', kind('Failed'), KIND.Failed, /UNIQUE/],
    [403, json('x'), '', kind('SessionExpired'), KIND.SessionExpired, /session has ended/],
    // A service older than the kinds, and the HTTP server's own pages: by status and text.
    [403, '{"SessionExpired":"The session has expired or does not exist"}', 'Session has expired', {}, KIND.SessionExpired, /session has ended/],
    [403, '', 'Session has expired', {}, KIND.SessionExpired, /session has ended/],
    [403, '', '', {}, KIND.LoginRefused, /User name or password is wrong/],
    [401, '', '', {}, KIND.LoginRequired, /asks for a login/],
    [404, json('Cache item "0/0/3" not found'), '', {}, KIND.NotFound, /Cache item/],
    [500, json('Server method "TServerMethods1.GetNothing" not found'), '', {}, KIND.MethodNotFound, /GetNothing/],
    [500, json(ROW_ERRORS), '', {}, KIND.RowErrors, /UNIQUE/],
    [500, json(CONFLICT), '', {}, KIND.Conflict, /Conflict in table/],
    [500, json('EFDException no CR LF at the end'), '', {}, KIND.Failed, /no CR LF/],
    [500, json('no such table: License'), '', {}, KIND.Failed, /^no such table: License$/],
    [408, '<html><body><h1>408 Request Timeout</h1></body></html>', '', {}, KIND.Failed, /timed out.*408 Request Timeout/],
    [413, '<html><body><h1>413 Payload Too Large</h1></body></html>', '', {}, KIND.Failed, /too large/],
    [400, '<html><body><script>alert(1)</script></body></html>', '', {}, KIND.BadRequest, /malformed \(alert\(1\)\)$/],
    [500, 'Maximum number of concurrent connections exceeded. Please try again later.', '', {}, KIND.Busy, /busy/],
    [502, '', '', {}, KIND.Failed, /answered 502/],
    [500, '"just a string"', '', {}, KIND.Failed, /answered 500 \("just a string"\)/],
  ];
  for (const [status, body, statusText, headers, want, text] of cases) {
    const e = await errorOf(reply(status, body, statusText, headers));
    assert.equal(e.kind, want, `${status} ${body}: ${e.message}`);
    assert.match(e.message, text, `${status} ${body}`);
    assert.equal(e.status, status);
  }
});

test('the context root is the path before console/', () => {
  assert.equal(contextRoot('/ds_manager/console/'), '/ds_manager/');
  assert.equal(contextRoot('/DS_MANAGER/Console/index.html'), '/DS_MANAGER/');
  assert.equal(contextRoot('/console/'), '/');
  assert.match(newChangeSetId(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.notEqual(newChangeSetId(), newChangeSetId());
});

const store = () => memoryStore([['quarn.session', '42']]);
const cols = [{ name: 'ProductID', type: 'INTEGER', flags: 3 }];
const productDelta = { Products: { tableName: 'Product', columns: cols, changes: [] } };

test('a change set is sent again with the same id after a network failure; row errors come back as lines', async (t) => {
  const seen = [];
  let failures = 1;
  t.mock.method(globalThis, 'fetch', async (url, init) => {
    seen.push({ url, pragma: init.headers.get('Pragma'), kinds: init.headers.get('Quarn-Error-Kind'), cache: init.cache });
    if (failures-- > 0) throw new TypeError('Failed to fetch');
    return reply(500, json(CONFLICT), '', kind('Conflict'));
  });
  const api = new Api('/ds_manager/', store());
  const lines = await api.applyChecked('id-1', productDelta);
  assert.equal(seen.length, 2);
  assert.equal(seen[0].url, seen[1].url);
  assert.equal(seen[0].url, '/ds_manager/rest/TServerMethods1/%22ApplyChangesChecked%22/id-1');
  assert.equal(seen[0].pragma, 'dssession=42');
  assert.equal(seen[0].kinds, '1');
  assert.equal(seen[0].cache, 'no-store');
  assert.equal(lines.length, 2);
  assert.match(lines[0], /^EFDException Conflict/);
});

test('only row errors come back as lines: any other failure of a change set is thrown', async (t) => {
  const answers = [
    [reply(500, json(ROW_ERRORS), '', kind('RowErrors')), 1],
    [reply(500, json(ROW_ERRORS)), 1], // a service older than the kinds
    [reply(500, json(ROW_ERRORS), '', kind('Failed')), KIND.Failed],
    [reply(500, json('database is locked')), KIND.Failed],
    [reply(400, json('Bad change-set id'), '', kind('BadRequest')), KIND.BadRequest],
  ];
  for (const [answer, want] of answers) {
    t.mock.method(globalThis, 'fetch', async () => answer);
    const api = new Api('/ds_manager/', store());
    if (typeof want === 'number') assert.equal((await api.applyChecked('id', productDelta)).length, want);
    else await assert.rejects(api.applyChecked('id', productDelta), (e) => e.kind === want);
    t.mock.restoreAll();
  }
  // No reply at all: retried, then thrown as unreachable.
  let calls = 0;
  t.mock.method(globalThis, 'fetch', async () => { calls++; throw new TypeError('Failed to fetch'); });
  await assert.rejects(new Api('/ds_manager/', store()).applyChecked('id', productDelta, { retries: 2 }),
    (e) => e.kind === KIND.Unreachable && /cannot be reached/.test(e.message));
  assert.equal(calls, 3);
});

test('the login keeps the session and not the password; an expired session is forgotten', async (t) => {
  const s = store();
  s.removeItem('quarn.session');
  const asked = [];
  t.mock.method(globalThis, 'fetch', async (url, init) => {
    const auth = init.headers.get('Authorization');
    if (String(url).endsWith('TAccountMethods/%22WhoAmI%22')) {
      assert.equal(init.headers.get('Pragma'), 'dssession=777', 'asked in the new session');
      return new Response('{"result":[{"UserName":"admin","Account":"admin","Roles":["editor"]}]}', { status: 200 });
    }
    asked.push({ auth, kinds: init.headers.get('Quarn-Error-Kind') });
    if (auth) return new Response('{"result":["Linux"]}', { status: 200, headers: { Pragma: 'dssession=777,dssessionexpires=1200000' } });
    return reply(403, '{"SessionExpired":"x"}', 'Session has expired', kind('SessionExpired'));
  });
  const api = new Api('/ds_manager/', s);
  await api.login('admin', 'Pa55:wörd');
  assert.equal(Buffer.from(asked[0].auth.slice(6), 'base64').toString('utf8'), 'admin:Pa55:wörd');
  assert.equal(api.session, '777');
  assert.equal(api.user, 'admin');
  assert.equal(api.role, 'editor', 'the role comes from WhoAmI');
  let told = null;
  api.onExpired = (e) => { told = e; };
  await assert.rejects(api.read('GetSettings'), (e) => e.kind === KIND.SessionExpired);
  assert.equal(told.kind, KIND.SessionExpired);
  assert.equal(api.session, null);
  assert.deepEqual(asked.map((a) => a.kinds), ['1', '1']);
  assert.ok(!asked[1].auth, 'the password is sent with the login only');
  await assert.rejects(api.read('GetSettings'), (e) => e.kind === KIND.SessionExpired && e.message === 'Please log in.');
  assert.equal(asked.length, 2, 'nothing is sent without a session');
});
