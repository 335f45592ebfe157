// The console page: the one module that touches the page at its start. It routes the address
// (#/view/...) to a view, hands each view the data it shows from the page's state (state.js)
// and turns the page's events into changes of that state. What it decides is in the modules
// that need no page, tested under node; this one draws and listens.
import { Api, KIND, ServiceError } from './api.js';
import { ConsoleState } from './state.js';
import { colIndex, fieldsOf, findByKey, findRow, isKey, keyJson, keyOf } from './values.js';
import { valueAt } from './format.js';
import { NO_FILTERS, foreignNames, licenceOrder, nextSort, sortRowsBy, tableOrder, textIndex } from './lists.js';
import { OWNERS, licencePage, ownerPage, rowKeys } from './pages.js';
import { latestChanges, licenceFigures, productLines } from './dashboard.js';
import { TABLES, deleteOf, deletes, editDraft, insertOf, newDraft, reapplied, reinserted, tookCurrent, updateOf } from './changes.js';
import { filterHistory } from './history.js';
import { attemptText, eventsOf } from './webhooks.js';
import { editBackHref, historyAddressOf, historyPageHref, licenceHref, licenceQuery, parseRoute, rowHref } from './routes.js';
import { COLUMNS_KEY, addressOfList, addressOfTableList, addressStep, tableListOfAddress, choiceOf, chosenColumns, columnWidths, foreignParts, historyPage, licenceKeys,
  listOfAddress, placeOf, topOfPlace, topShowing } from './place.js';
import * as V from './views.js';
import { canWrite, tokenRequest } from './accounts.js';
import { announceView, closeModal, sameView, showModal, skipToContent } from './access.js';
import {
  actionChanges, actionSummary, blockColumn, columnTexts, guidAt, keyShape, keyShapeText, freshKey, newLicenceDraft, newLicenceErrors,
  newSelection, selectAll, selectRow, selectedIndexes, selectionCounts, withActionChanges,
} from './actions.js';
import { combobox } from './pickers.js';
import { ERRORS_SHOWN, exportFile, importCsv, importSummary, sizeRefusal } from './transfer.js';

const api = new Api();
const state = new ConsoleState(api, sessionStorage);
const app = document.getElementById('app');
const currentRoute = () => parseRoute(location.hash);

// ---- Messages and errors ------------------------------------------------------------------

function say(text, kind = 'info') {
  const box = document.getElementById('message');
  if (box) box.replaceChildren(...(text ? [V.message({ kind, text })] : []));
}

function fail(error) {
  if (error instanceof ServiceError && error.kind === KIND.SessionExpired) return; // the login layer shows it
  console.warn(error);
  say(error.message || String(error), 'error');
}

// ---- Login layer --------------------------------------------------------------------------

function showLogin(text = '') {
  state.login = { shown: true, text, busy: false };
  drawLogin();
}

// The login is a modal dialog: the page behind it is inert. Escape closes it only while the
// session is still valid; without one it must be answered.
let focusBeforeLogin = null;
function drawLogin() {
  const layer = document.querySelector('.login-layer');
  if (!state.login.shown) {
    if (layer) { closeModal(layer); if (focusBeforeLogin && focusBeforeLogin.isConnected) focusBeforeLogin.focus(); }
    return;
  }
  const next = V.loginView({ ...state.login, user: api.user }, { login: onLogin });
  if (layer) layer.replaceChildren(...next.childNodes);
  else {
    focusBeforeLogin = document.activeElement;
    showModal(next, () => {
      if (!api.session) return false;
      state.login = { shown: false, text: '', busy: false };
      drawLogin();
      return true;
    });
  }
  const focus = document.querySelector(api.user ? '#login-password' : '#login-user');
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
    performance.mark('login-done');
    state.login = { shown: false, text: '', busy: false };
    drawLogin();
    if (!document.querySelector('.shell')) start(); else route();
  } catch (e) {
    state.login = { shown: true, busy: false, text: e.message };
    drawLogin();
  }
}

api.onExpired = (error) => showLogin(error.message);

// Logging out forgets the waiting changes and the forms: asked first when there are some.
async function logout() {
  if (state.unsaved() && !document.querySelector('.leave-layer')) {
    const stay = () => { closeModal(layer); const b = document.getElementById('logout'); if (b) b.focus(); };
    const layer = V.confirmLeave({ count: state.pending.length }, {
      leave: () => { closeModal(layer); endSession(); },
      stay,
    });
    showModal(layer, () => { stay(); return false; });
    layer.querySelector('button').focus();
    return;
  }
  endSession();
}

async function endSession() {
  await api.logout();
  state.reset();
  selection = newSelection();
  app.replaceChildren();
  showLogin('You have logged out.');
}

// ---- Licences list --------------------------------------------------------------------------

const licenceOrderNow = () => licenceOrder(state.data.licences, state.list, state.list.search.trim() ? state.searchIndex() : null,
  Date.now(), licenceLookups());
// A company's or product's name beside its number, the name isolated (place.js's foreignParts).
const decorator = () => {
  const named = foreignParts(licenceLookups());
  return (c, row) => { const parts = named(c, row); return parts ? V.nameCell(parts) : null; };
};

// The names the licences' CompanyID and ProductID point to (lists.js's foreignNames), made again
// only when one of the three tables was read again.
let lookupsMade = null;
function licenceLookups() {
  const { licences, companies, products } = state.data;
  const m = lookupsMade;
  if (!m || m.licences !== licences || m.companies !== companies || m.products !== products) {
    lookupsMade = { licences, companies, products, lookups: foreignNames(licences, 'License', { Company: companies, Product: products }) };
  }
  return lookupsMade.lookups;
}

function sortBy(col) {
  state.list.sort = nextSort(state.list.sort, col);
  performance.mark('sort-start');
  redrawLicences(col);
}

// ---- The list's place: its state in the address, the place scrolled to per history entry ----

// The width the list is drawn in: the page's, less main's padding, the frame and its scroll bar.
let scrollbar = -1;
function listWidth() {
  const main = document.getElementById('main');
  if (scrollbar < 0) {
    const probe = V.h('div');
    probe.style.cssText = 'overflow: scroll; width: 100px; height: 10px; position: absolute; visibility: hidden';
    document.body.append(probe);
    scrollbar = probe.offsetWidth - probe.clientWidth;
    probe.remove();
  }
  const style = getComputedStyle(main);
  return Math.max(200, main.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 2 - scrollbar);
}

// The columns the list shows: the administrator's choice (kept in localStorage), else those
// that fit.
function listColumns(data = state.data.licences) {
  const columns = data.columns, width = listWidth();
  const choice = choiceOf(localStorage.getItem(COLUMNS_KEY));
  const shown = chosenColumns(columns, choice, width);
  return { shown, widths: columnWidths(columns, shown, width), chosen: Boolean(choice), width };
}

