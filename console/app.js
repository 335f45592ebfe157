// The console page: its state, the routes (#/view/...), loading data and applying changes.
import { Api, ServiceError, newChangeSetId } from './api.js';
import { TAG, FLAG } from './format.js';
import * as V from './views.js';

const api = new Api();
const app = document.getElementById('app');

// Writable tables: the read that returns them and their member name in a change set.
const TABLES = {
  License: { read: 'GetLicenses', delta: 'License', title: 'Licences', data: 'licences' },
  Company: { read: 'GetCompanies', delta: 'Company', title: 'Companies', data: 'companies' },
  Product: { read: 'GetProducts', delta: 'Products', title: 'Products', data: 'products' },
  Settings: { read: 'GetSettings', delta: 'Settings', title: 'Settings', data: 'settings' },
  LicenseStat: { read: null, delta: 'LicenseStat', title: 'Usage records', data: null },
};

const state = {
  data: {},            // licences, companies, products, settings, view, history; stats by GUID
  loading: {},         // name -> promise
  list: { search: '', company: '', product: '', blocked: '', expiry: '', days: 30, sort: null },
  historyFilters: { table: '', user: '', from: '', to: '', key: '' },
  pending: [],         // changes waiting to be applied
  submission: null,    // {id, changes}: the change set in flight, kept for a retry with its id
  outcome: null,
  drafts: {},          // route key -> draft of an edit form
  login: { shown: false, text: '', busy: false },
  searchIndex: null,   // lower-cased texts of each licence row
};

// ---- Messages and errors ------------------------------------------------------------------

function say(text, kind = 'info') {
  const box = document.getElementById('message');
  if (box) box.replaceChildren(...(text ? [V.message({ kind, text })] : []));
}

function fail(error) {
  if (error instanceof ServiceError && error.kind === 'expired') return; // the login layer shows it
  console.warn(error);
  say(error.message || String(error), 'error');
}

// ---- Login layer --------------------------------------------------------------------------

function showLogin(text = '') {
  state.login = { shown: true, text, busy: false };
  drawLogin();
}

function drawLogin() {
  let layer = document.querySelector('.login-layer');
  if (!state.login.shown) { if (layer) layer.remove(); return; }
  const next = V.loginView({ ...state.login, user: api.user }, { login: onLogin });
  if (layer) layer.replaceWith(next); else document.body.append(next);
  const focus = next.querySelector(api.user ? '#login-password' : '#login-user');
  if (focus) focus.focus();
}

async function onLogin(event) {
  event.preventDefault();
  const form = event.target;
  const user = form.elements.user.value, password = form.elements.password.value;
  state.login = { ...state.login, busy: true };
  performance.mark('login-start');
  try {
    await api.login(user, password);
    state.login = { shown: false, text: '', busy: false };
    drawLogin();
    if (!document.querySelector('.shell')) start(); else route();
  } catch (e) {
    state.login = { shown: true, busy: false, text: e.message };
    drawLogin();
  }
}

api.onExpired = (error) => showLogin(error.message);

async function logout() {
  await api.logout();
  state.data = {};
  state.loading = {};
  state.pending = [];
  state.drafts = {};
  state.searchIndex = null;
  app.replaceChildren();
  showLogin('You have logged out.');
}

// ---- Data -----------------------------------------------------------------------------------

function load(name, read, ...args) {
  if (state.data[name]) return Promise.resolve(state.data[name]);
  if (!state.loading[name]) {
    state.loading[name] = api.read(read, ...args).then((d) => {
      state.data[name] = d;
      if (name === 'licences') state.searchIndex = null;
      return d;
    }).finally(() => { delete state.loading[name]; });
  }
  return state.loading[name];
}

function loadStats(guid) { return load(`stats:${guid}`, 'GetLicenseStats', guid); }

