// The console's views: each a function of the data it shows, returning DOM nodes. Events go
// to the handlers given in `on` (app.js); no view keeps state of its own. What a view shows is
// prepared by the modules that need no page (values.js, lists.js, pages.js, changes.js,
// history.js); this one only draws it. Texts go into the page as text nodes and attribute
// values, never as markup.
import { TAG, FLAG } from './format.js';
import { formatDate, hexPreview, imageType, isBoolColumn, isKey, ISO_DATE, plain, textBytesParts } from './values.js';
import { usagePoints } from './pages.js';
import { OP_TITLE, reviewRows } from './changes.js';
import { entryColumns, HISTORY_SHOWN } from './history.js';
import { attemptText, endpointStatus, eventsText } from './webhooks.js';
import { deleteHref, editHref, historyHref, licenceHref, licenceQuery, licencesHref, newHref, rowHref } from './routes.js';
import { figureFilters } from './dashboard.js';
import { accountRows, canManageAccounts, ROLES, tokenRoles } from './accounts.js';
import { combobox } from './pickers.js';
import { selectionText } from './actions.js';

// ---- DOM helpers ---------------------------------------------------------------------------

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : String(c));
  }
}

// ---- Values ----------------------------------------------------------------------------------

const imageUrls = new WeakMap();
function imageUrl(bytes, type) {
  let url = imageUrls.get(bytes);
  if (!url) { url = URL.createObjectURL(new Blob([bytes], { type })); imageUrls.set(bytes, url); }
  return url;
}

// A value rendered by its storage class and column.
export function cell(col, tag, v) {
  if (tag === TAG.NULL) return h('span', { class: 'null' }, 'NULL');
  if (tag === TAG.INTEGER && col && isBoolColumn(col) && (v === 0 || v === 1)) {
    return h('span', { class: `bool b${v}` }, v ? 'Yes' : 'No');
  }
  if (tag === TAG.INTEGER || tag === TAG.REAL) return h('span', { class: 'num' }, plain(tag, v));
  if (tag === TAG.TEXT && ISO_DATE.test(v)) return h('time', { datetime: v, title: v }, formatDate(v));
  if (tag === TAG.TEXT) return text(v);
  if (tag === TAG.TEXT_BYTES) return textBytes(v);
  if (tag === TAG.BLOB) {
    const type = imageType(v);
    if (type) return h('img', { class: 'blob', src: imageUrl(v, type), alt: `${col ? col.name : 'image'} (${v.length} bytes)` });
    return h('span', { class: 'blob', title: hexPreview(v) }, `${v.length} bytes`);
  }
  return String(v);
}

// A text from the data: isolated from what stands beside it (an U+202E in it turns nothing
// else), cut in a table's cell with its whole text as the title when it is long.
const text = (v) => h('bdi', { title: v.length > 30 ? v : null }, v);

// A name in place of a number ({name, id}): the name isolated and cut, the number beside it.
// In a list of fixed widths the name leaves the room the number takes (--id, in digits' widths).
export function nameCell({ name, id }) {
  const named = h('span', { class: 'named' }, text(name), h('span', { class: 'id' }, ` (${id})`));
  named.style.setProperty('--id', `${String(id).length + 3}ch`);
  return named;
}

// Text that is not UTF-8: readable parts as text, every other byte as \xHH, marked as such.
function textBytes(v) {
  const parts = textBytesParts(v);
  return h('span', { class: 'textbytes', title: 'Text that is not UTF-8, shown byte for byte' },
    parts.map((p, i) => (i % 2 ? h('b', {}, p) : p)));
}

// ---- Shell -----------------------------------------------------------------------------------

const NAV = [
  ['start', 'Start'], ['licences', 'Licences'], ['companies', 'Companies'], ['products', 'Products'], ['settings', 'Settings'],
  ['view', 'Licence view'], ['history', 'History'],
];

// role: the login's ("" for a service without accounts); it names the pages offered.
export function shell({ route, user, role = '', pendingCount }, on) {
  const link = (id, label) => h('a', { href: `#/${id}`, 'aria-current': route.view === id ? 'page' : null }, label);
  return h('div', { class: 'shell' },
    h('a', { class: 'skip-link', href: '#main', onclick: on.skip }, 'Skip to content'),
    h('header', {},
      h('h1', {}, 'Quarnhub console'),
      h('nav', { 'aria-label': 'Views' },
        NAV.map(([id, label]) => link(id, label)),
        h('a', { href: '#/review', class: pendingCount ? 'pending' : '', 'aria-current': route.view === 'review' ? 'page' : null },
          `Changes (${pendingCount})`),
        !role || canManageAccounts(role) ? link('webhooks', 'Webhooks') : null,
        role && canManageAccounts(role) ? link('accounts', 'Accounts') : null,
        role ? link('account', 'My account') : null),
      h('span', { class: 'user' }, h('bdi', {}, user), role ? ` (${role})` : ''),
      on.refresh ? h('button', { type: 'button', onclick: on.refresh, id: 'refresh', title: 'Bring the data shown up to date' }, 'Refresh') : null,
      h('button', { type: 'button', onclick: on.logout, id: 'logout' }, 'Log out')),
    h('div', { id: 'message', role: 'status', 'aria-live': 'polite' }),
    h('main', { id: 'main', tabindex: '-1' }));
}

export function message(msg) {
  if (!msg) return [];
  return h('p', { class: `msg ${msg.kind}`, role: msg.kind === 'error' ? 'alert' : null }, msg.text);
}

// A modal dialog over the page (app.js shows it with access.js's showModal).
export function loginView({ text, user, busy }, on) {
  return h('dialog', { class: 'login-layer', 'aria-labelledby': 'login-title' },
    h('form', { class: 'login', id: 'login-form', onsubmit: on.login, 'aria-labelledby': 'login-title' },
      h('h1', { id: 'login-title' }, 'Quarnhub console'),
      text ? h('p', { class: 'msg error', role: 'alert', id: 'login-message' }, text) : null,
      h('label', { for: 'login-user' }, 'User name'),
      h('input', { id: 'login-user', name: 'user', autocomplete: 'username', required: true, value: user || '' }),
      h('label', { for: 'login-password' }, 'Password'),
      h('input', { id: 'login-password', name: 'password', type: 'password', autocomplete: 'current-password', required: true }),
      h('button', { type: 'submit', disabled: busy }, busy ? 'Logging in…' : 'Log in')));
}

// ---- Tables ----------------------------------------------------------------------------------

export const ROW_HEIGHT = 30; // as console.css draws a row

// The head of a table of a data set's columns; sortable when on.sort is given.
// shown: the indexes of the columns shown (all when not given).
function head(columns, sort, onSort, extra = [], shown = null) {
  return h('thead', {}, h('tr', {},
    (shown || columns.map((c, i) => i)).map((i) => {
      const c = columns[i];
      const dir = sort && sort.col === i ? (sort.dir > 0 ? 'ascending' : 'descending') : null;
      const label = h('span', {}, c.name, h('small', {}, c.type ? ` ${c.type}` : ''));
      return h('th', { scope: 'col', 'aria-sort': dir || (onSort ? 'none' : null) },
        onSort ? h('button', { type: 'button', class: 'sort', onclick: () => onSort(i), 'data-col': c.name }, label,
          dir ? (dir === 'ascending' ? ' ▲' : ' ▼') : '') : label);
    }), extra.map((e) => h('th', { scope: 'col' }, e))));
}