// Writes the list's state into the address: a new step of Back for a deliberate change, the same
// step while one field is typed into (field: its id).
let typedLast = '', addressTimer = 0;
function writeListAddress(field = '') {
  clearTimeout(addressTimer);
  addressTimer = 0;
  const next = addressOfList(state.list, state.data.licences.columns);
  const step = addressStep(location.hash, next, { typing: field, typedLast });
  typedLast = field;
  if (step === 'push') history.pushState({}, '', next);
  else if (step === 'replace') history.replaceState({}, '', next);
  listAddress = location.hash;
}

// The address the list on the page was drawn for or wrote last: events of a list the address no
// longer names (Back was pressed, the browser ends an input's editing) change nothing.
let listAddress = '';
window.addEventListener('hashchange', () => { clearTimeout(addressTimer); addressTimer = 0; });


// Keeps where a view is scrolled to in its history entry (history.state.place), a moment after
// the scrolling ends, and only while the entry is the one it was scrolled in.
let placeTimer = 0;
function keepPlace(made) {
  const href = location.href;
  clearTimeout(placeTimer);
  placeTimer = setTimeout(() => { if (location.href === href) savePlace(made()); }, 150);
}
const savePlace = (place) => history.replaceState({ ...(history.state || {}), place }, '', location.href);
const placeNow = () => (history.state && history.state.place) || null;

// The list's place: the first row in sight by its GUID (it is found again if rows moved).
function listPlace(scroller, order) {
  return { view: 'licences', ...placeOf(scroller.scrollTop, order, licenceKeys(state.data.licences), V.ROW_HEIGHT) };
}

// Scrolls the list to a place kept, else to the row opened last; keeps its place from then on.
function placeList(scroller, order, place, open) {
  let top = 0;
  if (place && place.view === 'licences') top = topOfPlace(place, order, licenceKeys(state.data.licences), V.ROW_HEIGHT);
  else if (open >= 0) top = topShowing(order.indexOf(open), scroller.clientHeight, V.ROW_HEIGHT);
  if (top > 0) { scroller.redraw(); scroller.scrollTop = top; }
  scroller.addEventListener('scroll', () => keepPlace(() => listPlace(scroller, order)), { passive: true });
  // A licence opened from the list: the list's address names it and its entry keeps the place.
  scroller.addEventListener('click', (e) => {
    const a = e.target.closest && e.target.closest('a[href^="#/licence/"]');
    if (!a || currentRoute().view !== 'licences') return;
    state.list.row = parseRoute(a.getAttribute('href')).args[0] || '';
    clearTimeout(placeTimer);
    history.replaceState({ ...(history.state || {}), place: listPlace(scroller, order) }, '', addressOfList(state.list, state.data.licences.columns));
    listAddress = location.hash;
  });
}

// The data index of the licence opened last (state.list.row), found once per read and GUID.
let opened = { data: null, guid: '', index: -1 };
const openIndex = () => {
  const d = state.data.licences, guid = state.list.row;
  if (!guid) return -1;
  // The data sets are kept current in place (rows added and taken out): the index is found again
  // when its row is no longer that licence.
  if (opened.data !== d || opened.guid !== guid || opened.n !== d.rows.length
    || (opened.index >= 0 && licenceKeys(d)(opened.index) !== guid)) {
    const keys = licenceKeys(d);
    let index = -1;
    for (let i = 0; i < d.rows.length && index < 0; i++) if (keys(i) === guid) index = i;
    opened = { data: d, guid, index, n: d.rows.length };
  }
  return opened.index;
};

// place: where to scroll the list (a place kept), else to the row opened last.
function drawLicences(main, place = null) {
  const d = state.data.licences;
  const order = shownOrder = licenceOrderNow();
  const open = openIndex();
  const cols = listColumns();
  const node = V.licencesView({
    data: d, order, filters: state.list, sort: state.list.sort, companies: state.data.companies,
    products: state.data.products, decorate: decorator(), writable: canWrite(api.role, 'License'), select: selectOf(d, order, { counts: true }),
    shown: cols.shown, widths: cols.widths, open,
    chooser: V.columnChooser({ columns: d.columns, shown: cols.shown, chosen: cols.chosen }, { chooseColumns, fitColumns }),
  }, { filter: onFilter, sort: sortBy, ...selectionHandlers });
  main.replaceChildren(node);
  withTransfer(node, { view: 'licences', table: 'License', rows: () => ({ data: state.data.licences, order: licenceOrderNow() }) });
  for (const [id, v] of [['f-company', state.list.company], ['f-product', state.list.product], ['f-blocked', state.list.blocked], ['f-expiry', state.list.expiry]]) {
    node.querySelector(`#${id}`).value = v;
  }
  placeList(node.querySelector('.scroller'), order, place, open);
  listDrawnWidth = cols.width;
  listCols = cols;
}
let listCols = null;

// The column chooser: the columns ticked are kept (by name) and the list drawn with them, in the
// same place.
function chooseColumns(e) {
  const box = e.currentTarget;
  const names = [...box.querySelectorAll('input[type=checkbox]:checked')].map((i) => i.value);
  if (names.length) localStorage.setItem(COLUMNS_KEY, JSON.stringify(names)); else localStorage.removeItem(COLUMNS_KEY);
  redrawColumns(e.target && e.target.dataset.column ? `#columns input[data-column="${CSS.escape(e.target.dataset.column)}"]` : '#columns summary');
}

function fitColumns() {
  localStorage.removeItem(COLUMNS_KEY);
  redrawColumns('#columns summary');
}

function redrawColumns(focus) {
  const main = document.getElementById('main');
  const old = main.querySelector('.scroller');
  drawLicences(main, old ? listPlace(old, licenceOrderNow()) : null);
  main.querySelector('#columns').open = true;
  const el = main.querySelector(focus);
  if (el) el.focus();
}

// When the window's width changes the columns that fit change: drawn again, in the same place.
let listDrawnWidth = 0, resizeTimer = 0;
window.addEventListener('resize', () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => {
    if (currentRoute().view !== 'licences' || !document.querySelector('#main .scroller') || !state.data.licences) return;
    if (choiceOf(localStorage.getItem(COLUMNS_KEY)) || listWidth() === listDrawnWidth) return;
    const open = document.querySelector('#columns') && document.querySelector('#columns').open;
    redrawColumns('#main');
    if (!open) document.querySelector('#columns').open = false;
  }, 200);
});

