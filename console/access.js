// Keyboard and screen-reader use of the page: the layers over it (the login, the question
// before logging out) as modal dialogs that keep the focus inside, the view's heading focused
// and named in the document's title when the view changes, the skip link to the content.
// The decisions are plain functions, tested under node; the rest needs a page only when called.

export const APP_TITLE = 'Quarnhub console';

// The document's title for a view whose heading says heading (the view's own name without one).
export function documentTitle(heading, view = '') {
  const name = String(heading || '').replace(/\s+/g, ' ').trim() || VIEW_NAMES[view] || '';
  return name ? `${name} – ${APP_TITLE}` : APP_TITLE;
}

// The name of each view, for a page that shows no heading (a message instead of its data).
export const VIEW_NAMES = {
  start: 'What needs attention', company: 'Company', product: 'Product', licences: 'Licences', licence: 'Licence', companies: 'Companies', products: 'Products', settings: 'Settings',
  view: 'Licence view', row: 'Row', edit: 'Edit', new: 'New row', delete: 'Delete', review: 'Changes to apply',
  history: 'Change history', webhooks: 'Webhooks', accounts: 'Accounts', account: 'My account',
};

// Whether two routes show the same view of the same thing (only their query differs, as when a
// list's filters are kept in the address): then the focus stays where the administrator is.
export function sameView(a, b) {
  if (!a || !b || a.view !== b.view) return false;
  const x = a.args || [], y = b.args || [];
  return x.length === y.length && x.every((v, i) => v === y[i]);
}

// Where Tab (back: Shift+Tab) goes from the index-th of count focusable elements of a dialog:
// from the last to the first and from the first to the last; from outside them (-1) to the
// first (or the last). null: the browser's own step is right.
export function cycledFocus(count, index, back) {
  if (count === 0) return null;
  if (index < 0) return back ? count - 1 : 0;
  if (back && index === 0) return count - 1;
  if (!back && index === count - 1) return 0;
  return null;
}

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Shows a <dialog> modally (the page behind it inert) on top of the page. Tab and Shift+Tab
// cycle through its controls; Escape calls onEscape(), which closes it by returning true (a
// dialog that must be answered returns false and stays). A dialog the browser closes on its own
// (Chromium closes one whose Escape was refused twice) is shown again unless onEscape allows it.
export function showModal(dialog, onEscape = () => false) {
  if (!dialog.isConnected) document.body.append(dialog);
  const escape = () => {
    if (onEscape()) { closeModal(dialog); return true; }
    return false;
  };
  dialog.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); escape(); return; }
    if (e.key !== 'Tab') return;
    const controls = [...dialog.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length);
    const to = cycledFocus(controls.length, controls.indexOf(document.activeElement), e.shiftKey);
    if (to !== null) { e.preventDefault(); controls[to].focus(); }
  });
  dialog.addEventListener('cancel', (e) => { e.preventDefault(); escape(); });
  dialog.addEventListener('close', () => {
    if (dialog.isConnected && !dialog.dataset.closing) dialog.showModal();
  });
  dialog.showModal();
  return dialog;
}

// Closes a dialog shown by showModal for good.
export function closeModal(dialog) {
  if (!dialog) return;
  dialog.dataset.closing = '1';
  if (dialog.open) dialog.close();
  dialog.remove();
}

// A new view is drawn: its heading (made focusable by script only) takes the focus, and the
// document's title names it. Nothing moves while a dialog is open over the page.
export function announceView(main, view) {
  const heading = main.querySelector('h2');
  document.title = documentTitle(heading && heading.textContent, view);
  if (document.querySelector('dialog[open]')) return;
  const target = heading || main;
  if (heading) heading.tabIndex = -1;
  target.focus({ preventScroll: false });
}

// The skip link's action: to the view's heading, or the content itself before one is drawn.
export function skipToContent(event) {
  event.preventDefault();
  const main = document.getElementById('main');
  if (!main) return;
  const heading = main.querySelector('h2');
  if (heading) { heading.tabIndex = -1; heading.focus(); } else main.focus();
}