function invalidate(tables) {
  for (const t of tables) {
    const d = TABLES[t] && TABLES[t].data;
    if (d) delete state.data[d];
    if (t === 'License' || t === 'Company' || t === 'Product') state.searchIndex = null; // names are searched too
    if (t === 'LicenseStat') for (const k of Object.keys(state.data)) if (k.startsWith('stats:')) delete state.data[k];
  }
  delete state.data.view;
  delete state.data.history;
}

const colIndex = (data, name) => data.columns.findIndex((c) => c.name === name);

function keyOf(data, i) {
  const key = {};
  data.columns.forEach((c, k) => { if (c.flags & FLAG.KEY) key[c.name] = data.rows[i][k]; });
  return key;
}

// JSON of a key as the history writes it (integers beyond the safe range as numbers too).
function keyJson(key) {
  return '{' + Object.entries(key).map(([k, v]) => `${JSON.stringify(k)}:${typeof v === 'bigint' ? v.toString() : JSON.stringify(v)}`).join(',') + '}';
}

function findByKey(data, keyText) {
  let key;
  try { key = JSON.parse(keyText); } catch { return -1; }
  const cols = Object.keys(key).map((n) => [colIndex(data, n), key[n]]);
  if (cols.some(([c]) => c < 0)) return -1;
  return data.rows.findIndex((r) => cols.every(([c, v]) => String(r[c]) === String(v)));
}

// ---- Licences list --------------------------------------------------------------------------

// The search text of the licences, made once per read: each row's text values and its
// company's and product's names, lower-cased, all rows in one string (a row's values apart by
// U+0001, rows by U+0002); starts[i] is where row i begins. A search is then one indexOf run
// over that string, with no text made per row.
function searchIndex() {
  if (state.searchIndex) return state.searchIndex;
  const d = state.data.licences;
  const names = (list) => {
    const m = new Map();
    if (list) { const n = colIndex(list, 'Name'); for (const r of list.rows) m.set(String(r[0]), String(r[n])); }
    return m;
  };
  const cn = names(state.data.companies), pn = names(state.data.products);
  const ci = colIndex(d, 'CompanyID'), pi = colIndex(d, 'ProductID');
  const count = d.columns.length, n = d.rows.length;
  const parts = new Array(n);
  const starts = new Int32Array(n + 1);
  let at = 0;
  for (let i = 0; i < n; i++) {
    const r = d.rows[i], tags = d.tags[i];
    let s = '';
    for (let k = 0; k < count; k++) {
      const t = tags[k];
      if (t === TAG.TEXT || t === TAG.TEXT_BYTES) s += String(r[k]) + '\u0001';
    }
    if (ci >= 0) s += (cn.get(String(r[ci])) || '') + '\u0001';
    if (pi >= 0) s += pn.get(String(r[pi])) || '';
    s = s.toLowerCase();
    parts[i] = s;
    starts[i] = at;
    at += s.length + 1;
  }
  starts[n] = at;
  state.searchIndex = { text: parts.join('\u0002'), starts, hits: new Uint8Array(n) };
  return state.searchIndex;
}

// Marks in index.hits the rows whose search text holds needle.
function searchHits(index, needle) {
  const { text, starts, hits } = index;
  hits.fill(0);
  const last = starts.length - 2;
  for (let pos = text.indexOf(needle); pos >= 0;) {
    let lo = 0, hi = last;
    while (lo < hi) { const mid = (lo + hi + 1) >> 1; if (starts[mid] <= pos) lo = mid; else hi = mid - 1; }
    const inRow = pos + needle.length < starts[lo + 1];
    if (inRow) hits[lo] = 1;
    pos = text.indexOf(needle, inRow ? starts[lo + 1] : pos + 1);
  }
  return hits;
}