// While the whole list is on its way (a long one, a slow line), its first screen: the first
// licences in the list's own order, from a small read, with the companies' and products' names.
// Only the list as it starts (not searched, filtered or sorted) begins with them; it waits,
// inert, for the whole list, which is asked for once this screen is painted.
async function drawFirstScreen(main, current) {
  const unsorted = Object.keys(NO_FILTERS).every((k) => k === 'days' || state.list[k] === NO_FILTERS[k]);
  if (!unsorted) return;
  const count = Math.ceil(window.innerHeight / V.ROW_HEIGHT) + 5;
  const [first, companies, products] = await Promise.all([state.loadFirstLicences(count), state.loadTable('Company'), state.loadTable('Product')]);
  if (!first || !current() || state.data.licences) return;
  const order = first.rows.map((_, i) => i);
  const named = foreignParts(foreignNames(first, 'License', { Company: companies, Product: products }));
  const cols = listColumns(first); // the columns the whole list will have
  const node = V.licencesView({
    data: first, order, filters: state.list, sort: null, companies, products,
    decorate: (c, row) => { const parts = named(c, row); return parts ? V.nameCell(parts) : null; },
    writable: canWrite(api.role, 'License'), select: selectOf(first, order, { counts: true }), shown: cols.shown, widths: cols.widths,
    chooser: V.columnChooser({ columns: first.columns, shown: cols.shown, chosen: cols.chosen }, {}),
  }, { ...selectionHandlers, filter: () => {}, sort: () => {} });
  withTransfer(node, { view: 'licences', table: 'License', rows: () => ({ data: first, order }) }); // as the whole list has it
  node.inert = true;
  node.querySelector('#licence-count').textContent = `${first.rows.length} of …`;
  const heading = node.querySelector('h2');
  heading.setAttribute('elementtiming', 'first-screen');
  const painted = onScreen('first-screen');
  main.replaceChildren(node);
  await painted;
}

// Resolves once the element marked elementtiming=name is on the screen (the browser's Element
// Timing), where the browser reports it; else after the next two frames. At most 300 ms.
function onScreen(name) {
  return new Promise((resolve) => {
    let observer = null;
    const done = () => { clearTimeout(timer); if (observer) observer.disconnect(); resolve(); };
    const timer = setTimeout(done, 300);
    if ((PerformanceObserver.supportedEntryTypes || []).includes('element')) {
      observer = new PerformanceObserver((list) => { if (list.getEntries().some((e) => e.identifier === name)) done(); });
      observer.observe({ type: 'element' });
    } else {
      requestAnimationFrame(() => requestAnimationFrame(done));
    }
  });
}

// Redraws the list in place (focus stays where it was).
function redrawLicences(sortCol) {
  const main = document.getElementById('main');
  const old = main.querySelector('.scroller');
  const height = old.clientHeight; // the page is laid out still: nothing changed since it was drawn
  const order = shownOrder = licenceOrderNow();
  const cols = listCols || listColumns(); // those of the list drawn: the width changed not since
  const view = V.virtualTable({ data: state.data.licences, order, sort: state.list.sort, label: 'Licences', height,
    link: (row) => licenceHref(row[0]), decorate: decorator(), select: selectOf(state.data.licences, order),
    shown: cols.shown, widths: cols.widths, open: openIndex() }, { sort: (col) => {
    state.list.sort = nextSort(state.list.sort, col);
    redrawLicences(col);
  }, select: selectionHandlers.select });
  old.replaceWith(view);
  main.querySelector('#licence-count').textContent = `${order.length} of ${state.data.licences.rows.length}`;
  updateSelectionBar();
  if (sortCol !== undefined) {
    state.list.row = '';
    writeListAddress();
    const b = view.querySelector(`button.sort[data-col="${CSS.escape(state.data.licences.columns[sortCol].name)}"]`);
    if (b) b.focus();
  }
  placeList(view, order, null, -1);
  view.redraw();
  requestAnimationFrame(() => performance.mark('list-drawn'));
}

function onFilter(event) {
  if (!event.currentTarget.isConnected || location.hash !== listAddress) return;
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
  // Typed text goes into the address a moment after the last key, a choice at once.
  const t = event.target;
  if (event.type === 'input' && t.tagName === 'INPUT') {
    clearTimeout(addressTimer);
    addressTimer = setTimeout(() => writeListAddress(t.id), 300);
  } else {
    f.row = '';
    writeListAddress();
  }
}

// ---- Selection and licence actions -----------------------------------------------------------

// The licences selected in the list (by GUID: they stay selected while the list scrolls, is
// sorted or filtered, and after a read again) and the rows the list shows now.
let selection = newSelection();
let shownOrder = [];

// The list's selection for a role that may change licences (none for a reader); counts: with
// the counts its bar shows (for a list drawn anew).
function selectOf(d, order, { counts = false } = {}) {
  if (!canWrite(api.role, 'License')) return null;
  const g = colIndex(d, 'LicenseGUID');
  return { has: (i) => selection.keys.has(String(valueAt(d, i, g))), name: (row) => `licence ${row[g]}`,
    counts: counts ? selectionCounts(selection, d, order) : null };
}

// The drawn rows' checkboxes and the bar's words as the selection is now (in place: the focus
// stays on the checkbox pressed).
function updateSelectionBar() {
  const bar = document.getElementById('selection-bar');
  if (!bar) return;
  const d = state.data.licences;
  V.updateSelectionBar(bar, { counts: selectionCounts(selection, d, shownOrder), shown: shownOrder.length });
  const g = colIndex(d, 'LicenseGUID');
  for (const box of document.querySelectorAll('.scroller input[data-pos]')) {
    const i = shownOrder[Number(box.dataset.pos)];
    const on = i !== undefined && selection.keys.has(String(valueAt(d, i, g)));
    box.checked = on;
    box.closest('tr').classList.toggle('selected', on);
  }
}

const selectionHandlers = {
  select: (pos, shift) => { selectRow(selection, state.data.licences, shownOrder, pos, { shift }); updateSelectionBar(); },
  selectAll: () => { selectAll(selection, state.data.licences, shownOrder); updateSelectionBar(); },
  selectNone: () => { selection = newSelection(); updateSelectionBar(); },
  bulk: (action) => act(selectedIndexes(selection, state.data.licences), action).catch(fail),
};

const VERBS = { extend: 'extended', block: 'blocked', unblock: 'unblocked', move: 'moved' };

// An action on the licences at these rows: its changes go onto the waiting list (each in place
// of a waiting update of its row) and the review shows them; nothing is put there while one
// of them is refused, and an action that changes nothing only says so.
async function act(indexes, action) {
  if (state.applying) { say('Changes are being applied: wait for their answer first.', 'error'); return; }
  if (action.kind === 'delete') return deleteSelected(indexes);
  if (action.kind === 'move' && !action.company) { say('Choose the company to move it to first.', 'error'); return; }
  if (action.kind === 'extend' && action.how.to === '') { say('Choose the date to extend to first.', 'error'); return; }
  const d = state.data.licences;
  const columns = await state.columnsOf('License', d);
  const result = actionChanges(d, columns, indexes, action, state.pending);
  if (result.errors.length) {
    const [first] = result.errors;
    say(`${actionSummary(VERBS[action.kind], { ...result, changes: [] })} ${guidAt(d, first.index)}: ${Object.values(first.errors)[0]}`, 'error');
    return;
  }
  if (!result.changes.length) { say(actionSummary(VERBS[action.kind], result)); return; }
  state.pending = withActionChanges(state.pending, result.changes);
  state.save();
  state.outcome = { kind: 'info', text: `${actionSummary(VERBS[action.kind], result)} Press Apply to send the changes.` };
  selection = newSelection();
  location.hash = '#/review';
}