// A scrolled table drawing only the rows in sight: 100,000 rows stay smooth.
// rows: the data set's rows; order: indexes of the rows to show, in order.
// height: the height the table will have (the one it replaces had), so that its first drawing
// need not ask the browser to lay the page out first; until scrolled it shows from the top.
// select: a checkbox at the start of each row's first cell, {has(i): whether row i is
// selected, name(row): the words naming a row}; a click on one calls on.select(position in
// order, whether Shift was held).
// shown: the indexes of the columns shown (all when not given), the first linked; widths: their
// widths (px), drawn as given (the texts cut); open: the data index of a row to mark as opened.
export function virtualTable({ data, order, sort, link, label, decorate, height = 0, select = null, shown = null, widths = null, open = -1 }, on) {
  const columns = data.columns;
  const cols = shown || columns.map((c, i) => i);
  const body = h('tbody');
  const scroller = h('div', { class: 'scroller', tabindex: '0', role: 'region', 'aria-label': `${label} table` });
  const table = h('table', { class: widths ? 'grid fixed' : 'grid', 'aria-rowcount': order.length + 1 },
    widths ? h('colgroup', {}, widths.map((w) => { const col = h('col'); col.style.width = `${w}px`; return col; })) : null,
    head(columns, sort, on.sort, [], shown), body);
  if (widths) table.style.width = `${widths.reduce((s, w) => s + w, 0)}px`;
  scroller.append(table);
  let drawn = [-1, -1];
  let scrolled = false;
  const draw = () => {
    const top = scrolled || !height ? scroller.scrollTop : 0;
    const shown = scrolled || !height ? scroller.clientHeight : height;
    const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - 10);
    const last = Math.min(order.length, first + Math.ceil((shown || 600) / ROW_HEIGHT) + 20);
    if (first === drawn[0] && last === drawn[1]) return;
    drawn = [first, last];
    const rows = [h('tr', { class: 'spacer', 'aria-hidden': 'true' }, h('td', { colspan: cols.length }))];
    rows[0].firstChild.style.height = `${first * ROW_HEIGHT}px`;
    for (let n = first; n < last; n++) {
      const i = order[n];
      const row = data.rows[i], tags = data.tags[i];
      const tr = h('tr', { 'aria-rowindex': n + 2, class: i === open ? 'open' : null });
      const selected = select ? select.has(i) : false;
      if (selected) tr.classList.add('selected');
      for (const c of cols) {
        let content = decorate ? decorate(c, row, tags) : null;
        if (content === null) content = cell(columns[c], tags[c], row[c]);
        if (c === cols[0] && link) content = h('a', { href: link(row), 'aria-current': i === open ? 'true' : null }, content);
        if (c === cols[0] && select) {
          content = [h('input', { type: 'checkbox', class: 'select', checked: selected, 'data-pos': String(n), 'aria-label': `Select ${select.name(row)}`,
            onclick: (e) => on.select(n, e.shiftKey) }), ' ', content];
        }
        tr.append(h('td', {}, content));
      }
      rows.push(tr);
    }
    const tail = h('tr', { class: 'spacer', 'aria-hidden': 'true' }, h('td', { colspan: cols.length }));
    tail.firstChild.style.height = `${(order.length - last) * ROW_HEIGHT}px`;
    rows.push(tail);
    body.replaceChildren(...rows);
  };
  scroller.addEventListener('scroll', () => { scrolled = true; requestAnimationFrame(draw); }, { passive: true });
  scroller.redraw = () => { drawn = [-1, -1]; draw(); };
  queueMicrotask(draw);
  return scroller;
}

// A plain table of all rows (small data sets); decorate(c, row) as virtualTable's.
export function simpleTable(data, { link, caption, decorate } = {}) {
  return h('div', { class: 'scroller small', tabindex: '0', role: 'region', 'aria-label': caption ? `${caption} table` : 'table' },
    h('table', { class: 'grid' }, caption ? h('caption', {}, caption) : null, head(data.columns),
      h('tbody', {}, data.rows.map((row, i) => h('tr', {}, data.columns.map((c, k) => {
        let content = decorate ? decorate(k, row) : null;
        if (content === null) content = cell(c, data.tags[i][k], row[k]);
        if (k === 0 && link) content = h('a', { href: link(row, i) }, content);
        return h('td', {}, content);
      }))))));
}

// ---- Licences ----------------------------------------------------------------------------

// select: the selection's rows and counts (virtualTable's select, with counts), for a role that
// may change licences; its bar of bulk actions then heads the list (selectionBar).
// shown, widths, open: as virtualTable's; chooser: the column chooser drawn above the list.
export function licencesView({ data, order, filters, sort, companies, products, decorate, writable = true, select = null, shown = null, widths = null, open = -1, chooser = null }, on) {
  const field = (id, text, control) => h('div', { class: 'field' }, h('label', { for: id }, text), control);
  return h('section', { 'aria-labelledby': 'licences-title' },
    h('div', { class: 'titlebar' },
      h('h2', { id: 'licences-title' }, 'Licences'),
      h('span', { id: 'licence-count', 'aria-live': 'polite' }, `${order.length} of ${data.rows.length}`),
      writable ? h('a', { href: newHref('License'), class: 'button' }, 'New licence') : null),
    h('form', { class: 'filters', onsubmit: (e) => e.preventDefault(), oninput: on.filter, onchange: on.filter },
      field('search', 'Search', h('input', { id: 'search', type: 'search', value: filters.search, placeholder: 'text in any text column' })),
      combobox({ list: companies, id: 'f-company', label: 'Company', value: filters.company, emptyLabel: 'all' }),
      combobox({ list: products, id: 'f-product', label: 'Product', value: filters.product, emptyLabel: 'all' }),
      field('f-blocked', 'Blocked', h('select', { id: 'f-blocked' },
        h('option', { value: '' }, 'any'), h('option', { value: 'yes' }, 'blocked only'), h('option', { value: 'no' }, 'not blocked'))),
      field('f-expiry', 'Expiry', h('select', { id: 'f-expiry' },
        h('option', { value: '' }, 'any'), h('option', { value: 'expired' }, 'expired'), h('option', { value: 'within' }, 'expiring within'))),
      field('f-days', 'Days', h('input', { id: 'f-days', type: 'number', min: '0', value: String(filters.days), inputmode: 'numeric' }))),
    chooser,
    select ? selectionBar({ counts: select.counts, shown: order.length, companies }, on) : null,
    virtualTable({ data, order, sort, label: 'Licences', link: (row) => licenceHref(row[0]), decorate, select, shown, widths, open }, on));
}