function licenceOrder() {
  const d = state.data.licences;
  const f = state.list;
  const needle = f.search.trim().toLowerCase();
  const hits = needle ? searchHits(searchIndex(), needle) : null;
  const ci = colIndex(d, 'CompanyID'), pi = colIndex(d, 'ProductID');
  const blockedCol = colIndex(d, 'Blocked'), activeCol = colIndex(d, 'Active');
  const expCol = d.columns.findIndex((c) => /expir/i.test(c.name));
  const today = new Date().toISOString().slice(0, 10);
  const until = new Date(Date.now() + Number(f.days || 0) * 86400000).toISOString().slice(0, 10);
  const order = [];
  for (let i = 0; i < d.rows.length; i++) {
    const r = d.rows[i];
    if (hits && hits[i] === 0) continue;
    if (f.company && String(r[ci]) !== f.company) continue;
    if (f.product && String(r[pi]) !== f.product) continue;
    if (f.blocked) {
      const blocked = blockedCol >= 0 ? Boolean(r[blockedCol]) : activeCol >= 0 ? r[activeCol] === 0 : false;
      if ((f.blocked === 'yes') !== blocked) continue;
    }
    if (f.expiry && expCol >= 0) {
      const e = typeof r[expCol] === 'string' ? r[expCol].slice(0, 10) : null;
      if (!e) continue;
      if (f.expiry === 'expired' && !(e < today)) continue;
      if (f.expiry === 'within' && !(e >= today && e <= until)) continue;
    }
    order.push(i);
  }
  if (f.sort) {
    const { col, dir } = f.sort;
    const key = d.rows.map((r) => r[col]);
    order.sort((a, b) => {
      const x = key[a], y = key[b];
      if (x === y) return a - b;
      if (x === null) return -dir;
      if (y === null) return dir;
      if (typeof x === typeof y || (typeof x !== 'object' && typeof y !== 'object' && typeof x !== 'string' && typeof y !== 'string')) {
        return (x < y ? -1 : x > y ? 1 : a - b) * dir;
      }
      return (String(x) < String(y) ? -1 : 1) * dir;
    });
  }
  return order;
}

function licenceDecorator() {
  const d = state.data.licences;
  const ci = colIndex(d, 'CompanyID'), pi = colIndex(d, 'ProductID');
  const name = (list) => {
    const m = new Map();
    if (list) { const n = colIndex(list, 'Name'); list.rows.forEach((r) => m.set(String(r[0]), r[n])); }
    return m;
  };
  const cn = name(state.data.companies), pn = name(state.data.products);
  return (c, row) => {
    if (c === ci && cn.has(String(row[c]))) return `${cn.get(String(row[c]))} (${row[c]})`;
    if (c === pi && pn.has(String(row[c]))) return `${pn.get(String(row[c]))} (${row[c]})`;
    return null;
  };
}

function drawLicences(main) {
  const d = state.data.licences;
  const order = licenceOrder();
  const node = V.licencesView({
    data: d, order, filters: state.list, sort: state.list.sort, companies: state.data.companies,
    products: state.data.products, decorate: licenceDecorator(),
  }, {
    filter: onFilter,
    sort: (col) => {
      const s = state.list.sort;
      state.list.sort = s && s.col === col ? { col, dir: -s.dir } : { col, dir: 1 };
      performance.mark('sort-start');
      redrawLicences(col);
    },
  });
  main.replaceChildren(node);
  for (const [id, v] of [['f-company', state.list.company], ['f-product', state.list.product], ['f-blocked', state.list.blocked], ['f-expiry', state.list.expiry]]) {
    node.querySelector(`#${id}`).value = v;
  }
}

// Redraws the list in place (focus stays where it was).
function redrawLicences(sortCol) {
  const main = document.getElementById('main');
  const old = main.querySelector('.scroller');
  const height = old.clientHeight; // the page is laid out still: nothing changed since it was drawn
  const order = licenceOrder();
  const view = V.virtualTable({ data: state.data.licences, order, sort: state.list.sort, label: 'Licences', height,
    link: (row) => `#/licence/${encodeURIComponent(row[0])}`, decorate: licenceDecorator() }, { sort: (col) => {
    const s = state.list.sort;
    state.list.sort = s && s.col === col ? { col, dir: -s.dir } : { col, dir: 1 };
    redrawLicences(col);
  } });
  old.replaceWith(view);
  main.querySelector('#licence-count').textContent = `${order.length} of ${state.data.licences.rows.length}`;
  if (sortCol !== undefined) { const b = view.querySelectorAll('button.sort')[sortCol]; if (b) b.focus(); }
  view.redraw();
  requestAnimationFrame(() => performance.mark('list-drawn'));
}