// Deleting the selected licences, each with its usage records (as one licence's delete): their
// records are read first and counted, and the administrator confirms.
async function deleteSelected(indexes) {
  const main = document.getElementById('main');
  const d = state.data.licences;
  const guids = indexes.map((i) => guidAt(d, i));
  say(`Reading the usage records of ${guids.length} licence(s)…`);
  const stats = new Array(guids.length);
  let next = 0;
  const worker = async () => { while (next < guids.length) { const n = next++; stats[n] = await state.loadStats(guids[n]); } };
  await Promise.all(Array.from({ length: Math.min(6, guids.length) }, worker));
  say('');
  const withRecords = stats.filter((s) => s.rows.length).length;
  const records = stats.reduce((n, s) => n + s.rows.length, 0);
  main.replaceChildren(V.deleteSelectionView({ count: guids.length, withRecords, records }, {
    cancel: () => { drawLicences(main, placeNow()); document.body.dataset.drawn = 'licences'; },
    confirm: () => {
      const keys = new Set(indexes.map((i) => keyJson(keyOf(d, i))));
      state.pending = state.pending.filter((ch) => !(ch.table === 'License' && ch.op === 'U' && keys.has(ch.keyText)));
      indexes.forEach((i, n) => {
        const keyText = keyJson(keyOf(d, i));
        if (deletes(state.pending, 'License', keyText)) return;
        stats[n].rows.forEach((_, r) => {
          const key = keyJson(keyOf(stats[n], r));
          if (!deletes(state.pending, 'LicenseStat', key)) state.queue(deleteOf('LicenseStat', key, stats[n], r), guids[n]);
        });
        state.queue(deleteOf('License', keyText, d, i));
      });
      state.outcome = { kind: 'info', text: `${guids.length} licence(s) and ${records} usage record(s) will be deleted: press Apply to send the changes.` };
      selection = newSelection();
      location.hash = '#/review';
    },
  }));
  document.body.dataset.drawn = 'delete';
  const first = main.querySelector('#delete-selected');
  if (first) first.focus();
}

// The actions of a licence's page (for a role that may change it).
function licenceActionsOf(licences, index) {
  if (!canWrite(api.role, 'License')) return null;
  const block = blockColumn(licences);
  const v = block ? valueAt(licences, index, block.col) : null;
  const guid = guidAt(licences, index);
  return V.licenceActions({ blocked: block ? (block.blocked === 1 ? Boolean(v) : v === 0) : false, companies: state.data.companies }, {
    act: (action) => {
      const d = state.data.licences;
      const i = findRow(d, (n) => guidAt(d, n) === guid);
      if (i < 0) { say('This licence is not in the data read any more.', 'error'); return; }
      act([i], action).catch(fail);
    },
  });
}

// A new licence's form: a fresh GUID and key in the table's forms (another key at a press),
// issued today, its company and product found by their names.
function newLicenceCustom(columns, fields, draft, redraw, errors) {
  const d = state.data.licences;
  const custom = {};
  const picker = (name, list) => {
    const k = columns.findIndex((c) => c.name === name);
    if (k < 0) return;
    custom[name] = { control: combobox({ list, id: `edit-${k}`, label: `${name} (type part of the name)`, value: draft.text[k], required: true,
      describedBy: errors[k] ? `edit-${k}-error` : null, attrs: { 'data-col': String(k), 'data-name': name } }) };
  };
  picker('CompanyID', state.data.companies);
  picker('ProductID', state.data.products);
  const k = columns.findIndex((c) => c.name === 'LicenseKey');
  if (k >= 0) {
    const shape = keyShape(columnTexts(d, 'LicenseKey'));
    custom.LicenseKey = { after: V.h('p', { class: 'hint key-shape' }, `The form of the other keys: ${keyShapeText(shape)} `,
      V.h('button', { type: 'button', id: 'new-key', onclick: () => {
        draft.text[k] = freshKey(d, shape);
        state.save();
        redraw();
        document.getElementById('new-key').focus();
      } }, 'Another key')) };
  }
  return custom;
}

// ---- Export and import -------------------------------------------------------------------------

const allRows = (data) => Array.from({ length: data.rows.length }, (_, i) => i);

