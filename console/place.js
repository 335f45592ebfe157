// Where the administrator is, without the page: the licences list's state as its address and
// back (the sort by a column's name), whether a change of the address is a new step of the
// browser's history or replaces the current one, the place scrolled to as the first row in
// sight, the columns of the licences list that fit a width (or the administrator's choice), the
// history's pages, and names isolated from the text around them.
import { valueAt } from './format.js';
import { isBoolColumn, isKey } from './values.js';
import { licencesHref, listFiltersOf, tableListHref } from './routes.js';

// ---- The list's address ------------------------------------------------------------------------

// A sort ({col, dir}) as the address writes it: the column's name, "-" before it for descending;
// '' for none.
export function sortName(columns, sort) {
  if (!sort || !columns[sort.col]) return '';
  return `${sort.dir < 0 ? '-' : ''}${columns[sort.col].name}`;
}

// The sort an address's text names ({col, dir}), or null when it names no column of these.
export function sortOfName(columns, text) {
  if (!text) return null;
  const desc = text.startsWith('-');
  const col = columns.findIndex((c) => c.name === (desc ? text.slice(1) : text));
  return col < 0 ? null : { col, dir: desc ? -1 : 1 };
}

// The licences list's state ({...filters, sort: {col, dir} | null, row}) an address's query gives,
// for a data set of these columns.
export function listOfAddress(query, columns) {
  const f = listFiltersOf(query);
  return { ...f, sort: sortOfName(columns, f.sort), row: query.get('row') || '' };
}

// The address of the list in this state (licencesHref's form).
export const addressOfList = (list, columns) => licencesHref({ ...list, sort: sortName(columns, list.sort) || null });

// A table's list (companies, products) as its address gives it, {search, sort}, and its address.
export const tableListOfAddress = (query, columns) => ({ search: query.get('search') || '', sort: sortOfName(columns, query.get('sort') || '') });
export const addressOfTableList = (view, f, columns) => tableListHref(view, { search: f.search, sort: sortName(columns, f.sort) });

// How the address follows a change of the page's state: null when it stays the same; 'replace'
// while one field is being typed into (typing: its id; typedLast: the field the previous step
// typed into), so that a search typed letter by letter is one step of Back; 'push' for a
// deliberate change (a choice, a sort, a page, the first letters typed into a field).
export function addressStep(current, next, { typing = '', typedLast = '' } = {}) {
  if (current === next) return null;
  return typing && typing === typedLast ? 'replace' : 'push';
}

// ---- The place scrolled to ---------------------------------------------------------------------

// The place of a virtual list scrolled to top (px): the first row in sight by its key (keys[i]
// of data row i), its position in the order and how far it is scrolled past; kept per history
// entry, so that it is found again when the rows changed meanwhile.
export function placeOf(top, order, keys, rowHeight) {
  if (!order.length) return { first: null, at: 0, offset: 0 };
  const at = Math.min(order.length - 1, Math.max(0, Math.floor(top / rowHeight)));
  return { first: keys(order[at]), at, offset: Math.max(0, Math.round(top - at * rowHeight)) };
}

// The scroll position (px) that brings a place back: at its first row where that row still is
// in the order, else at the same position (within the rows there are).
export function topOfPlace(place, order, keys, rowHeight) {
  if (!place || !order.length) return 0;
  let at = -1;
  if (place.first !== null && place.first !== undefined) {
    const guess = order[place.at];
    at = guess !== undefined && keys(guess) === place.first ? place.at : order.findIndex((i) => keys(i) === place.first);
  }
  if (at < 0) return Math.min(order.length - 1, Math.max(0, place.at | 0)) * rowHeight;
  return at * rowHeight + (place.offset || 0);
}

// The scroll position that shows row n of the order (the row opened last) in the upper part of a
// list height px high.
export const topShowing = (n, height, rowHeight) => (n < 0 ? 0 : Math.max(0, n * rowHeight - Math.floor(height / 3)));

// ---- The licences list's columns ---------------------------------------------------------------

// The columns the list must show wherever it is drawn: the company, the product, the expiry and the
// state (blocked or active); their indexes in the data's columns, those it has.
export function essentialColumns(columns) {
  const find = (test) => columns.findIndex(test);
  return [
    find((c) => c.name === 'CompanyID'),
    find((c) => c.name === 'ProductID'),
    find((c) => /expir/i.test(c.name)),
    find((c) => c.name === 'Blocked' || c.name === 'Active'),
  ].filter((k, n, all) => k >= 0 && all.indexOf(k) === n);
}

