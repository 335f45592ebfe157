// The page's state without a browser, against a stand-in for the protocol client: each read
// made once and shared, what a change makes stale, and applying the waiting changes with every
// kind of answer (applied, row errors, no reply, a session that ended).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import './support.mjs';
import { dataSet, licences, companies, products } from './support.mjs';
import { ConsoleState } from '../../console/state.js';
import { ServiceError, KIND } from '../../console/errors.js';
import { editDraft, updateOf } from '../../console/changes.js';
import { fieldsOf } from '../../console/values.js';

// A protocol client whose tables are those given; answer(id, deltas) answers each apply.
function fakeApi(tables, answer = async () => []) {
  const api = {
    reads: [], applies: [],
    async read(name, ...args) {
      api.reads.push([name, ...args]);
      await new Promise((r) => setTimeout(r, 1));
      const t = tables[name];
      if (t instanceof Error) throw t;
      return typeof t === 'function' ? t(...args) : t;
    },
    async applyChecked(id, deltas) { api.applies.push(id); return answer(id, deltas); },
    async history() { api.reads.push(['history']); return dataSet(['Seq INTEGER', 'TableName TEXT', 'OldValues TEXT', 'NewValues TEXT'], [[1, 'Product', null, '{"Name":"x"}']]); },
  };
  return api;
}

const tables = () => ({ GetLicenses: licences(), GetCompanies: companies(), GetProducts: products(),
  GetLicenseStats: (guid) => dataSet(['StatID INTEGER key', 'LicenseGUID TEXT'], [[1, guid]]) });

test('a read is made once, shared by calls at the same time, and made again only when stale', async () => {
  const api = fakeApi({ ...tables(), GetSettings: new ServiceError(KIND.Failed, 'no such table: Settings') });
  const s = new ConsoleState(api);
  const [a, b] = await Promise.all([s.loadTable('License'), s.loadTable('License')]);
  assert.equal(a, b);
  await s.loadLicences();
  await s.loadStats('{A}');
  await s.loadHistory();
  assert.deepEqual(api.reads.map((r) => r[0]), ['GetLicenses', 'GetCompanies', 'GetProducts', 'GetLicenseStats', 'history']);
  assert.equal(s.searchIndex(), s.searchIndex());

  // A failed read is not kept: the next call asks again.
  await assert.rejects(s.loadTable('Settings'), /no such table/);
  await assert.rejects(s.loadTable('Settings'), /no such table/);
  assert.equal(api.reads.filter((r) => r[0] === 'GetSettings').length, 2);

  const index = s.searchIndex();
  s.invalidate(['Company']); // names are searched: the search text is made again
  assert.equal(s.data.companies, undefined);
  assert.ok(s.data.licences && s.data['stats:{A}']);
  assert.equal(s.data.history, undefined);
  await s.loadLicences();
  assert.notEqual(s.searchIndex(), index);
  s.invalidate(['LicenseStat']);
  assert.equal(s.data['stats:{A}'], undefined);
  assert.ok(s.data.licences);
  s.reset();
  assert.deepEqual(s.data, {});
});

// One waiting update of product 1's Name and one of licence {A}'s Seats.
function withChanges(s) {
  const p = products(), l = licences();
  const pd = editDraft(p, 0); pd.text[1] = 'Desk 2';
  const ld = editDraft(l, 0); ld.text[3] = '6';
  s.queue(updateOf('Product', '{"ProductID":1}', p.columns, fieldsOf(p), pd).change);
  s.queue(updateOf('License', '{"LicenseGUID":"{A}"}', l.columns, fieldsOf(l), ld).change);
}

test('applied: the list is emptied and what the changes touched is read again', async () => {
  const api = fakeApi(tables());
  const s = new ConsoleState(api);
  await s.loadLicences();
  withChanges(s);
  const applying = s.apply();
  assert.equal(s.applying, true);
  assert.equal(await s.apply(), null, 'a second Apply while one is in flight sends nothing');
  assert.equal(await applying, null);
  assert.equal(s.applying, false);
  assert.deepEqual(s.pending, []);
  assert.deepEqual(s.outcome, { kind: 'ok', text: 'Applied 2 change(s).' });
  assert.equal(api.applies.length, 1);
  assert.equal(s.data.licences, undefined);
  assert.equal(s.data.products, undefined);
  assert.ok(s.data.companies);
});

test('no reply: the changes wait and the next Apply sends the same id; a new change makes a new change set', async () => {
  let reachable = false;
  const api = fakeApi(tables(), async () => {
    if (!reachable) throw new ServiceError(KIND.Unreachable, 'The service cannot be reached');
    return [];
  });
  const s = new ConsoleState(api);
  withChanges(s);
  assert.equal((await s.apply()).kind, KIND.Unreachable);
  assert.equal(s.pending.length, 2);
  assert.match(s.outcome.text, /press Apply again to retry/);
  await s.apply();
  assert.equal(api.applies[0], api.applies[1]);
  s.drop(1);
  await s.apply();
  assert.notEqual(api.applies[2], api.applies[1], 'another set of changes, another id');
  reachable = true;
  await s.apply();
  assert.equal(api.applies[3], api.applies[2]);
  assert.deepEqual(s.pending, []);
});

test('a session that ended, or a failure of the whole: the changes wait, the next Apply is a new change set', async () => {
  for (const error of [new ServiceError(KIND.SessionExpired, 'Your session has ended'), new ServiceError(KIND.Failed, 'database is locked')]) {
    const api = fakeApi(tables(), async () => { throw error; });
    const s = new ConsoleState(api);
    withChanges(s);
    assert.equal(await s.apply(), error);
    assert.equal(s.pending.length, 2);
    assert.equal(s.outcome.text, error.message);
    await s.apply();
    assert.notEqual(api.applies[0], api.applies[1]);
  }
});

test('row errors: the tables are read again and the change not in them waits with its lines', async () => {
  const t = tables();
  const api = fakeApi(t, async () => {
    t.GetLicenses = licences();
    t.GetLicenses.rows[0][3] = 6; // the licence's change was applied
    return ['EFDDBEngineException UNIQUE constraint failed: Product.Name'];
  });
  const s = new ConsoleState(api);
  await s.loadLicences();
  withChanges(s);
  assert.equal(await s.apply(), null);
  assert.equal(s.pending.length, 1);
  assert.equal(s.pending[0].table, 'Product');
  assert.match(s.pending[0].error, /UNIQUE/);
  assert.match(s.outcome.text, /^1 of 2 change\(s\) applied/);
  assert.ok(s.data.licences.rows[0][3] === 6, 'read again');
});
