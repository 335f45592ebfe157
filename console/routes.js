// The page's addresses (#/view/arg/...?query) without the page: read from the address's
// fragment, and the links between views.
import { TABLES } from './changes.js';
import { NO_FILTERS } from './lists.js';
import { NO_HISTORY_FILTERS } from './history.js';

// {view, args, query} of a fragment such as "#/licence/<guid>" or "#/row/Product/{...}?licence=...";
// the empty fragment (and "#/") is the start page.
export function parseRoute(hash) {
  const [path, query = ''] = hash.replace(/^#\/?/, '').split('?');
  const parts = path.split('/').map((p) => { try { return decodeURIComponent(p); } catch { return p; } });
  return { view: parts[0] || 'start', args: parts.slice(1), query: new URLSearchParams(query) };
}

const part = encodeURIComponent;

export const licenceHref = (guid) => `#/licence/${part(guid)}`;
export const rowHref = (table, keyText, query = '') => `#/row/${table}/${part(keyText)}${query}`;
export const editHref = (table, keyText, query = '') => `#/edit/${table}/${part(keyText)}${query}`;
export const deleteHref = (table, keyText, query = '') => `#/delete/${table}/${part(keyText)}${query}`;
export const newHref = (table, query = '') => `#/new/${table}${query}`;
export const historyHref = (table, keyText) => `#/history?table=${table}&key=${part(keyText)}`;
export const licenceQuery = (guid) => (guid ? `?licence=${part(guid)}` : '');

// Where an edit form's Cancel leads: the licence a usage record belongs to, a new row's table,
// a licence's page, or the row's page.
export function editBackHref({ view, table, keyText, licence }) {
  if (licence) return licenceHref(licence);
  if (view === 'new') return `#/${(TABLES[table] && TABLES[table].view) || 'licences'}`;
  if (table === 'License') return licenceHref(JSON.parse(keyText).LicenseGUID);
  return rowHref(table, keyText);
}

// The licences list with filters, as an address every view may link to: f holds any of
// NO_FILTERS' keys (sort as a column's name, "-" before it for descending) and row, the GUID of
// the licence opened last from the list (shown in sight, marked); keys left at their start value
// are left out, so "#/licences" is the unfiltered list.
export function licencesHref(f = {}) {
  const q = new URLSearchParams();
  for (const k of FILTER_KEYS) {
    const v = f[k];
    if (v === undefined || v === null || String(v) === String(LIST_START[k] ?? '')) continue;
    q.set(k, String(v));
  }
  const text = q.toString();
  return text ? `#/licences?${text}` : '#/licences';
}

// The list's filters an address names (licencesHref's query): every key of NO_FILTERS, those
// the address does not name at their start value; sort stays the column's name as written (the
// row opened last is read with the rest of the list's place, place.js's listOfAddress).
export function listFiltersOf(query) {
  const f = { ...NO_FILTERS };
  for (const k of Object.keys(NO_FILTERS)) {
    if (!query.has(k)) continue;
    const v = query.get(k);
    f[k] = k === 'days' ? (Number.isFinite(Number(v)) && v.trim() !== '' ? Number(v) : NO_FILTERS.days) : v;
  }
  return f;
}

// A table's list (companies, products: the view's name) with its search and its sort (a column's
// name, "-" before it for descending), each left out when there is none.
export function tableListHref(view, { search = '', sort = '' } = {}) {
  const q = new URLSearchParams();
  if (search) q.set('search', search);
  if (sort) q.set('sort', sort);
  const text = q.toString();
  return text ? `#/${view}?${text}` : `#/${view}`;
}

const LIST_START = Object.freeze({ ...NO_FILTERS, row: '' });
const FILTER_KEYS = Object.keys(LIST_START);

// The history's page as an address: its filters (NO_HISTORY_FILTERS' keys, those at their start
// value left out) and upto, the newest sequence the page shows ('' for the newest page).
export function historyPageHref(f = {}, upto = '') {
  const q = new URLSearchParams();
  for (const k of HISTORY_KEYS) if (f[k]) q.set(k, String(f[k]));
  if (upto !== '' && upto !== null && upto !== undefined) q.set('upto', String(upto));
  const text = q.toString();
  return text ? `#/history?${text}` : '#/history';
}

// The history's filters and page an address names: {filters, upto}.
export function historyAddressOf(query) {
  const filters = { ...NO_HISTORY_FILTERS };
  for (const k of HISTORY_KEYS) if (query.has(k)) filters[k] = query.get(k) || '';
  const upto = query.get('upto') || '';
  return { filters, upto: /^\d+$/.test(upto) ? upto : '' };
}

const HISTORY_KEYS = Object.keys(NO_HISTORY_FILTERS);
