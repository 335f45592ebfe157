// The service's REST protocol as docs/protocol.md tells it: login by HTTP Basic, then the
// session named in "Pragma: dssession=..."; the reads, the change history and checked changes.
// The password is used for the one login request and kept nowhere; the session id lives in
// sessionStorage (this tab only, gone with it). Every request asks for the kind of its errors
// (errors.js). Runs in the browser and in node (tests): no page is needed.
import { decodeMember, encodeChangeSet } from './format.js';
import { ServiceError, KIND, ERROR_KIND_HEADER, errorOf, isRowErrors, rowErrorLines } from './errors.js';
import { whoOf } from './accounts.js';
import { syncStateOf } from './sync.js';

export { ServiceError, KIND, errorOf };

const SESSION_KEY = 'quarn.session';
const USER_KEY = 'quarn.user';
const ROLE_KEY = 'quarn.role';

// The context root: the console lives at "/<context>console/".
export function contextRoot(pathname = location.pathname) {
  const at = pathname.toLowerCase().lastIndexOf('/console/');
  return at >= 0 ? pathname.slice(0, at + 1) : '/';
}

function basic(user, password) {
  const bytes = new TextEncoder().encode(`${user}:${password}`);
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return 'Basic ' + btoa(s);
}

function sessionOf(response) {
  const m = /dssession=([^,;\s]+)/i.exec(response.headers.get('Pragma') || '');
  return m ? m[1] : null;
}