function onFilter(event) {
  const f = state.list;
  const form = event.currentTarget;
  f.search = form.querySelector('#search').value;
  f.company = form.querySelector('#f-company').value;
  f.product = form.querySelector('#f-product').value;
  f.blocked = form.querySelector('#f-blocked').value;
  f.expiry = form.querySelector('#f-expiry').value;
  f.days = Number(form.querySelector('#f-days').value || 0);
  performance.mark('filter-start');
  redrawLicences();
}

// ---- Routes ---------------------------------------------------------------------------------

function parseRoute() {
  const [path, query = ''] = location.hash.replace(/^#\/?/, '').split('?');
  const parts = path.split('/').map(decodeURIComponent);
  return { view: parts[0] || 'licences', args: parts.slice(1), query: new URLSearchParams(query) };
}

let routeSerial = 0;
async function route() {
  if (!api.session) { showLogin(state.login.text); return; }
  const r = parseRoute();
  const serial = ++routeSerial;
  const main = document.getElementById('main');
  const nav = document.querySelector('header nav');
  if (nav) nav.replaceWith(V.shell({ route: r, user: api.user, pendingCount: state.pending.length }, { logout }).querySelector('nav'));
  say('');
  const current = () => serial === routeSerial;
  try {
    switch (r.view) {
      case 'licences': {
        main.replaceChildren(V.h('p', {}, 'Loading licences…'));
        await Promise.all([load('licences', 'GetLicenses'), load('companies', 'GetCompanies'), load('products', 'GetProducts')]);
        if (!current()) return;
        drawLicences(main);
        requestAnimationFrame(() => { performance.mark('licences-drawn'); document.body.dataset.drawn = 'licences'; });
        // The search text is made when the page is idle, before the first keystroke needs it.
        (window.requestIdleCallback || setTimeout)(() => { if (state.data.licences) searchIndex(); });
        break;
      }
      case 'licence': {
        const [licences, companies, products] = await Promise.all([load('licences', 'GetLicenses'), load('companies', 'GetCompanies'), load('products', 'GetProducts')]);
        const index = licences.rows.findIndex((row) => String(row[colIndex(licences, 'LicenseGUID')]) === r.args[0]);
        if (!current()) return;
        if (index < 0) { main.replaceChildren(V.h('p', { class: 'msg error' }, 'No such licence.')); break; }
        const row = licences.rows[index];
        const at = (data, col, value) => { const i = data.rows.findIndex((x) => String(x[0]) === String(value)); return i >= 0 ? { data, index: i } : null; };
        const base = { licences, index, company: at(companies, 0, row[colIndex(licences, 'CompanyID')]), product: at(products, 0, row[colIndex(licences, 'ProductID')]) };
        main.replaceChildren(V.licenceView({ ...base, stats: state.data[`stats:${r.args[0]}`] }));
        let stats = null, statsError = null;
        try { stats = await loadStats(r.args[0]); } catch (e) { if (e.kind === 'expired') throw e; statsError = e.message; }
        if (!current()) return;
        main.replaceChildren(V.licenceView({ ...base, stats, statsError }));
        document.body.dataset.drawn = 'licence';
        break;
      }
      case 'companies': case 'products': case 'settings': {
        const table = { companies: 'Company', products: 'Product', settings: 'Settings' }[r.view];
        const t = TABLES[table];
        const data = await load(t.data, t.read);
        if (!current()) return;
        main.replaceChildren(V.tableView({ title: t.title, data, table, writable: true,
          link: (row) => `#/row/${table}/${encodeURIComponent(keyJson(keyOf(data, data.rows.indexOf(row))))}` }));
        document.body.dataset.drawn = r.view;
        break;
      }
      case 'view': {
        const data = await load('view', 'GetLicenseView');
        if (!current()) return;
        main.replaceChildren(V.h('section', {}, V.h('div', { class: 'titlebar' }, V.h('h2', {}, 'Licence view'), V.h('span', {}, `${data.rows.length} rows`)),
          V.virtualTable({ data, order: data.rows.map((_, i) => i), label: 'Licence view', link: (row) => `#/licence/${encodeURIComponent(row[0])}` }, {})));
        document.body.dataset.drawn = 'view';
        break;
      }
      case 'row': {
        const [table, keyText] = r.args;
        const data = await tableData(table, r.query);
        const index = findByKey(data, keyText);
        if (!current()) return;
        if (index < 0) { main.replaceChildren(V.h('p', { class: 'msg error' }, 'This row does not exist (any more).')); break; }
        const query = r.query.has('licence') ? `?licence=${encodeURIComponent(r.query.get('licence'))}` : '';
        main.replaceChildren(V.rowView({ table, data, index, title: `${table} ${keyText}`, query }));
        document.body.dataset.drawn = 'row';
        break;
      }
      case 'edit': case 'new': case 'delete':
        await editRoute(r, main, current);
        break;
      case 'review':
        drawReview(main);
        break;
      case 'history': {
        const q = r.query;
        if (q.has('table')) state.historyFilters = { table: q.get('table') || '', user: '', from: '', to: '', key: q.get('key') || '' };
        const data = await loadHistory();
        if (!current()) return;
        drawHistory(main, data);
        document.body.dataset.drawn = 'history';
        break;
      }
      default:
        main.replaceChildren(V.h('p', {}, 'Unknown page. '), V.h('a', { href: '#/licences' }, 'Licences'));
    }
  } catch (e) {
    if (current()) fail(e);
  }
}

// ---- Editing ----------------------------------------------------------------------------------

// The data set a table's row is found in; usage records are read by their licence's GUID
// (the query's licence=...).
async function tableData(table, query) {
  const t = TABLES[table];
  if (!t) throw new ServiceError('http', `No such table: ${table}`);
  if (t.data) return load(t.data, t.read);
  const guid = query && query.get('licence');
  if (!guid) throw new ServiceError('http', 'Usage records are opened from their licence page');
  return loadStats(guid);
}

function cellText(tag, v) {
  if (tag === TAG.NULL) return '';
  if (tag === TAG.BLOB) return '';
  if (tag === TAG.REAL && Object.is(v, -0)) return '-0';
  return String(v);
}

// The typed value a field's text gives for a column: by the original's class when there is
// one, else by the column's declared type.
function typed(col, text, originalTag) {
  const t = (col.type || '').toUpperCase();
  const affinity = originalTag === TAG.INTEGER || originalTag === TAG.REAL ? originalTag
    : /INT/.test(t) ? TAG.INTEGER : /REAL|FLOA|DOUB|NUMERIC|DECIMAL/.test(t) ? TAG.REAL : TAG.TEXT;
  if (text === '' && !(col.flags & FLAG.NOT_NULL)) return [TAG.NULL, null];
  if (affinity === TAG.INTEGER && /^[+-]?\d+$/.test(text.trim())) {
    const n = BigInt(text.trim());
    return [TAG.INTEGER, Number.isSafeInteger(Number(n)) ? Number(n) : n];
  }
  if ((affinity === TAG.INTEGER || affinity === TAG.REAL) && text.trim() !== '' && !Number.isNaN(Number(text))) {
    return [TAG.REAL, Number(text)];
  }
  return [TAG.TEXT, text];
}

async function editRoute(r, main, current) {
  const [table, keyText] = r.args;
  const data = await tableData(table, r.query);
  if (!current()) return;
  const licence = r.query.get('licence');
  const columns = data.columns;
  const draftKey = `${r.view}/${table}/${keyText || ''}`;
  if (r.view === 'delete') {
    const index = findByKey(data, keyText);
    if (index < 0) throw new ServiceError('http', 'This row does not exist (any more).');
    // Coming back to this address (the browser's Back) does not delete the row twice.
    if (!state.pending.some((ch) => ch.op === 'D' && ch.table === table && ch.keyText === keyText)) {
      queueChange({ op: 'D', table, keyText, columns, values: data.rows[index].slice(), tags: data.tags[index].slice() });
    }
    location.replace('#/review');
    return;
  }
  let draft = state.drafts[draftKey];
  if (!draft) {
    if (r.view === 'new') {
      draft = { text: columns.map((c) => (c.name === 'LicenseGUID' && licence ? licence : '')) };
    } else {
      const index = findByKey(data, keyText);
      if (index < 0) throw new ServiceError('http', 'This row does not exist (any more).');
      draft = { values: data.rows[index].slice(), tags: data.tags[index].slice(), text: data.rows[index].map((v, k) => cellText(data.tags[index][k], v)) };
    }
    state.drafts[draftKey] = draft;
  }
  const back = licence ? `#/licence/${encodeURIComponent(licence)}`
    : r.view === 'new' ? `#/${{ License: 'licences', Company: 'companies', Product: 'products', Settings: 'settings' }[table] || 'licences'}`
    : table === 'License' ? `#/licence/${encodeURIComponent(JSON.parse(keyText).LicenseGUID)}` : `#/row/${table}/${encodeURIComponent(keyText)}`;
  main.replaceChildren(V.editView({ table, columns, draft, isNew: r.view === 'new' }, {
    cancelHref: back,
    draftInput: (e) => { if (e.target.dataset.col !== undefined) draft.text[Number(e.target.dataset.col)] = e.target.value; },
    saveDraft: (e) => {
      e.preventDefault();
      if (r.view === 'new') {
        const given = draft.text.map((t) => t !== '');
        const cells = columns.map((c, k) => (given[k] ? typed(c, draft.text[k]) : [TAG.NULL, undefined]));
        queueChange({ op: 'i', table, keyText: '', columns, given, values: [], tags: [],
          newValues: cells.map((x) => x[1]), newTags: Uint8Array.from(cells.map((x) => x[0])) });
      } else {
        const cells = columns.map((c, k) => (draft.tags[k] === TAG.BLOB ? [TAG.BLOB, draft.values[k]] : typed(c, draft.text[k], draft.tags[k])));
        const changed = cells.map(([t, v], k) => !(t === draft.tags[k] && sameValue(v, draft.values[k])));
        if (!changed.some(Boolean)) { say('Nothing changed.'); return; }
        queueChange({ op: 'U', table, keyText, columns, values: draft.values, tags: draft.tags, changed,
          newValues: cells.map((x) => x[1]), newTags: Uint8Array.from(cells.map((x) => x[0])) });
      }
      delete state.drafts[draftKey];
      location.replace('#/review');
    },
  }));
  document.body.dataset.drawn = 'edit';
}

function sameValue(a, b) {
  if (a instanceof Uint8Array && b instanceof Uint8Array) return a.length === b.length && a.every((x, i) => x === b[i]);
  if (typeof a === 'number' && typeof b === 'number') return Object.is(a, b);
  return a === b || String(a) === String(b) && typeof a === typeof b;
}

function queueChange(change) {
  if (change.table === 'LicenseStat') change.licence = parseRoute().query.get('licence');
  state.pending.push(change);
  state.outcome = null;
}

// The change set of the waiting changes, one delta per table.
// The service takes a change set only with all five deltas: the tables without changes get an
// empty one (its one column, the key, is not looked at).
const EMPTY_DELTAS = { License: 'LicenseGUID', LicenseStat: 'StatID', Settings: 'SettingID', Products: 'ProductID', Company: 'CompanyID' };

function changeSetOf(changes) {
  const deltas = {};
  for (const [name, key] of Object.entries(EMPTY_DELTAS)) {
    deltas[name] = { tableName: '', columns: [{ name: key, type: '', flags: 0 }], changes: [] };
  }
  for (const ch of changes) {
    const t = TABLES[ch.table];
    if (!deltas[t.delta].changes.length) deltas[t.delta] = { tableName: ch.table, columns: ch.columns, changes: [] };
    const d = deltas[t.delta];
    if (ch.op === 'i') {
      d.changes.push({ op: 'i', given: ch.given, values: ch.newValues, tags: ch.newTags });
    } else if (ch.op === 'U') {
      d.changes.push({ op: 'U', values: ch.values, tags: ch.tags, changed: ch.changed, newValues: ch.newValues, newTags: ch.newTags });
    } else {
      d.changes.push({ op: 'D', values: ch.values, tags: ch.tags });
    }
  }
  return deltas;
}

function drawReview(main) {
  main.replaceChildren(V.reviewView({ changes: state.pending, busy: Boolean(state.applying), outcome: state.outcome }, {
    apply: applyPending,
    discard: (n) => { state.pending.splice(n, 1); state.submission = null; drawReview(main); refreshNav(); },
    takeCurrent: (n) => {
      const ch = state.pending[n];
      state.pending.splice(n, 1);
      state.submission = null;
      state.outcome = { kind: 'info', text: `Your change to ${ch.table} ${ch.keyText} was dropped; the row keeps its current values.` };
      drawReview(main); refreshNav();
    },
    reapply: (n) => {
      const ch = state.pending[n];
      ch.values = ch.conflict.current.values;
      ch.tags = ch.conflict.current.tags;
      ch.conflict = null;
      ch.error = null;
      state.submission = null;
      state.outcome = { kind: 'info', text: 'Your values will be applied over the current ones: press Apply.' };
      drawReview(main);
    },
  }));
  document.body.dataset.drawn = 'review';
}

function refreshNav() {
  const nav = document.querySelector('header nav');
  if (nav) nav.replaceWith(V.shell({ route: parseRoute(), user: api.user, pendingCount: state.pending.length }, { logout }).querySelector('nav'));
}

// Whether a change shows in freshly read data (so it was applied).
function isApplied(ch, data) {
  if (ch.op === 'i') {
    return data.rows.some((r, i) => ch.columns.every((c, k) => !ch.given[k] || sameValue(r[colIndex(data, c.name)], ch.newValues[k])));
  }
  const index = findByKey(data, ch.keyText);
  if (ch.op === 'D') return index < 0;
  if (index < 0) return false;
  return ch.columns.every((c, k) => !ch.changed[k] || sameValue(data.rows[index][colIndex(data, c.name)], ch.newValues[k]));
}

const CONFLICT = /^EFDException Conflict in table "([^"]+)", key (\{.*?\}): /;

