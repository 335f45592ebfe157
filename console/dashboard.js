// The start page's figures without the page: what needs attention among the licences (expiring
// soon, expired but still usable, blocked), seats and licences per product, and the latest
// changes of the history. The same figures, for one company's or product's licences, head that
// company's or product's page. Each figure counts exactly the rows the licences list keeps for
// the filters its link names (lists.js's licenceOrder), so the link opens a list of that count.
import { valueAt } from './format.js';
import { colIndex } from './values.js';

const DAY_MS = 86400000;
const isoDay = (ms) => new Date(ms).toISOString().slice(0, 10);

// The windows the start page counts licences expiring in, in days from today.
export const SOON_DAYS = [30, 90];

// The licences' figures, made in one pass over the column-kept data set (no row is made):
//   licences, seats (the sum of Seats), soon: [{days, count}] for each of SOON_DAYS (expiring
//   today or within so many days), expired (before today, blocked or not), expiredActive
//   (expired and not blocked), blocked, noExpiry (no expiry date), next ({day, index} of the
//   licence not blocked whose expiry is the soonest from today on, or null), products
//   ([{id, licences, seats}] by the order of their first licence);
// of the rows whose column `where.column` holds `where.value` only, when where is given, and
// then rows: their indexes in the data set's order too.
// now (ms): the time today is counted from, as the list's expiry filter does.
export function licenceFigures(d, { now = Date.now(), where = null } = {}) {
  const n = d.rows.length;
  const seatsCol = colIndex(d, 'Seats'), productCol = colIndex(d, 'ProductID');
  const blockedCol = colIndex(d, 'Blocked'), activeCol = colIndex(d, 'Active');
  const expCol = d.columns.findIndex((c) => /expir/i.test(c.name));
  const today = isoDay(now);
  const until = SOON_DAYS.map((days) => isoDay(now + days * DAY_MS));
  const soon = SOON_DAYS.map(() => 0);
  const whereCol = where ? colIndex(d, where.column) : -1;
  const whereText = where ? String(where.value) : '';
  const rows = where ? [] : null;
  const products = new Map();
  let licences = 0, seats = 0, expired = 0, expiredActive = 0, blocked = 0, noExpiry = 0, next = null;
  for (let i = 0; i < n; i++) {
    if (where) {
      if (whereCol < 0) break;
      const v = valueAt(d, i, whereCol);
      if (typeof v === typeof where.value ? v !== where.value : String(v) !== whereText) continue;
      rows.push(i);
    }
    licences++;
    const s = seatsCol >= 0 ? valueAt(d, i, seatsCol) : null;
    const seat = typeof s === 'number' ? s : typeof s === 'bigint' ? Number(s) : 0;
    seats += seat;
    const isBlocked = blockedCol >= 0 ? Boolean(valueAt(d, i, blockedCol)) : activeCol >= 0 ? valueAt(d, i, activeCol) === 0 : false;
    if (isBlocked) blocked++;
    if (expCol >= 0) {
      const x = valueAt(d, i, expCol);
      const e = typeof x === 'string' ? x.slice(0, 10) : null;
      if (!e) noExpiry++;
      else if (e < today) { expired++; if (!isBlocked) expiredActive++; }
      else {
        for (let k = 0; k < until.length; k++) if (e <= until[k]) soon[k]++;
        if (!isBlocked && (!next || e < next.day)) next = { day: e, index: i };
      }
    }
    if (productCol >= 0) {
      const p = valueAt(d, i, productCol);
      let entry = products.get(p);
      if (!entry) { entry = { id: p, licences: 0, seats: 0 }; products.set(p, entry); }
      entry.licences++;
      entry.seats += seat;
    }
  }
  const figures = { licences, seats, soon: SOON_DAYS.map((days, k) => ({ days, count: soon[k] })), expired, expiredActive,
    blocked, noExpiry, next, products: [...products.values()] };
  if (rows) figures.rows = rows;
  return figures;
}

// The filters of the licences list (routes.js licencesHref) that keep what each figure counts;
// base: the filters of the rows counted (a company's: {company: id}).
export function figureFilters(base = {}) {
  return {
    licences: { ...base },
    soon: (days) => ({ ...base, expiry: 'within', days }),
    expired: { ...base, expiry: 'expired' },
    expiredActive: { ...base, expiry: 'expired', blocked: 'no' },
    blocked: { ...base, blocked: 'yes' },
    product: (id) => ({ ...base, product: String(id) }),
  };
}

// The products' lines of the start page: [{id, name, licences, seats}], most licences first,
// named by the products' data set (a product no row has keeps its number as its name) and
// with the products that have no licence at the end.
export function productLines(figures, products) {
  const lines = figures.products.map((p) => ({ ...p }));
  const seen = new Set(lines.map((p) => String(p.id)));
  const names = new Map();
  if (products) {
    const idCol = 0, nameCol = colIndex(products, 'Name');
    for (let i = 0; i < products.rows.length; i++) {
      const id = valueAt(products, i, idCol);
      names.set(String(id), nameCol >= 0 ? valueAt(products, i, nameCol) : null);
      if (!seen.has(String(id))) lines.push({ id, licences: 0, seats: 0 });
    }
  }
  for (const p of lines) p.name = names.has(String(p.id)) && names.get(String(p.id)) !== null ? String(names.get(String(p.id))) : String(p.id);
  return lines.sort((a, b) => b.licences - a.licences || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

// The latest changes of the history (entries newest first, as history.js's historyEntries
// gives them): the first count, each {seq, table, operation, key, user, time}.
export function latestChanges(entries, count = 8) {
  return entries.slice(0, count).map((e) => ({ seq: e.Seq, table: String(e.TableName), operation: String(e.Operation),
    key: String(e.RowKey), user: e.UserName === null || e.UserName === undefined ? '' : String(e.UserName), time: String(e.Time) }));
}