// Puts the export and import bar under a view's title (or where place puts it): rows() gives
// the data and the order of the rows shown at the moment of the export; table: the table an
// import changes (null: none). A role that may not change the table gets the export only.
function withTransfer(section, { view, table, rows, place = null }) {
  const importable = table !== null && canWrite(api.role, table);
  const bar = V.transferBar({ importable }, {
    export: (format) => {
      const { data, order } = rows();
      const file = exportFile(data, order, format, { view, filtered: order.length !== data.rows.length });
      download(file);
      say(`Exported ${file.rows} row${file.rows === 1 ? '' : 's'} as ${file.name}.`);
    },
    importFile: (e) => { const file = e.target.files[0]; e.target.value = ''; if (file) importFile(table, file, bar); },
  });
  const title = section.querySelector('.titlebar');
  if (place) place(bar); else if (title) title.after(bar); else section.prepend(bar);
  if (!importable) return;
  section.addEventListener('dragover', (e) => {
    if (![...e.dataTransfer.types].includes('Files')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    section.classList.add('dropping');
  });
  section.addEventListener('dragleave', (e) => { if (!section.contains(e.relatedTarget)) section.classList.remove('dropping'); });
  section.addEventListener('drop', (e) => {
    section.classList.remove('dropping');
    const file = e.dataTransfer.files[0];
    if (!file) return;
    e.preventDefault();
    importFile(table, file, bar);
  });
}

// Hands a file to the browser as a download (a Blob behind an <a download>).
function download({ name, type, parts }) {
  const url = URL.createObjectURL(new Blob(parts, { type }));
  const a = V.h('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000); // after the browser has taken it
}

// Reads a CSV file into changes of the table, checked: put on the waiting list and shown on the
// review, or, when any row is refused, nothing queued and the problems listed in the bar.
async function importFile(table, file, bar) {
  const refuse = (errors) => {
    bar.querySelector('#import-errors').replaceWith(V.importErrors({ name: file.name, errors: errors.slice(0, ERRORS_SHOWN),
      more: Math.max(0, errors.length - ERRORS_SHOWN) }));
    document.body.dataset.imported = 'refused';
  };
  try {
    const tooLarge = sizeRefusal(file.size);
    if (tooLarge) { refuse([tooLarge]); return; }
    const bytes = new Uint8Array(await file.arrayBuffer());
    const data = await state.loadTable(table);
    const columns = await state.columnsOf(table, data);
    const made = importCsv({ table, data, columns, bytes, pending: state.pending });
    if (made.errors) { refuse(made.errors); return; }
    if (!made.changes.length) { say(importSummary(made, file.name)); document.body.dataset.imported = 'unchanged'; return; }
    state.queueAll(made.changes);
    state.outcome = { kind: 'info', text: importSummary(made, file.name) };
    document.body.dataset.imported = 'queued';
    location.hash = '#/review';
  } catch (e) {
    fail(e);
  }
}

// ---- The start page, the lists of companies and products, a company's or product's page ----

// What needs attention: drawn as soon as the licences and products are read; the latest changes
// follow when the history is read (after, so that it does not hold up the figures).
async function drawStart(main, current) {
  main.replaceChildren(V.h('p', {}, 'Loading licences…'));
  const [licences, products] = await Promise.all([state.loadTable('License'), state.loadTable('Product')]);
  if (!current()) return;
  const figures = licenceFigures(licences);
  const lines = productLines(figures, products);
  const draw = (changes, changesError = null) => main.replaceChildren(V.startView({ figures, lines, changes, changesError }));
  draw(state.data.history ? latestChanges(state.data.history) : null);
  requestAnimationFrame(() => { performance.mark('start-drawn'); document.body.dataset.drawn = 'start'; });
  // The companies' names, for the list most likely opened next, when the page is idle.
  (window.requestIdleCallback || setTimeout)(() => { if (api.session) state.loadTable('Company').catch(() => {}); });
  if (state.data.history) return;
  let changes = null, error = null;
  try { changes = latestChanges(await state.loadHistory()); } catch (e) { if (e.kind === KIND.SessionExpired) throw e; error = e.message; }
  if (current()) draw(changes, error);
}

// The search and sort of each table's list (companies, products), and the search text of each
// data set read, made at its first search.
const tableLists = {};
const tableIndexes = new WeakMap();

function tableListOrder(table, data) {
  const f = tableLists[table];
  let index = null;
  if (f.search.trim()) {
    index = tableIndexes.get(data);
    if (!index) { index = textIndex(data); tableIndexes.set(data, index); }
  }
  return tableOrder(data, f, index);
}

// The address of a row's page from the row itself (its key columns).
function rowLink(table, data) {
  const keys = data.columns.map((c, k) => [c, k]).filter(([c]) => isKey(c));
  return (row) => rowHref(table, keyJson(Object.fromEntries(keys.map(([c, k]) => [c.name, row[k]]))));
}

function drawTableList(main, table, data) {
  if (!tableLists[table]) tableLists[table] = { search: '', sort: null };
  const f = tableLists[table];
  const onSort = (col) => { f.sort = nextSort(f.sort, col); redrawTableList(table, data, col); };
  main.replaceChildren(V.tableListView({ title: TABLES[table].title, table, data, order: tableListOrder(table, data), search: f.search,
    sort: f.sort, link: rowLink(table, data), writable: canWrite(api.role, table) }, {
    sort: onSort,
    filter: (e) => {
      if (location.hash !== tableAddress) return; // a list the address no longer names
      f.search = e.currentTarget.querySelector('#search').value; performance.mark('filter-start'); redrawTableList(table, data);
      clearTimeout(addressTimer);
      addressTimer = setTimeout(() => writeTableAddress(table, data, 'search'), 300);
    },
  }));
  withTransfer(main.firstChild, { view: TABLES[table].view, table, rows: () => ({ data, order: tableListOrder(table, data) }) });
}

// Writes a table's list's search and sort into the address, as the licences list's (typing: the
// field typed into).
let tableAddress = '', tableTyped = '';
function writeTableAddress(table, data, typing = '') {
  clearTimeout(addressTimer);
  addressTimer = 0;
  const next = addressOfTableList(currentRoute().view, tableLists[table], data.columns);
  const step = addressStep(location.hash, next, { typing, typedLast: tableTyped });
  tableTyped = typing;
  if (step === 'push') history.pushState({}, '', next);
  else if (step === 'replace') history.replaceState({}, '', next);
  tableAddress = location.hash;
}

// Redraws a table's list in place (focus stays where it was), as the licences' one.
function redrawTableList(table, data, sortCol) {
  const main = document.getElementById('main');
  const old = main.querySelector('.scroller');
  const f = tableLists[table];
  const order = tableListOrder(table, data);
  const view = V.virtualTable({ data, order, sort: f.sort, label: TABLES[table].title, height: old.clientHeight, link: rowLink(table, data) },
    { sort: (col) => { f.sort = nextSort(f.sort, col); redrawTableList(table, data, col); } });
  old.replaceWith(view);
  main.querySelector('#list-count').textContent = `${order.length} of ${data.rows.length}`;
  if (sortCol !== undefined) {
    writeTableAddress(table, data);
    const b = view.querySelector(`button.sort[data-col="${CSS.escape(data.columns[sortCol].name)}"]`);
    if (b) b.focus();
  }
  placeWindow(currentRoute().view, false);
  view.redraw();
  requestAnimationFrame(() => performance.mark('list-drawn'));
}

// A company's or product's page: its fields, its licences' figures and its licences listed.
async function drawOwner(main, current, table, data, index, keyText) {
  await state.loadLicences();
  if (!current()) return;
  const licences = state.data.licences;
  const page = ownerPage(licences, table, data, index);
  let sort = null;
  const draw = (sortCol) => {
    const order = sort ? sortRowsBy(licences, page.figures.rows.slice(), sort, licenceLookups()) : page.figures.rows;
    main.replaceChildren(V.ownerView({ table, data, index, title: `${table} ${keyText}`, writable: canWrite(api.role, table), ...page,
      licences, order, sort, decorate: decorator() }, { sort: (col) => { sort = nextSort(sort, col); draw(col); } }));
    if (sortCol !== undefined) { const b = main.querySelectorAll('button.sort')[sortCol]; if (b) b.focus(); }
  };
  draw();
}

// ---- Routes ---------------------------------------------------------------------------------

let routeSerial = 0;
let shownRoute = null; // the route whose view was drawn last: its heading got the focus
async function route() {
  if (!api.session) { showLogin(state.login.text); return; }
  const r = currentRoute();
  const serial = ++routeSerial;
  const main = document.getElementById('main');
  refreshNav(r);
  say('');
  const current = () => serial === routeSerial;
  try {
    switch (r.view) {
      case 'start':
        await drawStart(main, current);
        break;
      case 'licences': {
        main.replaceChildren(V.h('p', {}, 'Loading licences…'));
        if (!state.data.licences && ![...r.query.keys()].length) await drawFirstScreen(main, current);
        await state.loadLicences();
        if (!current()) return;
        // The address is the list's state: a shared link, a reload and Back bring it back. The
        // bare "#/licences" (the menu's link) comes back to the list as it was left on this page.
        if ([...r.query.keys()].length) state.list = listOfAddress(r.query, state.data.licences.columns);
        typedLast = '';
        listAddress = location.hash;
        drawLicences(main, placeNow());
        requestAnimationFrame(() => { performance.mark('licences-drawn'); document.body.dataset.drawn = 'licences'; });
        // The search text is made when the page is idle, before the first keystroke needs it.
        (window.requestIdleCallback || setTimeout)(() => { if (state.data.licences) state.searchIndex(); });
        break;
      }
      case 'licence': {
        const [licences, companies, products] = await state.loadLicences();
        const guid = r.args[0];
        const page = licencePage(licences, companies, products, guid);
        if (!current()) return;
        if (page.index < 0) { main.replaceChildren(V.h('p', { class: 'msg error' }, 'No such licence.')); break; }
        const writable = canWrite(api.role, 'License');
        main.replaceChildren(V.licenceView({ ...page, stats: state.data[`stats:${guid}`], writable, actions: licenceActionsOf(licences, page.index) }));
        let stats = null, statsError = null;
        try { stats = await state.loadStats(guid); } catch (e) { if (e.kind === KIND.SessionExpired) throw e; statsError = e.message; }
        if (!current()) return;
        main.replaceChildren(V.licenceView({ ...page, stats, statsError, writable, actions: licenceActionsOf(licences, page.index) }));
        const records = main.querySelector('.scroller.small');
        if (stats && records) {
          withTransfer(main.firstChild, { view: 'usage-records', table: null, rows: () => ({ data: stats, order: allRows(stats) }),
            place: (bar) => records.before(bar) });
        }
        document.body.dataset.drawn = 'licence';
        break;
      }
      case 'companies': case 'products': {
        const table = { companies: 'Company', products: 'Product' }[r.view];
        const data = await state.loadTable(table);
        if (!current()) return;
        // The address is the list's search and sort, as the licences list's.
        tableLists[table] = tableListOfAddress(r.query, data.columns);
        tableAddress = location.hash;
        tableTyped = '';
        drawTableList(main, table, data);
        placeWindow(r.view);
        requestAnimationFrame(() => { performance.mark(`${r.view}-drawn`); document.body.dataset.drawn = r.view; });
        break;
      }
      case 'settings': {
        const table = { companies: 'Company', products: 'Product', settings: 'Settings' }[r.view];
        const data = await state.loadTable(table);
        if (!current()) return;
        const keys = rowKeys(data);
        main.replaceChildren(V.tableView({ title: TABLES[table].title, data, table, writable: canWrite(api.role, table),
          link: (row, i) => rowHref(table, keys[i]) }));
        withTransfer(main.firstChild, { view: r.view, table, rows: () => ({ data, order: allRows(data) }) });
        placeWindow(r.view);
        document.body.dataset.drawn = r.view;
        break;
      }
      case 'view': {
        const data = await state.load('view', 'GetLicenseView');
        if (!current()) return;
        main.replaceChildren(V.h('section', {}, V.h('div', { class: 'titlebar' }, V.h('h2', {}, 'Licence view'), V.h('span', {}, `${data.rows.length} rows`)),
          V.virtualTable({ data, order: Array.from({ length: data.rows.length }, (_, i) => i), label: 'Licence view', link: (row) => licenceHref(row[0]) }, {})));
        withTransfer(main.firstChild, { view: 'licence-view', table: null, rows: () => ({ data, order: allRows(data) }) });
        placeWindow('view');
        document.body.dataset.drawn = 'view';
        break;
      }
      case 'row': {
        const [table, keyText] = r.args;
        const data = await tableData(table, r.query);
        const index = findByKey(data, keyText);
        if (!current()) return;
        if (index < 0) { main.replaceChildren(V.h('p', { class: 'msg error' }, 'This row does not exist (any more).')); break; }
        const query = licenceQuery(r.query.get('licence'));
        main.replaceChildren(V.rowView({ table, data, index, title: `${table} ${keyText}`, query, writable: canWrite(api.role, table) }));
        if (OWNERS[table]) await drawOwner(main, current, table, data, index, keyText);
        if (!current()) return;
        document.body.dataset.drawn = 'row';
        break;
      }
      case 'edit': case 'new': case 'delete':
        await editRoute(r, main, current);
        break;
      case 'review':
        drawReview(main);
        break;
      case 'accounts':
        await drawAccounts(main, current);
        break;
      case 'account':
        await drawMyAccount(main, current);
        break;
      case 'history': {
        const { filters, upto } = historyAddressOf(r.query);
        state.historyFilters = filters;
        state.historyUpto = upto;
        const data = await state.loadHistory();
        if (!current()) return;
        drawHistory(main, data);
        placeWindow('history');
        document.body.dataset.drawn = 'history';
        break;
      }
      case 'webhooks':
        await drawWebhooks(main, null);
        document.body.dataset.drawn = 'webhooks';
        break;
      default:
        main.replaceChildren(V.h('p', {}, 'Unknown page. '), V.h('a', { href: '#/licences' }, 'Licences'));
    }
  } catch (e) {
    if (current()) fail(e);
  }
  // A new view takes the focus to its heading; the same view with another query keeps it.
  if (current() && currentRoute().view === r.view) {
    const lost = !document.activeElement || document.activeElement === document.body; // its view was drawn anew
    if (!sameView(shownRoute, r) || lost) announceView(main, r.view);
    shownRoute = r;
  }
}

// ---- Editing ----------------------------------------------------------------------------------

// The data set a table's row is found in; usage records are read by their licence's GUID
// (the query's licence=...).
async function tableData(table, query) {
  const t = TABLES[table];
  if (!t) throw new ServiceError(KIND.NotFound, `No such table: ${table}`);
  if (t.data) return state.loadTable(table);
  const guid = query && query.get('licence');
  if (!guid) throw new ServiceError(KIND.NotFound, 'Usage records are opened from their licence page');
  return state.loadStats(guid);
}

const noRow = () => new ServiceError(KIND.NotFound, 'This row does not exist (any more).');

async function editRoute(r, main, current) {
  const [table, keyText] = r.args;
  const data = await tableData(table, r.query);
  if (!current()) return;
  const licence = r.query.get('licence');
  const columns = await state.columnsOf(table, data);
  if (!current()) return;
  const fields = fieldsOf(data);
  const draftKey = `${r.view}/${table}/${keyText || ''}`;
  if (r.view === 'delete') {
    const index = findByKey(data, keyText);
    if (index < 0) throw noRow();
    if (deletes(state.pending, table, keyText)) { location.replace('#/review'); return; }
    if (table === 'License') {
      const guid = data.rows[index][colIndex(data, 'LicenseGUID')];
      const stats = await state.loadStats(guid);
      if (!current()) return;
      if (stats.rows.length) {
        main.replaceChildren(V.deleteLicenceView({ guid, stats }, {
          cancelHref: editBackHref({ view: 'delete', table, keyText, licence }),
          withRecords: () => {
            stats.rows.forEach((row, i) => {
              const key = keyJson(keyOf(stats, i));
              if (!deletes(state.pending, 'LicenseStat', key)) state.queue(deleteOf('LicenseStat', key, stats, i), guid);
            });
            state.queue(deleteOf(table, keyText, data, index), licence);
            location.replace('#/review');
          },
          alone: () => { state.queue(deleteOf(table, keyText, data, index), licence); location.replace('#/review'); },
        }));
        document.body.dataset.drawn = 'delete';
        return;
      }
    }
    state.queue(deleteOf(table, keyText, data, index), licence);
    location.replace('#/review');
    return;
  }
  let draft = state.drafts[draftKey];
  if (!draft) {
    if (r.view === 'new') {
      draft = newDraft(columns, { licence, fields });
      if (table === 'License') newLicenceDraft(data, columns, fields, draft);
    } else {
      const index = findByKey(data, keyText);
      if (index < 0) throw noRow();
      draft = editDraft(data, index);
    }
    state.drafts[draftKey] = draft;
  }
  const isNew = r.view === 'new';
  if (isNew && table === 'License') await state.loadLicences();
  if (!current()) return;
  const draw = (errors = {}) => {
    const custom = isNew && table === 'License' ? newLicenceCustom(columns, fields, draft, () => draw(errors), errors) : {};
    main.replaceChildren(V.editView({ table, columns, fields, draft, isNew, errors, custom }, {
      cancelHref: editBackHref({ view: r.view, table, keyText, licence }),
      draftInput: (e) => {
        const t = e.target;
        if (t.dataset.null !== undefined) {
          draft.nulls[Number(t.dataset.null)] = t.checked;
          state.save();
          draw(errors);
          const box = main.querySelector(`[data-null="${t.dataset.null}"]`);
          if (box) box.focus();
          return;
        }
        if (t.dataset.col === undefined) return;
        draft.text[Number(t.dataset.col)] = t.type === 'checkbox' ? (t.checked ? '1' : '0') : t.value;
        saveSoon();
      },
      saveDraft: (e) => {
        e.preventDefault();
        let made = isNew ? insertOf(table, columns, fields, draft) : updateOf(table, keyText, columns, fields, draft);
        if (isNew && table === 'License') {
          const taken = newLicenceErrors(data, columns, draft);
          if (Object.keys(taken).length) made = { errors: { ...taken, ...(made.errors || {}) } };
        }
        if (made.errors) {
          draw(made.errors);
          const first = main.querySelector('.field.invalid input, .field.invalid output');
          if (first) first.focus();
          say('Some fields need another value: see the messages beside them.', 'error');
          return;
        }
        if (!made.change) { say('Nothing changed.'); return; }
        delete state.drafts[draftKey];
        state.queue(made.change, licence);
        location.replace('#/review');
      },
    }));
  };
  draw();
  document.body.dataset.drawn = 'edit';
}

// Keeps the drafts a moment after the last keystroke (each keystroke need not write them).
let saveTimer = 0;
function saveSoon() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => state.save(), 150);
}