// The columns of a list the administrator chooses (columns: the data's; shown: their indexes
// shown; chosen: whether they are the administrator's choice, not the width's): a box per
// column, and going back to the columns that fit.
export function columnChooser({ columns, shown, chosen }, on) {
  return h('details', { class: 'columns', id: 'columns' },
    h('summary', {}, `Columns (${shown.length} of ${columns.length})`),
    h('fieldset', { onchange: on.chooseColumns },
      h('legend', { class: 'visually-hidden' }, 'Columns shown'),
      columns.map((c, k) => h('label', {}, h('input', { type: 'checkbox', value: c.name, checked: shown.includes(k), 'data-column': c.name }), ` ${c.name}`)),
      h('button', { type: 'button', id: 'columns-fit', onclick: on.fitColumns, disabled: !chosen }, 'Those that fit')));
}

// The bar of a selection of licences: how many are selected (and how many of them the filters
// hide), selecting all the filters keep or none, and the bulk actions on every selected one.
// counts: actions.js's selectionCounts; shown: how many rows the filters keep; companies: the
// table the move's picker searches. updateSelectionBar puts other counts into a bar drawn.
export function selectionBar({ counts, shown, companies }, on) {
  const act = (id, text, handler, cls = null) => h('button', { type: 'button', id, class: cls, 'data-selected': '', onclick: handler }, text);
  const picker = combobox({ list: companies, id: 'bulk-company', label: 'Move to the company', placeholder: 'move to: part of a company name' });
  const bar = h('div', { class: 'selection-bar', role: 'group', 'aria-label': 'Selected licences', id: 'selection-bar' },
    h('span', { id: 'selection-count', 'aria-live': 'polite' }),
    h('button', { type: 'button', id: 'select-all', onclick: on.selectAll }),
    act('select-none', 'Clear selection', on.selectNone),
    extendControls('bulk', (how) => on.bulk({ kind: 'extend', how }), true),
    act('bulk-block', 'Block', () => on.bulk({ kind: 'block' })),
    act('bulk-unblock', 'Unblock', () => on.bulk({ kind: 'unblock' })),
    act('bulk-delete', 'Delete', () => on.bulk({ kind: 'delete' }), 'danger'),
    h('span', { class: 'move' }, picker, act('bulk-move', 'Move', () => on.bulk({ kind: 'move', company: picker.value }))));
  updateSelectionBar(bar, { counts, shown });
  return bar;
}

// A selection bar's words and buttons for these counts (drawn in place: what is typed in it stays).
export function updateSelectionBar(bar, { counts, shown }) {
  bar.querySelector('#selection-count').textContent = selectionText(counts);
  const all = bar.querySelector('#select-all');
  all.textContent = `Select all ${shown} shown`;
  all.disabled = shown === 0;
  for (const e of bar.querySelectorAll('[data-selected]')) e.disabled = counts.selected === 0;
}

// Extending by a month, a year, or to a date: on(how) with how {months} or {to}. bySelection:
// its controls are enabled only while something is selected (updateSelectionBar).
function extendControls(id, on, bySelection = false) {
  const mark = bySelection ? '' : null;
  const date = h('input', { type: 'date', id: `${id}-to`, 'aria-label': 'Extend to the date', 'data-selected': mark });
  return h('span', { class: 'extend' },
    h('button', { type: 'button', id: `${id}-month`, 'data-selected': mark, onclick: () => on({ months: 1 }) }, 'Extend by a month'),
    h('button', { type: 'button', id: `${id}-year`, 'data-selected': mark, onclick: () => on({ months: 12 }) }, 'Extend by a year'),
    date,
    h('button', { type: 'button', id: `${id}-to-button`, 'data-selected': mark, onclick: () => on({ to: date.value }) }, 'Extend to the date'));
}

// The actions of a licence's page: extend, block or unblock, move to another company (found by
// a picker). blocked: whether it is blocked now; companies: the table the picker searches.
export function licenceActions({ blocked, companies }, on) {
  const picker = combobox({ list: companies, id: 'move-company', label: 'Another company' });
  return h('section', { class: 'licence-actions', 'aria-labelledby': 'licence-actions-title' },
    h('h3', { id: 'licence-actions-title' }, 'Actions'),
    h('p', { class: 'actions' },
      extendControls('licence', (how) => on.act({ kind: 'extend', how })),
      blocked ? h('button', { type: 'button', id: 'licence-unblock', onclick: () => on.act({ kind: 'unblock' }) }, 'Unblock')
        : h('button', { type: 'button', id: 'licence-block', class: 'danger', onclick: () => on.act({ kind: 'block' }) }, 'Block')),
    h('div', { class: 'actions move' }, picker,
      h('button', { type: 'button', id: 'licence-move', onclick: () => on.act({ kind: 'move', company: picker.value }) },
        'Move to this company')));
}

// Deleting selected licences: how many, how many of them have usage records (deleted with
// them, as one licence's delete does), and the choice to go on.
export function deleteSelectionView({ count, withRecords, records }, on) {
  return h('section', { 'aria-labelledby': 'delete-title' },
    h('h2', { id: 'delete-title' }, `Delete ${count} licence${count === 1 ? '' : 's'}`),
    h('p', { id: 'delete-count' }, withRecords
      ? `${withRecords} of them ha${withRecords === 1 ? 's' : 've'} usage records (${records} in all). The service keeps no usage record without its licence: they are deleted with them.`
      : 'None of them has usage records.'),
    h('p', { class: 'actions' },
      h('button', { type: 'button', class: 'danger', id: 'delete-selected', onclick: on.confirm },
        withRecords ? `Delete the ${count} licence${count === 1 ? '' : 's'} and ${records} usage record${records === 1 ? '' : 's'}` : `Delete the ${count} licence${count === 1 ? '' : 's'}`),
      h('button', { type: 'button', id: 'delete-cancel', onclick: on.cancel }, 'Cancel')));
}

// ---- Export and import -----------------------------------------------------------------------

// A view's export (the rows as shown, as CSV or JSON) and, where the role may change its table
// (importable), the import of a CSV file: chosen with the file input or dropped on the view.
export function transferBar({ importable }, on) {
  return h('div', { class: 'transfer', id: 'transfer' },
    h('button', { type: 'button', id: 'export-csv', onclick: () => on.export('csv') }, 'Export CSV'),
    h('button', { type: 'button', id: 'export-json', onclick: () => on.export('json') }, 'Export JSON'),
    importable ? [
      h('label', { for: 'import-file' }, 'Import CSV'),
      h('input', { type: 'file', id: 'import-file', accept: '.csv,text/csv', onchange: on.importFile, 'aria-describedby': 'import-hint' }),
      h('small', { class: 'hint', id: 'import-hint' }, 'or drop a CSV file on the list; its rows are checked and shown under Changes before anything is sent'),
    ] : null,
    h('div', { id: 'import-errors' }));
}

