// The licences list without the page: its search text, the rows a search and the filters
// keep, their order, and the names shown beside the company's and product's numbers.
import { TAG, tagAt, valueAt } from './format.js';
import { colIndex } from './values.js';

// The names of a table's rows by their first column (its key), as text -> value of Name.
export function namesById(list) {
  const m = new Map();
  if (list) { const n = colIndex(list, 'Name'); for (let i = 0; i < list.rows.length; i++) m.set(String(valueAt(list, i, 0)), valueAt(list, i, n)); }
  return m;
}

// The choices of a filter by a table's rows: {value: key, label: "Name (key)"}, the name between
// U+2068 and U+2069 (an option holds no element to isolate it), so that an U+202E in a name
// cannot turn the number after it.
export function nameOptions(list) {
  if (!list) return [];
  const n = colIndex(list, 'Name');
  return list.rows.map((r) => ({ value: String(r[0]), label: `\u2068${r[n]}\u2069 (${r[0]})` }));
}

// The columns of each table that name a row of another table, and that table: shown, searched
// and sorted by the Name of the row they name.
export const FOREIGN_KEYS = {
  License: [{ column: 'CompanyID', table: 'Company' }, { column: 'ProductID', table: 'Product' }],
};

// The names a data set's foreign keys point to: [{col, names}] (names: namesById of the table
// named), for the columns of FOREIGN_KEYS[table] the data set has; tables: data sets by table
// name (one not read yet gives no names).
export function foreignNames(d, table, tables) {
  return (FOREIGN_KEYS[table] || []).map((fk) => ({ col: colIndex(d, fk.column), names: namesById(tables[fk.table]) }))
    .filter((l) => l.col >= 0);
}

// The search text of the licences, made once per read: each row's text values and its
// company's and product's names (textIndex below).
export function searchIndex(licences, companies, products) {
  return textIndex(licences, foreignNames(licences, 'License', { Company: companies, Product: products }));
}

// The search text of any table's rows, made once per read: each row's text values and the
// names its foreign keys point to (lookups: foreignNames), lower-cased, a row's values apart by
// U+0001, rows by U+0002.
// The rows whose text is all Latin-1 are one string and the others a second one, so that the
// engine keeps the first (most rows) at a byte per character; in each, starts[j] is where its
// j-th row begins and rows[j] which row that is. A search is then one indexOf run over each
// string, with no text made per row.
export function textIndex(d, lookups = []) {
  const count = d.columns.length, n = d.rows.length;
  const narrow = [], wide = [], rowOf = [new Int32Array(n), new Int32Array(n)];
  for (let i = 0; i < n; i++) {
    let s = '';
    for (let k = 0; k < count; k++) {
      const t = tagAt(d, i, k);
      if (t === TAG.TEXT || t === TAG.TEXT_BYTES) s += String(valueAt(d, i, k)) + '\u0001';
    }
    for (let l = 0; l < lookups.length; l++) {
      if (l) s += '\u0001';
      s += String(lookups[l].names.get(String(valueAt(d, i, lookups[l].col))) ?? '');
    }
    s = s.toLowerCase();
    const parts = LATIN1.test(s) ? narrow : wide;
    rowOf[parts === narrow ? 0 : 1][parts.length] = i;
    parts.push(s);
  }
  const part = (texts, rows) => {
    const starts = new Int32Array(texts.length + 1);
    let at = 0;
    texts.forEach((s, j) => { starts[j] = at; at += s.length + 1; });
    starts[texts.length] = at;
    return { text: texts.join('\u0002'), starts, rows: rows.slice(0, texts.length) };
  };
  return { parts: [part(narrow, rowOf[0]), part(wide, rowOf[1])], hits: new Uint8Array(n) };
}

const LATIN1 = /^[\u0000-\u00FF]*$/;

// Marks in index.hits the rows whose search text holds needle (lower-cased).
export function searchHits(index, needle) {
  const { hits } = index;
  hits.fill(0);
  for (const { text, starts, rows } of index.parts) {
    const last = starts.length - 2;
    for (let pos = text.indexOf(needle); pos >= 0;) {
      let lo = 0, hi = last;
      while (lo < hi) { const mid = (lo + hi + 1) >> 1; if (starts[mid] <= pos) lo = mid; else hi = mid - 1; }
      const inRow = pos + needle.length < starts[lo + 1];
      if (inRow) hits[rows[lo]] = 1;
      pos = text.indexOf(needle, inRow ? starts[lo + 1] : pos + 1);
    }
  }
  return hits;
}

// The list's filters as the page starts with them.
export const NO_FILTERS = Object.freeze({ search: '', company: '', product: '', blocked: '', expiry: '', days: 30, sort: null });