async function applyPending() {
  const main = document.getElementById('main');
  if (!state.pending.length || state.applying) return;
  // The same change set keeps its id until it is answered, so a retry after a network
  // failure is applied once.
  if (!state.submission || state.submission.changes !== state.pending.length) {
    state.submission = { id: newChangeSetId(), changes: state.pending.length };
  }
  state.applying = true;
  drawReview(main);
  const changes = state.pending.slice();
  try {
    const errors = await api.applyChecked(state.submission.id, changeSetOf(changes));
    state.submission = null;
    const tables = [...new Set(changes.map((c) => c.table))];
    invalidate(tables);
    if (errors.length === 0) {
      state.pending = [];
      state.outcome = { kind: 'ok', text: `Applied ${changes.length} change(s).` };
    } else {
      // Read again what the changes touched: every change not in the data is kept, with the
      // errors that name its row or its table.
      const fresh = {};
      for (const t of tables) if (TABLES[t].data) fresh[t] = await load(TABLES[t].data, TABLES[t].read);
      for (const ch of changes) {
        if (ch.table === 'LicenseStat' && ch.licence) fresh[`LicenseStat:${ch.licence}`] = await loadStats(ch.licence);
      }
      const kept = [];
      for (const ch of changes) {
        const data = ch.table === 'LicenseStat' ? fresh[`LicenseStat:${ch.licence}`] : fresh[ch.table];
        if (data && isApplied(ch, data)) continue;
        ch.error = null; ch.conflict = null;
        const mine = errors.filter((line) => {
          const m = CONFLICT.exec(line);
          if (m) return m[1] === ch.table && m[2] === keyJson(JSON.parse(ch.keyText || '{}'));
          return line.includes(`"${ch.table}"`) || line.includes(`${ch.table}.`) || !errors.some((l) => CONFLICT.test(l));
        });
        ch.error = (mine.length ? mine : errors).join('\n');
        if (mine.some((l) => CONFLICT.test(l)) && data) {
          const index = findByKey(data, ch.keyText);
          const current = index >= 0 ? { values: data.rows[index].slice(), tags: data.tags[index].slice() } : null;
          const cols = ch.columns.map((c, k) => k).filter((k) => current && !(current.tags[k] === ch.tags[k] && sameValue(current.values[k], ch.values[k])));
          ch.conflict = { columns: cols, current };
        }
        kept.push(ch);
      }
      state.pending = kept;
      state.outcome = { kind: 'error', text: `${changes.length - kept.length} of ${changes.length} change(s) applied; the others are below with the service's answer.` };
    }
  } catch (e) {
    state.outcome = { kind: 'error', text: e.kind === 'unreachable'
      ? 'The service could not be reached; press Apply again to retry (the change set keeps its id, so it is applied once).'
      : e.message };
    if (e.kind !== 'unreachable') state.submission = null;
    if (e.kind !== 'expired') console.warn(e);
  } finally {
    state.applying = false;
  }
  if (parseRoute().view === 'review') drawReview(main);
  refreshNav();
}