// Why a file was not imported: its problems (the first of them, and how many more).
export function importErrors({ name, errors, more }) {
  return h('div', { class: 'msg error', role: 'alert', id: 'import-errors' },
    h('p', {}, `${name} was not imported; nothing was put on the list:`),
    h('ul', {}, errors.map((e) => h('li', {}, e))),
    more ? h('p', {}, `… and ${more} more.`) : null);
}

// ---- One row ---------------------------------------------------------------------------------

export function fieldList(data, index) {
  const row = data.rows[index], tags = data.tags[index];
  return h('dl', { class: 'fields' }, data.columns.map((c, k) => [
    h('dt', {}, c.name, isKey(c) ? h('small', {}, ' key') : null),
    h('dd', {}, cell(c, tags[k], row[k]))]));
}

// A line chart of one number over time (the usage of a licence).
export function timeChart(points, { label, unit }) {
  const ns = 'http://www.w3.org/2000/svg';
  const W = 640, H = 200, P = 36;
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', label);
  svg.classList.add('chart');
  const el = (name, attrs, text) => {
    const e = document.createElementNS(ns, name);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    svg.append(e);
    return e;
  };
  if (points.length === 0) { el('text', { x: P, y: H / 2 }, 'No usage recorded'); return svg; }
  const t0 = points[0].t, t1 = points[points.length - 1].t;
  const vmax = Math.max(...points.map((p) => p.v), 1);
  const x = (t) => P + (t1 === t0 ? (W - 2 * P) / 2 : ((t - t0) / (t1 - t0)) * (W - 2 * P));
  const y = (v) => H - P - (v / vmax) * (H - 2 * P);
  el('line', { x1: P, y1: H - P, x2: W - P, y2: H - P, class: 'axis' });
  el('line', { x1: P, y1: P, x2: P, y2: H - P, class: 'axis' });
  el('text', { x: 2, y: P - 8 }, `${vmax} ${unit}`);
  el('text', { x: P, y: H - 8 }, new Date(t0).toLocaleDateString());
  el('text', { x: W - P, y: H - 8, 'text-anchor': 'end' }, new Date(t1).toLocaleDateString());
  el('polyline', { points: points.map((p) => `${x(p.t)},${y(p.v)}`).join(' '), class: 'line' });
  for (const p of points) el('circle', { cx: x(p.t), cy: y(p.v), r: 3, class: 'dot' }).append(
    Object.assign(document.createElementNS(ns, 'title'), { textContent: `${new Date(p.t).toLocaleString()}: ${p.v} ${unit}` }));
  return svg;
}

// writable: whether the login's role may change the table (readers get no Edit or Delete).
export function rowActions(table, keyText, query = '', writable = true) {
  return h('p', { class: 'actions' },
    writable ? h('a', { class: 'button', href: editHref(table, keyText, query) }, 'Edit') : null,
    writable ? h('a', { class: 'button danger', href: deleteHref(table, keyText, query) }, 'Delete') : null,
    h('a', { class: 'button', href: historyHref(table, keyText) }, 'History of this row'));
}

// actions: the licence's actions (licenceActions), for a role that may change it.
export function licenceView({ licences, index, stats, company, product, statsError, writable = true, actions = null }) {
  const col = (name) => licences.columns.findIndex((c) => c.name === name);
  const guid = licences.rows[index][col('LicenseGUID')];
  const keyText = JSON.stringify({ LicenseGUID: guid });
  const points = usagePoints(stats);
  return h('section', { 'aria-labelledby': 'licence-title' },
    h('h2', { id: 'licence-title' }, 'Licence ', h('code', {}, String(guid))),
    rowActions('License', keyText, '', writable),
    actions,
    fieldList(licences, index),
    h('div', { class: 'pair' },
      h('section', {}, h('h3', {}, 'Company'), company ? [fieldList(company.data, company.index), h('a', { href: rowHref('Company', JSON.stringify({ CompanyID: company.data.rows[company.index][0] })) }, 'Company page')] : h('p', {}, 'Not found')),
      h('section', {}, h('h3', {}, 'Product'), product ? [fieldList(product.data, product.index), h('a', { href: rowHref('Product', JSON.stringify({ ProductID: product.data.rows[product.index][0] })) }, 'Product page')] : h('p', {}, 'Not found'))),
    h('h3', {}, 'Usage'),
    statsError ? h('p', { class: 'msg error', role: 'alert' }, statsError) : null,
    stats ? [timeChart(points, { label: 'Usage hours by last seen', unit: 'h' }),
      writable ? h('p', { class: 'actions' }, h('a', { class: 'button', href: newHref('LicenseStat', licenceQuery(guid)) }, 'New usage record')) : null,
      simpleTable(stats, { caption: `${stats.rows.length} usage records`, decorate: usageDecorator(stats, company, product),
        link: (row) => rowHref('LicenseStat', JSON.stringify({ StatID: row[0] }), licenceQuery(guid)) })]
      : h('p', {}, 'Loading usage…'));
}

// A usage record's LicenseGUID shown as the licence's company and product it names, beside it.
function usageDecorator(stats, company, product) {
  const g = stats.columns.findIndex((c) => c.name === 'LicenseGUID');
  const name = (owner) => (owner ? owner.data.rows[owner.index][owner.data.columns.findIndex((c) => c.name === 'Name')] : null);
  const names = [name(company), name(product)].filter((n) => n !== null && n !== undefined).join(', ');
  return (c, row) => (c === g && names ? `${names} (${row[c]})` : null);
}

export function rowView({ table, data, index, title, query = '', writable = true }) {
  const keyCols = data.columns.filter(isKey).map((c) => c.name);
  const key = {};
  keyCols.forEach((n) => { key[n] = data.rows[index][data.columns.findIndex((c) => c.name === n)]; });
  return h('section', { 'aria-labelledby': 'row-title' },
    h('h2', { id: 'row-title' }, title),
    rowActions(table, JSON.stringify(key), query, writable),
    fieldList(data, index));
}

export function tableView({ title, data, table, link, writable }) {
  return h('section', { 'aria-labelledby': 'table-title' },
    h('div', { class: 'titlebar' }, h('h2', { id: 'table-title' }, title), h('span', {}, `${data.rows.length} rows`),
      writable ? h('a', { class: 'button', href: newHref(table) }, 'New row') : null),
    simpleTable(data, { link, caption: title }));
}

// ---- Editing ---------------------------------------------------------------------------------

// A form for one row: each field holds the current text of the draft (draft.text[c]) in the
// input of its kind (values.js's fieldOf: a number, a date, a checkbox of a flag), a nullable
// column a NULL box beside it (NULL is not the empty text), and a refused field its message
// below it (errors[c]).
const INPUT_OF = {
  integer: { type: 'text', inputmode: 'numeric' },
  real: { type: 'text', inputmode: 'decimal' },
  date: { type: 'date' },
  datetime: { type: 'datetime-local', step: '1' },
  text: { type: 'text' },
};