// The width (px) a column is drawn at when there is room, and the least it is drawn at: by what it
// holds (a GUID, a name beside a number, a date, a flag, a number, a text).
export function columnWidth(col) {
  const name = col.name, type = String(col.type || '');
  if (/GUID$/i.test(name)) return { ideal: 350, least: 150 };
  if (name === 'CompanyID') return { ideal: 200, least: 100 };
  if (name === 'ProductID') return { ideal: 160, least: 84 };
  if (/expir|date|time|On$/i.test(name) || /DATE|TIME/i.test(type)) return { ideal: 110, least: 100 };
  if (isBoolColumn(col)) return { ideal: 80, least: 54 };
  if (/INT/i.test(type)) return { ideal: 80, least: 56 };
  if (/REAL|FLOA|DOUB|NUM|DEC/i.test(type)) return { ideal: 100, least: 64 };
  if (/BLOB/i.test(type)) return { ideal: 100, least: 64 };
  if (/Key$/i.test(name)) return { ideal: 220, least: 120 };
  return { ideal: 200, least: 96 };
}

// The columns shown in a list width px wide when the administrator chose none: the essential
// ones always, then the key, then the others in the data's order, as many as fit; indexes in the
// data's order.
export function defaultColumns(columns, width) {
  const must = essentialColumns(columns);
  const rest = columns.map((c, k) => k).filter((k) => !must.includes(k));
  rest.sort((a, b) => (isKey(columns[b]) - isKey(columns[a])) || a - b);
  let used = must.reduce((s, k) => s + columnWidth(columns[k]).ideal, 0);
  if (used > width) used = must.reduce((s, k) => s + columnWidth(columns[k]).least, 0);
  const shown = [...must];
  for (const k of rest) {
    const w = columnWidth(columns[k]).ideal;
    if (used + w > width) continue;
    shown.push(k);
    used += w;
  }
  if (!shown.length && columns.length) shown.push(0);
  return shown.sort((a, b) => a - b);
}

// The widths (px) of the columns shown: their ideal widths, spread over the width when they
// leave room; narrowed towards their least widths when they do not fit; at least the least
// widths (the list then scrolls sideways within its frame).
export function columnWidths(columns, shown, width) {
  const ideal = shown.map((k) => columnWidth(columns[k]).ideal);
  const least = shown.map((k) => columnWidth(columns[k]).least);
  const sum = (a) => a.reduce((s, w) => s + w, 0);
  const total = sum(ideal);
  if (total <= width) return ideal.map((w) => Math.floor((w * width) / total));
  const low = sum(least);
  if (low >= width) return least;
  const share = (width - low) / (total - low);
  return ideal.map((w, n) => Math.floor(least[n] + (w - least[n]) * share));
}

// The columns shown: the administrator's choice (names, as kept) of the columns there are, else
// those that fit the width.
export function chosenColumns(columns, choice, width) {
  if (Array.isArray(choice)) {
    const shown = columns.map((c, k) => k).filter((k) => choice.includes(columns[k].name));
    if (shown.length) return shown;
  }
  return defaultColumns(columns, width);
}

// The administrator's choice as kept in localStorage (a JSON list of column names), or null.
export function choiceOf(text) {
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) && v.every((n) => typeof n === 'string') ? v : null;
  } catch { return null; }
}

export const COLUMNS_KEY = 'quarn.columns.License';

// ---- Names beside numbers ----------------------------------------------------------------------

// A text isolated from what stands beside it where no element can isolate it (an option's label, a
// title): between U+2068 and U+2069, so that an U+202E in a name cannot turn the number after it.
export const isolated = (text) => `\u2068${text}\u2069`;

// The parts shown in place of a foreign key's number (lookups: lists.js's foreignNames), {name,
// id}, drawn as the name isolated and the number beside it; null for any other column (or an id
// no row has).
export function foreignParts(lookups) {
  const byCol = new Map(lookups.map((l) => [l.col, l.names]));
  return (c, row) => {
    const names = byCol.get(c);
    if (!names || !names.has(String(row[c]))) return null;
    return { name: String(names.get(String(row[c]))), id: row[c] };
  };
}

// The key of each licence, by its row index, for the places kept: its GUID (the first column).
export const licenceKeys = (d) => (i) => String(valueAt(d, i, 0));

// ---- The history's pages -----------------------------------------------------------------------

export const HISTORY_PAGE = 500;

// The page of the entries (newest first, as filtered) whose sequences are at most upto (the newest
// when upto is ''): {shown, start (its first entry's position), newer, older}, newer and older the
// upto of the pages beside it ('' for the newest page, null when there is none).
export function historyPage(entries, upto = '', size = HISTORY_PAGE) {
  const limit = upto === '' || upto === null || upto === undefined ? Infinity : Number(upto);
  let start = entries.findIndex((e) => Number(e.Seq) <= limit);
  if (start < 0) start = entries.length;
  const shown = entries.slice(start, start + size);
  const end = start + shown.length;
  const newer = start === 0 ? null : start - size <= 0 ? '' : String(entries[start - size].Seq);
  const older = end < entries.length ? String(entries[end].Seq) : null;
  return { shown, start, newer, older };
}
