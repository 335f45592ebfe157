// Pickers that search instead of a <select>: a row of a table (a company, a product) chosen by
// typing part of its name. The choices, the matches of a text and what each key does need no
// page and are tested under node; combobox() draws one (an input with a listbox, as the ARIA
// combobox pattern has it) and needs a page only when it is called.
import { valueAt } from './format.js';
import { colIndex } from './values.js';

// The most matches a picker draws: more are counted, not drawn.
export const PICKER_SHOWN = 30;

// The choices of a table's rows by their first column (the key) and their Name: values[i] the
// key as text, labels[i] "Name (key)", folded[i] the label lower-cased (what is searched).
// Made once per data set: a keystroke then searches 20,000 companies without making a row.
const made = new WeakMap();
export function pickerChoices(list, name = 'Name') {
  if (!list) return { values: [], labels: [], folded: [] };
  let c = made.get(list);
  if (c && c.name === name) return c;
  const n = colIndex(list, name), count = list.rows.length;
  const values = new Array(count), labels = new Array(count), folded = new Array(count);
  for (let i = 0; i < count; i++) {
    const v = String(valueAt(list, i, 0));
    values[i] = v;
    labels[i] = n >= 0 ? `${String(valueAt(list, i, n) ?? '')} (${v})` : v;
    folded[i] = labels[i].toLowerCase();
  }
  c = { name, values, labels, folded };
  made.set(list, c);
  return c;
}

// The label of a value among the choices ('' when no choice has it).
export function pickerLabel(choices, value) {
  if (value === '' || value === null || value === undefined) return '';
  const i = choices.values.indexOf(String(value));
  return i >= 0 ? choices.labels[i] : String(value);
}

// The choices matching a text, at most `limit`: {items: [{value, label}], total}. The text is
// looked for anywhere in the label, case-blind (so "(12)" finds the key 12); labels starting
// with it come first, then those with a word starting with it, then the rest, each in the
// table's order. An empty text matches every choice.
export function pickerMatches(choices, text, limit = PICKER_SHOWN) {
  const needle = String(text).trim().toLowerCase();
  const { values, labels, folded } = choices;
  const ranks = [[], [], []];
  let total = 0;
  for (let i = 0; i < folded.length; i++) {
    const at = needle ? folded[i].indexOf(needle) : 0;
    if (at < 0) continue;
    total++;
    const rank = at === 0 ? 0 : WORD_START.test(folded[i][at - 1]) ? 1 : 2;
    if (ranks[rank].length < limit) ranks[rank].push(i);
  }
  const items = [];
  for (const r of ranks) for (const i of r) { if (items.length >= limit) break; items.push({ value: values[i], label: labels[i] }); }
  return { items, total };
}