// custom: by column name, {control} drawn in place of its input (a picker) and {after} below it.
export function editView({ table, columns, fields, draft, isNew, errors = {}, custom = {} }, on) {
  return h('section', { 'aria-labelledby': 'edit-title' },
    h('h2', { id: 'edit-title' }, isNew ? `New row of ${table}` : `Edit a row of ${table}`),
    isNew ? h('p', { class: 'hint' }, 'Only the fields you fill in are sent; the others take their default.') : null,
    h('form', { class: 'edit', id: 'edit-form', onsubmit: on.saveDraft, oninput: on.draftInput, onchange: on.draftInput, novalidate: true },
      columns.map((c, k) => {
        const id = `edit-${k}`, f = fields[k];
        const notNull = (c.flags & FLAG.NOT_NULL) !== 0;
        const error = errors[k];
        const describedBy = [error ? `${id}-error` : null, EXPECTED_HINT[f.kind] ? `${id}-hint` : null].filter(Boolean).join(' ') || null;
        const blob = f.kind === 'blob' || (draft.tags && draft.tags[k] === TAG.BLOB);
        const readOnly = !isNew && isKey(c);
        const own = custom[c.name] || {};
        let control;
        if (own.control) {
          control = own.control;
        } else if (blob) {
          control = h('output', { id }, draft.tags ? cell(c, draft.tags[k], draft.values[k]) : '(not edited here)');
        } else if (f.kind === 'flag') {
          control = h('input', { id, name: c.name, type: 'checkbox', 'data-col': String(k), 'data-kind': 'flag',
            checked: draft.text[k] === '1', disabled: draft.nulls[k] || readOnly, 'aria-describedby': describedBy });
        } else {
          control = h('input', { id, name: c.name, 'data-col': String(k), 'data-kind': f.kind, ...INPUT_OF[f.kind], value: draft.text[k] ?? '',
            placeholder: draft.nulls[k] ? 'NULL' : (isNew ? 'default' : ''), disabled: draft.nulls[k],
            readonly: readOnly, 'aria-invalid': error ? 'true' : null, 'aria-describedby': describedBy });
        }
        return h('div', { class: `field${error ? ' invalid' : ''}` },
          own.control ? null : h('label', { for: id }, c.name, h('small', {}, ` ${c.type || ''}${notNull ? ' not null' : ''}${isKey(c) ? ' key' : ''}`)),
          control,
          !blob && !notNull && !readOnly ? h('label', { class: 'null-box' },
            h('input', { type: 'checkbox', 'data-null': String(k), name: `${c.name}-null`, checked: draft.nulls[k], 'aria-label': `${c.name} is NULL` }), ' NULL') : null,
          EXPECTED_HINT[f.kind] && !blob && !own.control ? h('small', { class: 'hint', id: `${id}-hint` }, EXPECTED_HINT[f.kind]) : null,
          own.after || null,
          error ? h('p', { class: 'field-error', id: `${id}-error`, role: 'alert' }, error) : null);
      }),
      h('p', { class: 'actions' },
        h('button', { type: 'submit' }, 'Add to changes'),
        h('a', { class: 'button', href: on.cancelHref }, 'Cancel'))));
}

// Dates are entered in the browser's locale (the date inputs show its form) and stored in the
// column's own form; the hint gives an example in the form the administrator sees.
const EXPECTED_HINT = { integer: 'Whole number', real: 'Number, decimal point',
  date: `Date, e.g. ${formatDate('2028-02-01')}`, datetime: `Date and time, e.g. ${formatDate('2028-02-01T13:30:00')}` };

function showJsonValue(v) {
  if (v === null) return h('span', { class: 'null' }, 'NULL');
  if (typeof v === 'object') {
    if ('$blob' in v) return h('span', { class: 'blob' }, `blob (${Math.floor((v.$blob.length * 3) / 4)} bytes)`);
    if ('$text' in v) return h('span', { class: 'textbytes', title: 'Text that is not UTF-8 (Base64 of its bytes)' }, `bytes ${v.$text}`);
    if ('$real' in v) return h('span', { class: 'num' }, v.$real);
    return JSON.stringify(v);
  }
  return typeof v === 'number' ? h('span', { class: 'num' }, String(v)) : String(v);
}

// old -> new for each column of a change or history entry.
export function diffTable(rows) {
  return h('table', { class: 'diff' },
    h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Column'), h('th', { scope: 'col' }, 'Old'), h('th', { scope: 'col' }, h('span', { class: 'visually-hidden' }, 'becomes')), h('th', { scope: 'col' }, 'New'))),
    h('tbody', {}, rows.map(([name, oldNode, newNode]) => h('tr', {}, h('th', { scope: 'row' }, name), h('td', {}, oldNode), h('td', { 'aria-hidden': 'true' }, '→'), h('td', {}, newNode)))));
}

// The most changes the review draws at first (a bulk change of a whole table makes tens of
// thousands): those the service refused are drawn whatever their number.
export const REVIEW_SHOWN = 500;

// shown: how many of the changes are drawn (on.showAll draws them all); the others are counted.
export function reviewView({ changes, busy, outcome, shown = REVIEW_SHOWN, notKept = false }, on) {
  const drawn = [];
  changes.forEach((ch, n) => { if (n < shown || ch.error || ch.conflict) drawn.push([n, ch]); });
  const hidden = changes.length - drawn.length;
  return h('section', { 'aria-labelledby': 'review-title' },
    h('h2', { id: 'review-title' }, 'Changes to apply'),
    outcome ? h('p', { class: `msg ${outcome.kind}`, role: 'status', id: 'outcome' }, outcome.text) : null,
    changes.length === 0 ? h('p', {}, 'No changes waiting.') : null,
    notKept && changes.length ? h('p', { class: 'msg error', role: 'alert', id: 'not-kept' },
      "These changes are too many for the tab's storage, so a reload would lose them: apply them before you reload or leave the page.") : null,
    h('ol', { class: 'changes' }, drawn.map(([n, ch]) => h('li', { class: `change ${ch.error ? 'failed' : ''}`, 'data-change': String(n), value: n + 1 },
      h('h3', {}, `${OP_TITLE[ch.op]} in ${ch.table}`, ch.op !== 'i' ? [' ', h('code', {}, ch.keyText)] : null),
      diffTable(reviewRows(ch).map(([c, old, now]) => [c.name, old ? cell(c, old.tag, old.value) : '',
        now === 'deleted' ? h('span', { class: 'null' }, '(deleted)') : cell(c, now.tag, now.value)])),
      ch.error ? h('p', { class: 'msg error', role: 'alert' }, ch.explanation ? [h('span', { class: 'explained' }, `Refused: ${ch.explanation}.`), '\n'] : null, ch.error) : null,
      ch.conflict ? conflictView(ch, n, on) : null,
      h('button', { type: 'button', onclick: () => on.discard(n) }, 'Discard this change')))),
    hidden ? h('p', { class: 'actions', id: 'review-hidden' }, `${hidden} more change(s) are not drawn here; Apply sends them all. `,
      on.showAll ? h('button', { type: 'button', id: 'review-show-all', onclick: on.showAll }, `Show all ${changes.length}`) : null) : null,
    changes.length ? h('p', { class: 'actions' },
      h('button', { type: 'button', id: 'apply', onclick: on.apply, disabled: busy }, busy ? 'Applying…' : `Apply ${changes.length} change(s)`)) : null);
}