// A change-set id: a random UUID (crypto.randomUUID needs a secure context; this does not).
export function newChangeSetId() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export class Api {
  constructor(root = contextRoot(), store = sessionStorage) {
    this.root = root;
    this.store = store;
    this.onExpired = null; // called once when the service says the session is gone
  }

  get session() { return this.store.getItem(SESSION_KEY); }
  get user() { return this.store.getItem(USER_KEY) || ''; }
  // The role the login acts in ("" for a service without accounts: its one user may do all).
  get role() { return this.store.getItem(ROLE_KEY) || ''; }

  async fetch(path, init = {}) {
    const headers = new Headers(init.headers || {});
    headers.set(ERROR_KIND_HEADER, '1');
    let response;
    try {
      response = await fetch(this.root + path, { ...init, headers, cache: 'no-store', credentials: 'omit', redirect: 'error' });
    } catch (e) {
      throw new ServiceError(KIND.Unreachable, 'The service cannot be reached; check that it is running and try again.');
    }
    return response;
  }

  // Logs in with the credentials (used for this one request only) and keeps the session.
  async login(user, password) {
    const response = await this.fetch('rest/DSAdmin/GetPlatformName', { headers: { Authorization: basic(user, password) } });
    if (!response.ok) throw await errorOf(response);
    const session = sessionOf(response);
    if (!session) throw new ServiceError(KIND.Failed, 'The service announced no session');
    this.store.setItem(SESSION_KEY, session);
    this.store.setItem(USER_KEY, user);
    this.store.removeItem(ROLE_KEY);
    // The role, which names the controls offered; a service without accounts answers no role
    // (its one user may do everything), and a failure here only leaves them all offered: the
    // service decides every call.
    try {
      const who = await this.fetch('rest/TAccountMethods/%22WhoAmI%22', {
        method: 'POST', headers: { Pragma: `dssession=${session}`, 'Content-Type': 'application/json' }, body: '{"_parameters":[]}',
      });
      if (who.ok) this.store.setItem(ROLE_KEY, whoOf((await who.json()).result[0]).role);
    } catch { /* as without accounts */ }
    return session;
  }

  // One account operation (TAccountMethods) with its arguments in the body, so that no
  // password travels in an address: resolves to its one result.
  async account(name, ...args) {
    const reply = await this.call(`rest/TAccountMethods/%22${name}%22`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ _parameters: args }),
    });
    return reply.result && reply.result[0];
  }

  async logout() {
    const session = this.session;
    this.store.removeItem(SESSION_KEY);
    this.store.removeItem(ROLE_KEY);
    if (!session) return;
    try {
      await this.fetch('rest/CloseSession/', { headers: { Pragma: `dssession=${session}` } });
    } catch { /* the session ends with the service anyway */ }
  }

  forget() { this.store.removeItem(SESSION_KEY); }

  // One call in the session: resolves to the parsed JSON reply.
  async call(path, init = {}) {
    const session = this.session;
    if (!session) throw new ServiceError(KIND.SessionExpired, 'Please log in.');
    const headers = { ...(init.headers || {}), Pragma: `dssession=${session}` };
    const response = await this.fetch(path, { ...init, headers });
    if (!response.ok) {
      const error = await errorOf(response);
      if (error.kind === KIND.SessionExpired) {
        this.forget();
        if (this.onExpired) this.onExpired(error);
      }
      throw error;
    }
    return response.json();
  }

  method(name, ...args) {
    const segments = args.map((a) => (a === null || a === '' ? 'null' : encodeURIComponent(String(a))));
    return ['rest/TServerMethods1', name, ...segments].join('/');
  }

  // An operation of the webhook endpoints (TEventMethods): its one JSON result.
  async events(name, ...args) {
    const segments = args.map((a) => (a === null || a === '' ? 'null' : encodeURIComponent(String(a))));
    const reply = await this.call(['rest/TEventMethods', name, ...segments].join('/'));
    return reply.result && reply.result[0];
  }

  // A read: the data set of the reply's one member, decoded.
  // Its two parts are measured for the benchmark ("fetch <name>", "decode <name>").
  async read(name, ...args) {
    const start = performance.now();
    const reply = await this.call(this.method(name, ...args));
    const fetched = performance.now();
    const list = reply.result && reply.result[0];
    const member = list && Object.keys(list)[0];
    if (!member) throw new ServiceError(KIND.Format, `${name} returned no data set`);
    try {
      const data = await decodeMember(member, list[member]);
      data.member = member;
      performance.measure(`fetch ${name}`, { start, end: fetched });
      performance.measure(`decode ${name}`, { start: fetched });
      return data;
    } catch (e) {
      throw new ServiceError(KIND.Format, `The reply of ${name} could not be read: ${e.message}`);
    }
  }

  // Applies a change set with ApplyChangesChecked under the given id. A failure of the
  // network is retried with the same id (the service applies it once). Resolves to [] on
  // success or to the row-error lines the service reported (kind RowErrors or Conflict); any
  // other failure is thrown.
  async applyChecked(id, deltas, { retries = 2 } = {}) {
    const body = JSON.stringify(await encodeChangeSet(deltas));
    for (let attempt = 0; ; attempt++) {
      try {
        await this.call(`rest/TServerMethods1/%22ApplyChangesChecked%22/${encodeURIComponent(id)}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body,
        });
        return [];
      } catch (e) {
        if (e.kind === KIND.Unreachable && attempt < retries) continue;
        if (isRowErrors(e)) return rowErrorLines(e.detail);
        throw e;
      }
    }
  }

  // The DEFAULT of each column of a table, {column: its SQL text, or null for none}, from
  // GetTableColumns; null from a service without it (MethodNotFound).
  async columnDefaults(table) {
    try {
      const data = await this.read('GetTableColumns', table);
      const name = data.columns.findIndex((c) => c.name === 'Name'), dflt = data.columns.findIndex((c) => c.name === 'DefaultValue');
      return Object.fromEntries(data.rows.map((r) => [String(r[name]), r[dflt] === null ? null : String(r[dflt])]));
    } catch (e) {
      if (e.kind === KIND.MethodNotFound) return null;
      throw e;
    }
  }

  // Whether copies read earlier can be brought up to date from the history: GetSyncState's
  // row as sync.js reads it (syncStateOf); null from a service without it (MethodNotFound).
  async syncState() {
    try {
      return syncStateOf(await this.read('GetSyncState'));
    } catch (e) {
      if (e.kind === KIND.MethodNotFound) return null;
      throw e;
    }
  }

  // Every history entry from a sequence number on, following the pages of 10000.
  async history(table = '', from = 1) {
    const pages = [];
    for (let first = from; ;) {
      const data = await this.read('GetChangeHistory', first, table || null);
      pages.push(data);
      if (data.rows.length < 10000) break;
      const seq = data.columns.findIndex((c) => c.name === 'Seq');
      first = Number(data.rows[data.rows.length - 1][seq]) + 1;
    }
    if (pages.length === 1) return pages[0];
    const { version, kind, tableName, columns, member } = pages[0];
    return { version, kind, tableName, columns, member,
      rows: pages.flatMap((p) => [...p.rows]), tags: pages.flatMap((p) => [...p.tags]) };
  }
}