// How many waiting changes the review draws (all once asked to).
let reviewShown = V.REVIEW_SHOWN;

function drawReview(main) {
  main.replaceChildren(V.reviewView({ changes: state.pending, busy: state.applying, outcome: state.outcome, shown: reviewShown, notKept: state.notKept }, {
    apply: applyPending,
    showAll: () => { reviewShown = Infinity; drawReview(main); },
    discard: (n) => { state.drop(n); drawReview(main); refreshNav(); },
    takeCurrent: (n) => {
      const ch = state.pending[n];
      const kept = tookCurrent(ch);
      state.replace(n, kept);
      state.outcome = { kind: 'info', text: kept
        ? `The conflicting columns of ${ch.table} ${ch.keyText} keep their current values; your other changes wait: press Apply.`
        : `Your change to ${ch.table} ${ch.keyText} was dropped; the row keeps its current values.` };
      drawReview(main); refreshNav();
    },
    reapply: (n) => {
      state.replace(n, reapplied(state.pending[n]));
      state.outcome = { kind: 'info', text: 'Your values will be applied over the current ones: press Apply.' };
      drawReview(main);
    },
    reinsert: (n) => {
      const ch = state.pending[n];
      state.replace(n, reinserted(ch));
      state.outcome = { kind: 'info', text: `${ch.table} ${ch.keyText} will be inserted again with your values: press Apply.` };
      drawReview(main);
    },
  }));
  document.body.dataset.drawn = 'review';
}