function conflictView(ch, n, on) {
  const { columns, current, deletedBy } = ch.conflict;
  if (!current) {
    return h('div', { class: 'conflict' },
      h('p', { class: 'gone' }, deletedBy ? `This row was deleted by ${deletedBy.user} at ${formatDate(deletedBy.time)} since you read it.`
        : 'This row was deleted since you read it.'),
      h('p', { class: 'actions' },
        h('button', { type: 'button', class: 'take-current', onclick: () => on.discard(n) }, 'Drop my change'),
        ch.op === 'U' ? h('button', { type: 'button', class: 'reinsert', onclick: () => on.reinsert(n) }, 'Insert the row again') : null));
  }
  return h('div', { class: 'conflict' },
    h('p', {}, 'Someone changed this row since you read it:'),
    h('table', { class: 'diff' },
      h('thead', {}, h('tr', {}, ['Column', 'Original', 'Current', 'Intended'].map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, columns.map((k) => h('tr', {}, h('th', { scope: 'row' }, ch.columns[k].name),
        h('td', {}, cell(ch.columns[k], ch.tags[k], ch.values[k])),
        h('td', {}, cell(ch.columns[k], current.tags[k], current.values[k])),
        h('td', {}, ch.op === 'D' ? '(row deleted)' : cell(ch.columns[k], ch.newTags[k], ch.newValues[k])))))),
    h('p', { class: 'actions' },
      h('button', { type: 'button', class: 'take-current', onclick: () => on.takeCurrent(n) }, 'Take the current values'),
      h('button', { type: 'button', class: 'reapply', onclick: () => on.reapply(n) }, 'Re-apply my values')));
}

// Deleting a licence that has usage records: with them (listed), or the licence alone.
export function deleteLicenceView({ guid, stats }, on) {
  const n = stats.rows.length;
  return h('section', { 'aria-labelledby': 'delete-title' },
    h('h2', { id: 'delete-title' }, 'Delete licence ', h('code', {}, String(guid))),
    h('p', { id: 'delete-count' }, `This licence has ${n} usage record${n === 1 ? '' : 's'}. The service keeps no usage record without its licence: delete them with it?`),
    simpleTable(stats, { caption: `${n} usage records` }),
    h('p', { class: 'actions' },
      h('button', { type: 'button', class: 'danger', id: 'delete-with-records', onclick: on.withRecords }, `Delete the licence and its ${n} usage record${n === 1 ? '' : 's'}`),
      h('button', { type: 'button', id: 'delete-alone', onclick: on.alone }, 'Delete the licence only'),
      h('a', { class: 'button', href: on.cancelHref }, 'Cancel')));
}

// Asks before a logout forgets waiting changes or an edited form.
export function confirmLeave({ count }, on) {
  return h('dialog', { class: 'leave-layer', role: 'alertdialog', 'aria-labelledby': 'leave-title', 'aria-describedby': 'leave-text' },
    h('div', { class: 'leave' },
      h('h2', { id: 'leave-title' }, 'Log out?'),
      h('p', { id: 'leave-text' }, count ? `${count} change(s) are waiting and will be lost.` : 'A form you edited will be lost.'),
      h('p', { class: 'actions' },
        h('button', { type: 'button', id: 'leave-stay', onclick: on.stay }, 'Stay'),
        h('button', { type: 'button', class: 'danger', id: 'leave-confirm', onclick: on.leave }, 'Log out and lose them'))));
}

// ---- History ---------------------------------------------------------------------------------

// page: the page of the entries shown (place.js's historyPage, with hrefOf(upto) its neighbours'
// addresses); without it the newest are shown.
export function historyView({ entries, filters, total, page = null }, on) {
  const field = (id, text, control) => h('div', { class: 'field' }, h('label', { for: id }, text), control);
  const shown = page ? page.shown : entries.slice(0, HISTORY_SHOWN);
  const pager = (where) => (page ? h('nav', { class: 'actions pager', 'aria-label': `Pages of the history, ${where}` },
    page.newer !== null ? h('a', { class: 'button', href: page.hrefOf(page.newer), rel: 'prev' }, 'Newer') : null,
    h('span', { class: 'hint' }, shown.length ? `${page.start + 1}–${page.start + shown.length} of ${entries.length}` : `none of ${entries.length}`),
    page.older !== null ? h('a', { class: 'button', href: page.hrefOf(page.older), rel: 'next' }, 'Older') : null) : null);
  return h('section', { 'aria-labelledby': 'history-title' },
    h('div', { class: 'titlebar' }, h('h2', { id: 'history-title' }, 'Change history'), h('span', { id: 'history-count' }, `${entries.length} of ${total}`)),
    h('form', { class: 'filters', onsubmit: (e) => e.preventDefault(), onchange: on.historyFilter },
      field('h-table', 'Table', h('select', { id: 'h-table' }, ['', 'License', 'LicenseStat', 'Settings', 'Product', 'Company'].map((t) =>
        h('option', { value: t, selected: filters.table === t }, t || 'all')))),
      field('h-user', 'User', h('input', { id: 'h-user', value: filters.user })),
      field('h-from', 'From', h('input', { id: 'h-from', type: 'date', value: filters.from })),
      field('h-to', 'To', h('input', { id: 'h-to', type: 'date', value: filters.to })),
      field('h-key', 'Key', h('input', { id: 'h-key', value: filters.key, placeholder: 'e.g. {"ProductID":1}' }))),
    pager('above'),
    h('ol', { class: 'history', reversed: true, start: page ? String(entries.length - page.start) : null }, shown.map((e) => h('li', { class: 'entry' },
      h('p', {}, h('strong', {}, `#${e.Seq} ${e.Operation}`), ` ${e.TableName} `, h('code', {}, h('bdi', {}, e.RowKey)), ' by ', h('bdi', {}, e.UserName),
        ' from ', e.ClientAddress, ' at ', h('time', { datetime: e.Time, title: e.Time }, formatDate(e.Time)),
        e.ChangeSetId ? h('small', {}, ` change set ${e.ChangeSetId}`) : null),
      diffTable(entryColumns(e).map((name) => [name,
        e.old && name in e.old ? showJsonValue(e.old[name]) : '',
        e.new && name in e.new ? showJsonValue(e.new[name]) : h('span', { class: 'null' }, e.Operation === 'delete' ? '(deleted)' : '')]))))),
    pager('below'),
    !page && entries.length > HISTORY_SHOWN ? h('p', {}, `The newest ${HISTORY_SHOWN} of ${entries.length} are shown; narrow the filters to see others.`) : null);
}

// ---- Webhooks ------------------------------------------------------------------------------

// The endpoints events are sent to, a form to add one (its secret shown once, just after), and
// the delivery attempts of the last 7 days, newest first.
export function webhooksView({ endpoints, attempts, added }, on) {
  const field = (id, text, control) => h('div', { class: 'field' }, h('label', { for: id }, text), control);
  return h('section', { 'aria-labelledby': 'webhooks-title' },
    h('div', { class: 'titlebar' }, h('h2', { id: 'webhooks-title' }, 'Webhooks'), h('span', {}, `${endpoints.length} endpoints`)),
    added ? h('div', { class: 'msg info', id: 'webhook-secret', role: 'status' },
      h('p', {}, `Endpoint ${added.id} added. Its secret, shown this once: `, h('code', {}, added.secret)),
      h('p', {}, 'Keep it where the receiver verifies the signatures (docs/events.md).')) : null,
    h('table', { class: 'grid', id: 'webhook-endpoints' },
      h('thead', {}, h('tr', {}, ['Id', 'URL', 'Events', 'Created', 'Delivered', 'Failed', 'Status'].map((t) => h('th', {}, t)),
        h('th', {}, h('span', { class: 'visually-hidden' }, 'Actions')))),
      h('tbody', {}, endpoints.map((e) => h('tr', {},
        h('td', {}, String(e.id)), h('td', {}, e.url), h('td', {}, eventsText(e.events)),
        h('td', {}, h('time', { datetime: e.created, title: e.created }, formatDate(e.created))), h('td', { class: 'num' }, String(e.delivered)),
        h('td', { class: 'num' }, String(e.failed)), h('td', {}, endpointStatus(e)),
        h('td', {}, h('button', { type: 'button', onclick: () => on.test(e.id) }, 'Send a test'),
          h('button', { type: 'button', onclick: () => on.remove(e.id) }, 'Remove')))))),
    h('form', { class: 'filters', id: 'webhook-add', onsubmit: on.add },
      field('w-url', 'URL', h('input', { id: 'w-url', name: 'url', required: true, placeholder: 'https://hooks.example.com/quarn' })),
      field('w-events', 'Events', h('input', { id: 'w-events', name: 'events', placeholder: 'all, or e.g. license.expiring-soon,license.expired' })),
      h('button', { type: 'submit' }, 'Add endpoint')),
    h('h3', {}, 'Delivery attempts'),
    h('table', { class: 'grid', id: 'webhook-attempts' },
      h('thead', {}, h('tr', {}, ['Time', 'Endpoint', 'Event', 'Type', 'Result', 'Answer'].map((t) => h('th', {}, t)))),
      h('tbody', {}, attempts.map((a) => h('tr', {},
        h('td', {}, h('time', { datetime: a.time, title: a.time }, formatDate(a.time))), h('td', { class: 'num' }, String(a.endpoint)),
        h('td', {}, h('code', {}, a.event)), h('td', {}, a.type), h('td', {}, a.result), h('td', {}, attemptText(a)))))));
}

// ---- Accounts and tokens -------------------------------------------------------------------

const roleSelect = (id, roles, value, label) =>
  h('select', { id, 'aria-label': label }, roles.map((r) => h('option', { value: r, selected: r === value ? true : null }, r)));

// The administrators' page: every account with its role, state and last login, and a form for
// a new one.
export function accountsView({ accounts, me }, on) {
  const rows = accountRows(accounts, me);
  return h('section', { 'aria-labelledby': 'accounts-title' },
    h('div', { class: 'titlebar' }, h('h2', { id: 'accounts-title' }, 'Accounts'), h('span', {}, `${rows.length} accounts`)),
    h('table', {}, h('caption', {}, 'Personal accounts'),
      h('thead', {}, h('tr', {}, ['Name', 'Role', 'State', 'Last login', 'Created', 'Actions'].map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, rows.map((a) => h('tr', {},
        h('td', {}, h('bdi', {}, a.name)),
        h('td', {}, roleSelect(`role-${a.name}`, ROLES, a.role, `Role of ${a.name}`)),
        h('td', {}, a.enabled ? 'enabled' : 'disabled'),
        h('td', {}, a.lastLogin), h('td', {}, a.created),
        h('td', { class: 'actions' },
          h('button', { type: 'button', onclick: () => on.setRole(a.name, document.getElementById(`role-${a.name}`).value) }, 'Set role'),
          h('button', { type: 'button', onclick: () => on.setEnabled(a.name, !a.enabled) }, a.enabled ? 'Disable' : 'Enable'),
          a.self ? null : h('button', { type: 'button', class: 'danger', onclick: () => on.remove(a.name) }, 'Remove')))))),
    h('form', { class: 'filters', id: 'new-account', onsubmit: on.add, 'aria-labelledby': 'new-account-title' },
      h('h3', { id: 'new-account-title' }, 'New account'),
      h('div', { class: 'field' }, h('label', { for: 'acc-name' }, 'Name'), h('input', { id: 'acc-name', name: 'name', required: true, autocomplete: 'off' })),
      h('div', { class: 'field' }, h('label', { for: 'acc-role' }, 'Role'), roleSelect('acc-role', ROLES, 'reader', 'Role')),
      h('div', { class: 'field' }, h('label', { for: 'acc-password' }, 'Password'),
        h('input', { id: 'acc-password', name: 'password', type: 'password', required: true, autocomplete: 'new-password' })),
      h('button', { type: 'submit' }, 'Add account')));
}

// Everyone's own page: their password and their tokens. created: a token just made ({Name,
// Token}), shown this once.
export function myAccountView({ user, role, account, tokens, created }, on) {
  return h('section', { 'aria-labelledby': 'me-title' },
    h('h2', { id: 'me-title' }, 'My account: ', h('bdi', {}, user), ` (${role})`),
    account ? h('form', { class: 'filters', id: 'my-password', onsubmit: on.changePassword, 'aria-labelledby': 'pw-title' },
      h('h3', { id: 'pw-title' }, 'Change my password'),
      h('div', { class: 'field' }, h('label', { for: 'pw-current' }, 'Current password'),
        h('input', { id: 'pw-current', type: 'password', required: true, autocomplete: 'current-password' })),
      h('div', { class: 'field' }, h('label', { for: 'pw-new' }, 'New password'),
        h('input', { id: 'pw-new', type: 'password', required: true, autocomplete: 'new-password' })),
      h('div', { class: 'field' }, h('label', { for: 'pw-again' }, 'New password again'),
        h('input', { id: 'pw-again', type: 'password', required: true, autocomplete: 'new-password' })),
      h('button', { type: 'submit' }, 'Change password'))
      : h('p', {}, 'This login has no personal account: its password is set in the settings file.'),
    h('h3', {}, 'My tokens'),
    created ? h('p', { class: 'msg info', role: 'status', id: 'new-token' }, `Token ${created.Name}, shown this once: `,
      h('code', {}, created.Token)) : null,
    h('table', {}, h('caption', {}, 'Tokens for scripts'),
      h('thead', {}, h('tr', {}, ['Name', 'Owner', 'Role', 'Expires', 'Last used', 'From', 'Actions'].map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, tokens.map((t) => h('tr', {},
        h('td', {}, h('bdi', {}, t.Name)), h('td', {}, h('bdi', {}, t.Owner)), h('td', {}, t.Role), h('td', {}, t.Expires),
        h('td', {}, t.LastUsed || ''), h('td', {}, t.LastUsedFrom || ''),
        h('td', {}, h('button', { type: 'button', class: 'danger', onclick: () => on.revoke(t.Name) }, 'Revoke')))))),
    account ? h('form', { class: 'filters', id: 'new-token-form', onsubmit: on.createToken, 'aria-labelledby': 'tok-title' },
      h('h3', { id: 'tok-title' }, 'New token'),
      h('div', { class: 'field' }, h('label', { for: 'tok-name' }, 'Name'), h('input', { id: 'tok-name', required: true, autocomplete: 'off' })),
      h('div', { class: 'field' }, h('label', { for: 'tok-role' }, 'Role'), roleSelect('tok-role', tokenRoles(role), 'reader', 'Role')),
      h('div', { class: 'field' }, h('label', { for: 'tok-days' }, 'Days'), h('input', { id: 'tok-days', type: 'number', min: '1', max: '3650', value: '90' })),
      h('button', { type: 'submit' }, 'Create token')) : null);
}

// ---- The start page and the pages of a company or product ----------------------------------

// A figure: its count as a link to the licences list filtered to what it counts (filters), or
// as text when that is no filter at all (the list keeps the filters it has at an address that
// names none).
function figure(name, count, text, filters) {
  const content = [h('strong', { class: 'count' }, String(count)), ' ', text];
  return h('li', { 'data-figure': name }, Object.keys(filters).length ? h('a', { href: licencesHref(filters) }, content) : h('span', {}, content));
}

// The figures of licences (dashboard.js's licenceFigures) as links; base: the filters of the
// licences counted ({company: id} on a company's page).
function figureList(f, base = {}) {
  const links = figureFilters(base);
  return h('ul', { class: 'figures' },
    f.soon.map((s) => figure(`soon-${s.days}`, s.count, `expiring within ${s.days} days`, links.soon(s.days))),
    figure('expired-active', f.expiredActive, 'expired but not blocked', links.expiredActive),
    figure('blocked', f.blocked, 'blocked', links.blocked),
    figure('licences', f.licences, `licences, ${f.seats} seats`, links.licences));
}

// What needs attention, after login: figures (dashboard.js), seats and licences per product
// (lines: productLines), and the latest changes (changes: latestChanges, null while read;
// changesError: why they could not be read).
export function startView({ figures, lines, changes, changesError }) {
  const links = figureFilters();
  return h('section', { 'aria-labelledby': 'start-title' },
    h('h2', { id: 'start-title' }, 'What needs attention'),
    figureList(figures),
    h('div', { class: 'pair' },
      h('section', { 'aria-labelledby': 'per-product-title' },
        h('h3', { id: 'per-product-title' }, 'Licences and seats per product'),
        h('table', { class: 'grid', id: 'per-product' },
          h('thead', {}, h('tr', {}, ['Product', 'Licences', 'Seats'].map((t) => h('th', { scope: 'col' }, t)))),
          h('tbody', {}, lines.map((p) => h('tr', { 'data-product': String(p.id) },
            h('th', { scope: 'row' }, h('a', { href: rowHref('Product', JSON.stringify({ ProductID: p.id })) }, h('bdi', {}, p.name))),
            h('td', { class: 'num' }, h('a', { href: licencesHref(links.product(p.id)) }, String(p.licences))),
            h('td', { class: 'num' }, String(p.seats))))))),
      h('section', { 'aria-labelledby': 'latest-title' },
        h('h3', { id: 'latest-title' }, 'Latest changes'),
        changesError ? h('p', { class: 'msg error', role: 'alert' }, changesError)
          : !changes ? h('p', {}, 'Loading the history…')
            : changes.length === 0 ? h('p', { id: 'latest-changes' }, 'No changes recorded.')
              : h('ol', { class: 'latest', id: 'latest-changes' }, changes.map((c) => h('li', {},
                h('a', { href: historyHref(c.table, c.key) }, `#${c.seq} ${c.operation} ${c.table} `, h('code', {}, c.key)),
                ' by ', h('bdi', { class: 'who' }, c.user || 'unknown'), ' at ', h('time', { datetime: c.time }, formatDate(c.time))))),
        h('p', {}, h('a', { href: '#/history' }, 'The whole history')))));
}

// A table's rows as a searched, sorted list drawing only the rows in sight (companies,
// products): order from lists.js's tableOrder; link(row) the address of a row's page.
export function tableListView({ title, table, data, order, search, sort, decorate, link, writable }, on) {
  return h('section', { 'aria-labelledby': 'table-title' },
    h('div', { class: 'titlebar' }, h('h2', { id: 'table-title' }, title),
      h('span', { id: 'list-count', 'aria-live': 'polite' }, `${order.length} of ${data.rows.length}`),
      writable ? h('a', { class: 'button', href: newHref(table) }, 'New row') : null),
    h('form', { class: 'filters', onsubmit: (e) => e.preventDefault(), oninput: on.filter },
      h('div', { class: 'field' }, h('label', { for: 'search' }, 'Search'),
        h('input', { id: 'search', type: 'search', value: search, placeholder: 'text in any text column' }))),
    virtualTable({ data, order, sort, label: title, link, decorate }, on));
}

// A company's or product's page: its fields, then its licences' figures (licenceFigures with
// where), a link to the licences list filtered to it, and its licences in the list of rows in
// sight (order: indexes of the licences, sorted as sort says).
export function ownerView({ table, data, index, title, writable, figures, base, licences, order, sort, decorate, what }, on) {
  const keyCols = data.columns.filter(isKey).map((c) => c.name);
  const key = {};
  keyCols.forEach((n) => { key[n] = data.rows[index][data.columns.findIndex((c) => c.name === n)]; });
  const next = figures.next;
  return h('section', { 'aria-labelledby': 'row-title' },
    h('h2', { id: 'row-title' }, title),
    rowActions(table, JSON.stringify(key), '', writable),
    fieldList(data, index),
    h('section', { 'aria-labelledby': 'owner-licences-title' },
      h('div', { class: 'titlebar' },
        h('h3', { id: 'owner-licences-title' }, `Licences of this ${what}`),
        h('a', { class: 'button', id: 'owner-list', href: licencesHref(base) }, 'Open in the licences list')),
      h('dl', { class: 'fields owner-figures' },
        h('dt', {}, 'Licences'), h('dd', { id: 'owner-count' }, String(figures.licences)),
        h('dt', {}, 'Seats'), h('dd', { id: 'owner-seats' }, String(figures.seats)),
        h('dt', {}, 'Next expiry'), h('dd', { id: 'owner-next' }, next
          ? h('a', { href: licenceHref(licences.rows[next.index][0]) }, h('time', { datetime: next.day }, formatDate(next.day)))
          : 'none')),
      figureList(figures, base),
      virtualTable({ data: licences, order, sort, label: `Licences of ${title}`, link: (row) => licenceHref(row[0]), decorate }, on)));
}
