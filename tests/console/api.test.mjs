// The console's protocol client without a service: the message for every kind of failure
// the service (or the network) gives, and a change set retried after a network failure
// keeping its id.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reply, memoryStore } from './support.mjs';
import { Api, errorOf, contextRoot, newChangeSetId } from '../../console/api.js';

test('every failure becomes a message of its kind', async () => {
  const cases = [
    [reply(403, '{"SessionExpired":"The session has expired or does not exist"}', 'Session has expired'), 'expired', /session has ended/],
    [reply(403, ''), 'login', /User name or password is wrong/],
    [reply(401, ''), 'login', /asks for a login/],
    [reply(404, '{"error":"Cache item \\"0/0/3\\" not found"}'), 'service', /Cache item/],
    [reply(408, '<html><body><h1>408 Request Timeout</h1></body></html>'), 'http', /timed out.*408 Request Timeout/],
    [reply(413, '<html><body><h1>413 Payload Too Large</h1></body></html>'), 'http', /too large/],
    [reply(500, '{"error":"no such table: License"}'), 'service', /^no such table: License$/],
    [reply(500, 'Maximum number of concurrent connections exceeded. Please try again later.'), 'busy', /busy/],
    [reply(502, ''), 'http', /answered 502/],
  ];
  for (const [response, kind, text] of cases) {
    const e = await errorOf(response);
    assert.equal(e.kind, kind, `${response.status}: ${e.message}`);
    assert.match(e.message, text);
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

test('a change set is sent again with the same id after a network failure; row errors come back as lines', async (t) => {
  const seen = [];
  let failures = 1;
  t.mock.method(globalThis, 'fetch', async (url, init) => {
    seen.push({ url, pragma: init.headers.get('Pragma'), cache: init.cache });
    if (failures-- > 0) throw new TypeError('Failed to fetch');
    return reply(500, JSON.stringify({ error: 'EFDException Conflict in table "Product", key {"ProductID":1}: x\r\nEFDDBEngineException UNIQUE constraint failed: Product.Name\r\n' }));
  });
  const api = new Api('/ds_manager/', store());
  const cols = [{ name: 'ProductID', type: 'INTEGER', flags: 3 }];
  const lines = await api.applyChecked('id-1', { Products: { tableName: 'Product', columns: cols, changes: [] } });
  assert.equal(seen.length, 2);
  assert.equal(seen[0].url, seen[1].url);
  assert.equal(seen[0].url, '/ds_manager/rest/TServerMethods1/%22ApplyChangesChecked%22/id-1');
  assert.equal(seen[0].pragma, 'dssession=42');
  assert.equal(seen[0].cache, 'no-store');
  assert.equal(lines.length, 2);
  assert.match(lines[0], /^EFDException Conflict/);
});

test('the login keeps the session and not the password; an expired session is forgotten', async (t) => {
  const s = store();
  s.removeItem('quarn.session');
  let auth = null;
  t.mock.method(globalThis, 'fetch', async (url, init) => {
    auth = init.headers.get('Authorization');
    if (auth) return new Response('{"result":["Linux"]}', { status: 200, headers: { Pragma: 'dssession=777,dssessionexpires=1200000' } });
    return reply(403, '{"SessionExpired":"x"}', 'Session has expired');
  });
  const api = new Api('/ds_manager/', s);
  await api.login('admin', 'Pa55:wörd');
  assert.equal(Buffer.from(auth.slice(6), 'base64').toString('utf8'), 'admin:Pa55:wörd');
  assert.equal(api.session, '777');
  let told = null;
  api.onExpired = (e) => { told = e; };
  await assert.rejects(api.read('GetSettings'), (e) => e.kind === 'expired');
  assert.equal(told.kind, 'expired');
  assert.equal(api.session, null);
});