function refreshNav(r = currentRoute()) {
  const nav = document.querySelector('header nav');
  if (nav) nav.replaceWith(V.shell({ route: r, user: api.user, role: api.role, pendingCount: state.pending.length }, { logout }).querySelector('nav'));
}

// ---- Accounts and tokens -----------------------------------------------------------------------

// Runs an account operation; says its outcome and draws the page again.
async function accountChange(text, redraw, name, ...args) {
  try {
    await api.account(name, ...args);
    await redraw();
    say(text);
  } catch (e) {
    fail(e);
  }
}

async function drawAccounts(main, current = () => true) {
  const accounts = await api.account('GetAccounts');
  if (!current()) return;
  const redraw = () => drawAccounts(main);
  main.replaceChildren(V.accountsView({ accounts, me: api.user }, {
    setRole: (name, role) => accountChange(`${name} now has the role ${role}; their sessions ended.`, redraw, 'SetAccountRole', name, role),
    setEnabled: (name, enabled) => accountChange(enabled ? `${name} is enabled.` : `${name} is disabled; their sessions ended.`,
      redraw, 'SetAccountEnabled', name, enabled),
    remove: (name) => accountChange(`${name} was removed with their tokens.`, redraw, 'RemoveAccount', name),
    add: (e) => {
      e.preventDefault();
      const f = e.currentTarget;
      const name = f.querySelector('#acc-name').value.trim();
      accountChange(`Account ${name} added.`, redraw, 'AddAccount', name, f.querySelector('#acc-role').value, f.querySelector('#acc-password').value);
    },
  }));
  document.body.dataset.drawn = 'accounts';
}