const WORD_START = /[\s\-_.,;:/()&+'"]/;

// ---- What the keys do ----------------------------------------------------------------------

// A picker's state: the text in its input, whether its list is open, the matches shown and the
// one marked (active, -1 for none), the value chosen ('' for none) and its label.
export function pickerState(choices, value = '', { emptyLabel = '' } = {}) {
  const label = pickerLabel(choices, value);
  return { text: label, open: false, items: [], total: 0, active: -1, value: String(value ?? ''), label, emptyLabel };
}

// The state after the input's text changed: the list opens with the matches, the first marked.
// search: the text looked for, when not the input's (ArrowDown on a chosen value shows all).
export function pickerTyped(state, choices, text, limit = PICKER_SHOWN, search = text) {
  const { items, total } = pickerMatches(choices, search, limit);
  const shown = withEmpty(state, search, items);
  return { ...state, text, open: true, items: shown, total, active: shown.length ? 0 : -1 };
}

// The "none" choice (a filter's "all") heads the list while nothing is typed.
const withEmpty = (state, text, items) => (state.emptyLabel && String(text).trim() === '' ? [{ value: '', label: state.emptyLabel }, ...items] : items);

// What a key does: {state, chosen} where chosen is the {value, label} taken (Enter on a
// marked match), or null. ArrowDown opens the list or marks the next match, ArrowUp the one
// before, Enter takes the marked one, Escape closes the list or, closed, gives the input back
// the chosen value's label (Home, End and the other keys stay the text field's). handled:
// whether the key was the picker's (the page then does nothing else with it).
export function pickerKey(state, choices, key, limit = PICKER_SHOWN) {
  const s = state, last = s.items.length - 1;
  const to = (active) => ({ state: { ...s, active }, chosen: null, handled: true });
  switch (key) {
    case 'ArrowDown':
      if (!s.open) {
        const t = pickerTyped(s, choices, s.text, limit, s.value !== '' && s.text === s.label ? '' : s.text);
        return { state: t, chosen: null, handled: true };
      }
      return to(Math.min(s.active + 1, last));
    case 'ArrowUp':
      if (!s.open) return { state: s, chosen: null, handled: false };
      return to(Math.max(s.active - 1, last >= 0 ? 0 : -1));
    case 'Enter': {
      if (!s.open || s.active < 0) return { state: s, chosen: null, handled: s.open };
      return pickerChose(s, s.items[s.active]);
    }
    case 'Escape':
      if (s.open) return { state: { ...s, open: false, active: -1 }, chosen: null, handled: true };
      if (s.text !== s.label) return { state: { ...s, text: s.label }, chosen: null, handled: true };
      return { state: s, chosen: null, handled: false };
    default:
      return { state: s, chosen: null, handled: false };
  }
}

// The state once a choice is taken (by Enter or a click).
export function pickerChose(state, item) {
  return { state: { ...state, open: false, active: -1, value: item.value, label: item.value === '' ? '' : item.label,
    text: item.value === '' ? '' : item.label, items: [] }, chosen: item, handled: true };
}

// The state when the input loses the focus: the list closes; a text emptied chooses nothing
// when the picker has a "none" choice, any other text not taken goes back to the chosen label.
export function pickerLeft(state) {
  if (state.emptyLabel && state.text.trim() === '' && state.value !== '') return pickerChose(state, { value: '', label: state.emptyLabel });
  return { state: { ...state, open: false, active: -1, text: state.label }, chosen: null, handled: false };
}

// The words under the list when more match than are shown.
export const moreText = (state) => {
  const shown = state.items.filter((x) => x.value !== '').length;
  if (!state.open) return '';
  if (state.total === 0) return 'No match.';
  return state.total > shown ? `${shown} of ${state.total} shown: type more of the name.` : `${state.total} match${state.total === 1 ? '' : 'es'}.`;
};

// ---- The combobox (needs a page when called) -----------------------------------------------

let serial = 0;

// A picker on the page: a label, an input (role combobox) and its listbox. list: the table's
// data set; value: the key chosen at first; name: the column searched; emptyLabel: the "none"
// choice's label (a filter's "all"), none when empty; id: the picker's (its input's is
// `${id}-input`, so a label or a test finds it); attrs: more attributes of the picker's element
// (data-col, say); onChoose({value, label}) when a choice is taken. The element returned has
// value (the key chosen, '' for none; set, it chooses that key) and fires a change event (it
// bubbles) when a choice is taken; the input's own input and change events stay inside, so a
// form listening to its fields sees a choice, not every keystroke.
export function combobox({ list, value = '', id, label, name = 'Name', emptyLabel = '', placeholder = 'type part of the name', required = false,
  describedBy = null, attrs = {} }, onChoose = () => {}) {
  const choices = pickerChoices(list, name);
  const inputId = `${id}-input`, listId = `${id}-list`, optId = (n) => `${id}-opt-${n}`;
  const mk = (tag, at = {}, ...kids) => {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(at)) if (v !== null && v !== undefined && v !== false) e.setAttribute(k, v === true ? '' : v);
    e.append(...kids);
    return e;
  };
  let st = pickerState(choices, value, { emptyLabel });
  const wrap = mk('div', { ...attrs, class: `picker${attrs.class ? ` ${attrs.class}` : ''}`, id });
  const input = mk('input', { id: inputId, type: 'text', role: 'combobox', autocomplete: 'off', spellcheck: 'false', 'aria-autocomplete': 'list',
    'aria-expanded': 'false', 'aria-controls': listId, placeholder: emptyLabel || placeholder, required,
    'aria-describedby': [describedBy, `${id}-more`].filter(Boolean).join(' ') });
  input.value = st.text;
  const box = mk('ul', { id: listId, role: 'listbox', class: 'picker-list', 'aria-label': label });
  box.hidden = true;
  const more = mk('small', { id: `${id}-more`, class: 'picker-more', 'aria-live': 'polite' });
  wrap.append(mk('label', { for: inputId }, label), input, box, more);

  const draw = () => {
    input.value = st.text;
    input.setAttribute('aria-expanded', String(st.open));
    box.hidden = !st.open;
    if (st.open) {
      box.replaceChildren(...st.items.map((item, n) => {
        // The name isolated from the number after it (an U+202E in a name turns only the name).
        const key = ` (${item.value})`;
        const text = item.value !== '' && item.label.endsWith(key) ? [mk('bdi', {}, item.label.slice(0, -key.length)), key] : [item.label];
        const li = mk('li', { id: optId(n), role: 'option', 'aria-selected': String(n === st.active), 'data-value': item.value }, ...text);
        li.addEventListener('mousedown', (e) => { e.preventDefault(); take(pickerChose(st, item)); });
        return li;
      }));
      const marked = st.active >= 0 ? box.children[st.active] : null;
      if (marked) { input.setAttribute('aria-activedescendant', optId(st.active)); marked.scrollIntoView({ block: 'nearest' }); }
      else input.removeAttribute('aria-activedescendant');
    } else {
      box.replaceChildren();
      input.removeAttribute('aria-activedescendant');
    }
    more.textContent = moreText(st);
  };
  const take = (r) => {
    st = r.state;
    draw();
    if (r.chosen) {
      wrap.dispatchEvent(new Event('change', { bubbles: true }));
      onChoose(r.chosen);
    }
  };
  input.addEventListener('input', (e) => { e.stopPropagation(); st = pickerTyped(st, choices, input.value); draw(); });
  input.addEventListener('change', (e) => e.stopPropagation());
  input.addEventListener('keydown', (e) => {
    const r = pickerKey(st, choices, e.key);
    if (!r.handled) return;
    e.preventDefault();
    e.stopPropagation();
    take(r);
  });
  input.addEventListener('blur', () => { if (st.open || st.text !== st.label) take(pickerLeft(st)); });
  Object.defineProperty(wrap, 'value', {
    get: () => st.value,
    set: (v) => { st = pickerState(choices, v ?? '', { emptyLabel }); draw(); },
  });
  wrap.input = input;
  return wrap;
}