// ---- History ------------------------------------------------------------------------------------

async function loadHistory() {
  if (state.data.history) return state.data.history;
  const data = await api.history();
  const names = data.columns.map((c) => c.name);
  const parse = (t) => { if (t === null || t === undefined) return null; try { return JSON.parse(String(t)); } catch { return { text: String(t) }; } };
  state.data.history = data.rows.map((r) => {
    const e = {};
    names.forEach((n, k) => { e[n] = r[k]; });
    e.old = parse(e.OldValues);
    e.new = parse(e.NewValues);
    return e;
  }).reverse();
  return state.data.history;
}

function drawHistory(main, all) {
  const f = state.historyFilters;
  const canonical = (t) => { try { return JSON.stringify(JSON.parse(t)); } catch { return t; } };
  const key = f.key ? canonical(f.key) : '';
  const entries = all.filter((e) => (!f.table || e.TableName === f.table) && (!f.user || String(e.UserName).includes(f.user))
    && (!f.from || String(e.Time) >= f.from) && (!f.to || String(e.Time).slice(0, 10) <= f.to)
    && (!key || canonical(String(e.RowKey)) === key || String(e.RowKey).includes(f.key)));
  main.replaceChildren(V.historyView({ entries, filters: f, total: all.length }, {
    historyFilter: (e) => {
      const form = e.currentTarget;
      state.historyFilters = { table: form.querySelector('#h-table').value, user: form.querySelector('#h-user').value,
        from: form.querySelector('#h-from').value, to: form.querySelector('#h-to').value, key: form.querySelector('#h-key').value };
      const focused = document.activeElement && document.activeElement.id;
      drawHistory(main, all);
      if (focused) { const el = document.getElementById(focused); if (el) el.focus(); }
    },
  }));
}

// ---- Start --------------------------------------------------------------------------------------

function start() {
  app.replaceChildren(V.shell({ route: parseRoute(), user: api.user, pendingCount: state.pending.length }, { logout }));
  route();
}

window.addEventListener('hashchange', () => { if (api.session) route(); });
window.addEventListener('unhandledrejection', (e) => { e.preventDefault(); fail(e.reason); });

if (api.session) start(); else showLogin();