async function drawMyAccount(main, current = () => true, created = null) {
  const who = await api.account('WhoAmI');
  const tokens = await api.account('GetTokens');
  if (!current()) return;
  const redraw = (made = null) => drawMyAccount(main, () => true, made);
  main.replaceChildren(V.myAccountView({ user: api.user, role: api.role, account: who.Account, tokens, created }, {
    changePassword: (e) => {
      e.preventDefault();
      const now = main.querySelector('#pw-current').value, next = main.querySelector('#pw-new').value;
      if (next !== main.querySelector('#pw-again').value) { say('The new passwords differ.', 'error'); return; }
      // The service ends this account's sessions: log in again with the new password.
      api.account('ChangeMyPassword', now, next).then(() => { api.forget(); showLogin('Your password was changed: log in with the new one.'); }, fail);
    },
    createToken: async (e) => {
      e.preventDefault();
      const asked = tokenRequest({ name: main.querySelector('#tok-name').value, role: main.querySelector('#tok-role').value,
        days: main.querySelector('#tok-days').value }, api.role);
      if (asked.error) { say(asked.error, 'error'); return; }
      try {
        const token = await api.account('CreateToken', asked.name, asked.role, asked.days);
        await redraw(token);
        say(`Token ${asked.name} created: copy it now, it is not shown again.`);
      } catch (err) { fail(err); }
    },
    revoke: (name) => accountChange(`Token ${name} revoked.`, () => redraw(), 'RevokeToken', name),
  }));
  document.body.dataset.drawn = 'account';
}

async function applyPending() {
  const main = document.getElementById('main');
  const applying = state.apply();
  if (state.applying) drawReview(main);
  const error = await applying;
  if (error && error.kind !== KIND.SessionExpired) console.warn(error);
  if (currentRoute().view === 'review') drawReview(main);
  refreshNav();
}

// ---- Webhooks -----------------------------------------------------------------------------------

// The endpoints and attempts as the service has them now; added: the endpoint just added, whose
// secret is shown this once (never kept by the page).
async function drawWebhooks(main, added) {
  const [endpoints, attempts] = await Promise.all([api.events('ListWebhooks'), api.events('GetWebhookLog', 0, 100)]);
  const act = (work) => async (...args) => {
    try { await work(...args); } catch (e) { fail(e); }
  };
  main.replaceChildren(V.webhooksView({ endpoints, attempts, added }, {
    add: act(async (event) => {
      event.preventDefault();
      const form = event.currentTarget;
      const endpoint = await api.events('AddWebhook', form.elements.url.value.trim(), eventsOf(form.elements.events.value));
      await drawWebhooks(main, endpoint);
    }),
    remove: act(async (id) => { await api.events('RemoveWebhook', id); await drawWebhooks(main, null); say(`Endpoint ${id} removed.`); }),
    test: act(async (id) => {
      const attempt = await api.events('TestWebhook', id);
      await drawWebhooks(main, null);
      say(`Test event to endpoint ${id}: ${attemptText(attempt)}`, attempt.status >= 200 && attempt.status < 300 ? 'info' : 'error');
    }),
  }));
}

// ---- History ------------------------------------------------------------------------------------

// The history's page named by the address (state.historyUpto), in pages of 500 (place.js).
function drawHistory(main, all) {
  const entries = filterHistory(all, state.historyFilters);
  const page = { ...historyPage(entries, state.historyUpto || ''), hrefOf: (upto) => historyPageHref(state.historyFilters, upto) };
  main.replaceChildren(V.historyView({ entries, filters: state.historyFilters, total: all.length, page }, {
    historyFilter: (e) => {
      const form = e.currentTarget;
      state.historyFilters = { table: form.querySelector('#h-table').value, user: form.querySelector('#h-user').value,
        from: form.querySelector('#h-from').value, to: form.querySelector('#h-to').value, key: form.querySelector('#h-key').value };
      // Other filters start at the newest page, as a new step of Back.
      state.historyUpto = '';
      const next = historyPageHref(state.historyFilters, '');
      if (addressStep(location.hash, next) === 'push') history.pushState({}, '', next);
      const focused = document.activeElement && document.activeElement.id;
      drawHistory(main, all);
      if (focused) { const el = document.getElementById(focused); if (el) el.focus(); }
    },
  }));
}

// The place of a view other than the list: the page's scroll and its table's, per history entry;
// restore: scrolled back to it (else only kept from now on, for a table drawn again).
function placeWindow(view, restore = true) {
  const place = placeNow();
  const scroller = document.querySelector('#main .scroller');
  const kept = place && place.view === view ? place : null;
  if (restore) {
    if (scroller && kept && kept.top) { if (scroller.redraw) scroller.redraw(); scroller.scrollTop = kept.top; }
    window.scrollTo(0, kept ? kept.y || 0 : 0);
  }
  const made = () => ({ view, y: Math.round(window.scrollY), top: scroller ? Math.round(scroller.scrollTop) : 0 });
  if (scroller) scroller.addEventListener('scroll', () => keepPlace(made), { passive: true });
  windowPlace = { view, made };
}

// The page's own scroll, kept for the view that placed itself last (placeWindow).
let windowPlace = null;
window.addEventListener('scroll', () => {
  if (windowPlace && currentRoute().view === windowPlace.view) keepPlace(windowPlace.made);
}, { passive: true });

// ---- Start --------------------------------------------------------------------------------------

// Brings the data shown up to date (from the change history where it can: state.js) and draws
// the view again.
async function refresh() {
  const button = document.getElementById('refresh');
  if (button) button.disabled = true;
  performance.mark('refresh-start');
  try {
    const { read } = await state.refresh();
    await route();
    if (read.length) say(`Read again in full: ${read.join(', ')} (the change history does not cover the page's copy).`);
  } catch (e) {
    fail(e);
  } finally {
    if (button) button.disabled = false;
  }
}

function start() {
  shownRoute = null;
  app.replaceChildren(V.shell({ route: currentRoute(), user: api.user, role: api.role, pendingCount: state.pending.length }, { logout, refresh, skip: skipToContent }));
  route();
}

window.addEventListener('hashchange', () => { if (api.session) route(); });
// Leaving the page (reload, closing the tab, another address) with changes waiting or a form
// edited asks first; they are kept in the tab's sessionStorage and come back after a reload.
window.addEventListener('beforeunload', (e) => {
  state.save();
  if (state.unsaved()) { e.preventDefault(); e.returnValue = ''; }
});
// A file dropped beside the views that import one is not opened in place of the page.
for (const type of ['dragover', 'drop']) {
  window.addEventListener(type, (e) => {
    if (e.defaultPrevented || !e.dataTransfer || ![...e.dataTransfer.types].includes('Files')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'none';
  });
}
window.addEventListener('unhandledrejection', (e) => { e.preventDefault(); fail(e.reason); });

if (api.session) start(); else showLogin();