const isoDay = (ms) => new Date(ms).toISOString().slice(0, 10);

// The indexes of the licences the filters keep, in the order of filters.sort ({col, dir}):
// index is the search text of the licences (searchIndex), needed only while there is a search;
// now (ms) the time the expiry filters count from; lookups (foreignNames): a foreign key's
// column is sorted by the names it points to.
export function licenceOrder(d, filters, index, now = Date.now(), lookups = null) {
  const f = filters;
  const needle = f.search.trim().toLowerCase();
  const hits = needle ? searchHits(index, needle) : null;
  const ci = colIndex(d, 'CompanyID'), pi = colIndex(d, 'ProductID');
  const blockedCol = colIndex(d, 'Blocked'), activeCol = colIndex(d, 'Active');
  const expCol = d.columns.findIndex((c) => /expir/i.test(c.name));
  const today = isoDay(now);
  const until = isoDay(now + Number(f.days || 0) * 86400000);
  const order = [];
  const n = d.rows.length;
  for (let i = 0; i < n; i++) {
    if (hits && hits[i] === 0) continue;
    if (f.company && String(valueAt(d, i, ci)) !== f.company) continue;
    if (f.product && String(valueAt(d, i, pi)) !== f.product) continue;
    if (f.blocked) {
      const blocked = blockedCol >= 0 ? Boolean(valueAt(d, i, blockedCol)) : activeCol >= 0 ? valueAt(d, i, activeCol) === 0 : false;
      if ((f.blocked === 'yes') !== blocked) continue;
    }
    if (f.expiry && expCol >= 0) {
      const x = valueAt(d, i, expCol);
      const e = typeof x === 'string' ? x.slice(0, 10) : null;
      if (!e) continue;
      if (f.expiry === 'expired' && !(e < today)) continue;
      if (f.expiry === 'within' && !(e >= today && e <= until)) continue;
    }
    order.push(i);
  }
  if (f.sort) sortRows(d, order, f.sort, namesOfColumn(lookups, f.sort.col));
  return order;
}

// The indexes of any table's rows a search keeps ({search, sort} as the licences' filters),
// in the order of sort; index: the table's textIndex (needed only while there is a search);
// lookups: as for licenceOrder.
export function tableOrder(d, { search = '', sort = null }, index, lookups = null) {
  const needle = search.trim().toLowerCase();
  const hits = needle ? searchHits(index, needle) : null;
  const n = d.rows.length, order = [];
  for (let i = 0; i < n; i++) if (!hits || hits[i] !== 0) order.push(i);
  if (sort) sortRows(d, order, sort, namesOfColumn(lookups, sort.col));
  return order;
}

// The names column col's values point to, of lookups (foreignNames); null for a column that
// is no foreign key, or whose table was not read (then sorted by its values).
const namesOfColumn = (lookups, col) => { const l = lookups && lookups.find((x) => x.col === col); return l && l.names.size ? l.names : null; };

// Sorts the row indexes in order as sortRows does, a foreign key of lookups by its names.
export const sortRowsBy = (d, order, sort, lookups) => sortRows(d, order, sort, namesOfColumn(lookups, sort.col));

// Sorts the row indexes in order by column col (dir 1 ascending, -1 descending), in place:
// NULL first, numbers by value, texts by their code units, rows of equal values as they came.
// names: the names a foreign key's values point to (namesById), sorted by in their place (a
// value that names no row as NULL).
export function sortRows(d, order, { col, dir }, names = null) {
  const n = d.rows.length, key = new Array(n);
  if (names) for (let i = 0; i < n; i++) { const name = names.get(String(valueAt(d, i, col))); key[i] = name === undefined ? null : name; }
  else for (let i = 0; i < n; i++) key[i] = valueAt(d, i, col);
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
  return order;
}

// The next sort when a column's head is pressed: ascending, then descending.
export const nextSort = (sort, col) => (sort && sort.col === col ? { col, dir: -sort.dir } : { col, dir: 1 });

// The text shown in place of a licence's CompanyID and ProductID: "Name (id)"; null for any
// other column (or an id no row has), which is shown as its value.
export function licenceDecorator(d, companies, products) {
  return foreignDecorator(foreignNames(d, 'License', { Company: companies, Product: products }));
}

// The same for the foreign keys of any table (lookups: foreignNames).
export function foreignDecorator(lookups) {
  const byCol = new Map(lookups.map((l) => [l.col, l.names]));
  return (c, row) => {
    const names = byCol.get(c);
    if (!names || !names.has(String(row[c]))) return null;
    return `${names.get(String(row[c]))} (${row[c]})`;
  };
}
