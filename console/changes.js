// The changes waiting to be applied, without the page: a change made from a form's draft, the
// change set of the waiting changes, and what an answer with row errors means for each of them.
//
// A change: {op, table, keyText, columns, values, tags, ...}, by op:
//   'i' insert: given[k] whether column k was filled in, newValues, newTags
//   'U' update: values/tags the row had when read, changed[k], newValues, newTags
//   'D' delete: values/tags the row had when read
// After an answer it may carry error (the service's lines about it) and conflict
// ({columns: the indexes that differ from what was read, current: {values, tags} or null when
// the row is gone}).
import { TAG, TextBytes } from './format.js';
import { checkField, colIndex, fieldText, fieldsOf, findByKey, keyJson, sameValue } from './values.js';
import { conflictOf } from './errors.js';

// Writable tables: the read that returns them, their member name in a change set, their page
// and the name of their data in the page's state (null: read per licence).
export const TABLES = {
  License: { read: 'GetLicenses', delta: 'License', title: 'Licences', data: 'licences', view: 'licences' },
  Company: { read: 'GetCompanies', delta: 'Company', title: 'Companies', data: 'companies', view: 'companies' },
  Product: { read: 'GetProducts', delta: 'Products', title: 'Products', data: 'products', view: 'products' },
  Settings: { read: 'GetSettings', delta: 'Settings', title: 'Settings', data: 'settings', view: 'settings' },
  LicenseStat: { read: null, delta: 'LicenseStat', title: 'Usage records', data: null, view: null },
};

// An edit form's draft: for each field its text and whether it stands for NULL (its NULL box),
// the same as first shown (so a field left alone is told from one edited), and for a row that
// exists its values as read.
// A new row's flag shows its DEFAULT (a checkbox has no "not given"), when the service named it.
export function newDraft(columns, { licence = null, fields = null } = {}) {
  const text = columns.map((c, k) => (c.name === 'LicenseGUID' && licence ? licence
    : fields && fields[k].kind === 'flag' && (c.default === '0' || c.default === '1') ? c.default : ''));
  const nulls = columns.map(() => false);
  return { text, nulls, shown: { text: text.slice(), nulls: nulls.slice() } };
}

export function editDraft(data, index) {
  const values = data.rows[index].slice(), tags = data.tags[index].slice();
  const fields = fieldsOf(data);
  const text = values.map((v, k) => fieldText(fields[k], tags[k], v));
  const nulls = tags.map((t) => t === TAG.NULL);
  return { values, tags, text, nulls, shown: { text: text.slice(), nulls: nulls.slice() } };
}

// Whether a draft's field k was edited.
export const edited = (draft, k) => draft.text[k] !== draft.shown.text[k] || draft.nulls[k] !== draft.shown.nulls[k];

// Whether any field of a draft was edited.
export const isEdited = (draft) => draft.text.some((_, k) => edited(draft, k));

// The checked values of a draft's fields (values.js's checkField): {cells, errors}, errors
// {column index: message} of the fields refused. A field that was not edited keeps the value
// it was read with, exactly (no field's text stands in for it).
export function checkDraft(columns, fields, draft, isNew) {
  const cells = [], errors = {};
  columns.forEach((c, k) => {
    if (!isNew && (!edited(draft, k) || fields[k].kind === 'blob')) { cells.push({ tag: draft.tags[k], value: draft.values[k], kept: true }); return; }
    const r = checkField(c, fields[k], draft.text[k], { isNull: draft.nulls[k], isNew });
    if (r.error) errors[k] = r.error;
    cells.push(r);
  });
  return { cells, errors };
}

// The insert a new row's draft makes: only the fields filled in are sent. {change} or {errors}.
export function insertOf(table, columns, fields, draft) {
  const { cells, errors } = checkDraft(columns, fields, draft, true);
  if (Object.keys(errors).length) return { errors };
  const given = cells.map((x) => x.given !== false);
  return { change: { op: 'i', table, keyText: '', columns, given, values: [], tags: [],
    newValues: cells.map((x) => (x.given === false ? undefined : x.value)), newTags: Uint8Array.from(cells.map((x) => x.tag || 0)) } };
}

// The update an existing row's draft makes: {change}, {errors}, or {} when nothing changed.
// The columns not edited travel as they were read, byte for byte.
export function updateOf(table, keyText, columns, fields, draft) {
  const { cells, errors } = checkDraft(columns, fields, draft, false);
  if (Object.keys(errors).length) return { errors };
  const changed = cells.map((x, k) => !x.kept && !(x.tag === draft.tags[k] && sameValue(x.value, draft.values[k])));
  if (!changed.some(Boolean)) return {};
  return { change: { op: 'U', table, keyText, columns, values: draft.values, tags: draft.tags, changed,
    newValues: cells.map((x, k) => (changed[k] ? x.value : draft.values[k])),
    newTags: Uint8Array.from(cells.map((x, k) => (changed[k] ? x.tag : draft.tags[k]))) } };
}

export function deleteOf(table, keyText, data, index) {
  return { op: 'D', table, keyText, columns: data.columns, values: data.rows[index].slice(), tags: data.tags[index].slice() };
}

// Whether the waiting changes already delete that row (coming back to a delete's address, the
// browser's Back, does not delete it twice).
export const deletes = (pending, table, keyText) => pending.some((ch) => ch.op === 'D' && ch.table === table && ch.keyText === keyText);

// The service takes a change set only with all five deltas: the tables without changes get an
// empty one (its one column, the key, is not looked at).
const EMPTY_DELTAS = { License: 'LicenseGUID', LicenseStat: 'StatID', Settings: 'SettingID', Products: 'ProductID', Company: 'CompanyID' };

// The change set of the changes, one delta per table, as format.js's encodeChangeSet takes it.
export function changeSetOf(changes) {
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

// Whether a change shows in freshly read data (so it was applied).
export function isApplied(ch, data) {
  if (ch.op === 'i') {
    return data.rows.some((r) => ch.columns.every((c, k) => !ch.given[k] || sameValue(r[colIndex(data, c.name)], ch.newValues[k])));
  }
  const index = findByKey(data, ch.keyText);
  if (ch.op === 'D') return index < 0;
  if (index < 0) return false;
  return ch.columns.every((c, k) => !ch.changed[k] || sameValue(data.rows[index][colIndex(data, c.name)], ch.newValues[k]));
}

// The data a change's table was read into again after an answer: fresh[table], and a usage
// record's in fresh['LicenseStat:<its licence's GUID>'].
export const freshKey = (ch) => (ch.table === 'LicenseStat' ? `LicenseStat:${ch.licence}` : ch.table);

// The changes an answer with row-error lines leaves waiting: those not in the data read again
// (fresh, by freshKey), each with the lines about it (a conflict line by its table and key; any
// other line by naming its table, or every line when no line is a conflict) and, when it
// conflicts, the columns that differ now.
export function settle(changes, lines, fresh) {
  const conflicts = lines.map(conflictOf);
  const anyConflict = conflicts.some(Boolean);
  const kept = [];
  for (const ch of changes) {
    const data = fresh[freshKey(ch)];
    if (data && isApplied(ch, data)) continue;
    const key = keyJson(JSON.parse(ch.keyText || '{}'));
    const mine = lines.filter((line, n) => {
      const c = conflicts[n];
      if (c) return c.table === ch.table && c.keyJson === key;
      return line.includes(`"${ch.table}"`) || line.includes(`${ch.table}.`) || !anyConflict;
    });
    const error = (mine.length ? mine : lines).join('\n');
    let conflict = null;
    if (data && ch.op === 'U' && findByKey(data, ch.keyText) < 0) {
      conflict = { columns: [], current: null }; // deleted meanwhile: not found by its key
    } else if (data && mine.some((l) => conflictOf(l))) {
      const index = findByKey(data, ch.keyText);
      const current = index >= 0 ? { values: data.rows[index].slice(), tags: data.tags[index].slice() } : null;
      const columns = ch.columns.map((c, k) => k).filter((k) => current && !(current.tags[k] === ch.tags[k] && sameValue(current.values[k], ch.values[k])));
      conflict = { columns, current };
    }
    kept.push({ ...ch, error, conflict });
  }
  return kept;
}

// A conflicting change with the current values as its originals: sent again, it applies the
// administrator's values over them.
export function reapplied(ch) {
  return { ...ch, values: ch.conflict.current.values, tags: ch.conflict.current.tags, conflict: null, error: null };
}

// A conflicting change that takes the current values of the columns in conflict and keeps the
// administrator's other changes (over the current values as originals), or null when nothing
// of it is left (a delete, or an update of only the conflicting columns).
export function tookCurrent(ch) {
  if (ch.op !== 'U' || !ch.conflict || !ch.conflict.current) return null;
  const conflicting = new Set(ch.conflict.columns);
  const changed = ch.changed.map((c, k) => c && !conflicting.has(k));
  if (!changed.some(Boolean)) return null;
  const { values, tags } = ch.conflict.current;
  return { ...ch, values, tags, changed,
    newValues: ch.newValues.map((v, k) => (changed[k] ? v : values[k])),
    newTags: Uint8Array.from(ch.newTags.map((t, k) => (changed[k] ? t : tags[k]))), conflict: null, error: null };
}

// The insert that puts back a row deleted meanwhile: every column as the change had it (the
// administrator's new values over the values read).
export function reinserted(ch) {
  const values = ch.columns.map((_, k) => (ch.op === 'U' && ch.changed[k] ? ch.newValues[k] : ch.values[k]));
  const tags = Uint8Array.from(ch.columns.map((_, k) => (ch.op === 'U' && ch.changed[k] ? ch.newTags[k] : ch.tags[k])));
  return { op: 'i', table: ch.table, keyText: '', columns: ch.columns, licence: ch.licence, given: ch.columns.map(() => true),
    values: [], tags: [], newValues: values, newTags: tags };
}

// Whether a row error line is the refusal of a foreign key (the row is still referred to, or
// refers to a row that is not there).
export const isForeignKeyLine = (line) => /FOREIGN KEY constraint failed/i.test(line);

// The changes of the waiting list in the change sets that apply them: the service applies the
// deltas of a change set in its order (License before LicenseStat), so a licence whose usage
// records are deleted with it is deleted by a second change set, sent once the first is
// applied. Result: lists of changes, in the order they are sent.
export function changeSetsOf(changes) {
  const statsDeleted = new Set(changes.filter((c) => c.op === 'D' && c.table === 'LicenseStat').map((c) => statLicence(c)));
  const later = (c) => c.op === 'D' && c.table === 'License' && statsDeleted.has(licenceGuid(c));
  const first = changes.filter((c) => !later(c)), second = changes.filter(later);
  return [first, second].filter((x) => x.length);
}

const licenceGuid = (ch) => ch.values[ch.columns.findIndex((c) => c.name === 'LicenseGUID')];
const statLicence = (ch) => ch.licence || licenceGuid(ch);

// ---- Keeping changes and drafts in the tab's sessionStorage ----------------------------------

// A value as JSON that gives it back exactly: BigInt, -0, blobs and text-bytes included.
function keptValue(v) {
  if (typeof v === 'bigint') return { n: v.toString() };
  if (typeof v === 'number') return Object.is(v, -0) ? { r: '-0' } : Number.isFinite(v) ? v : { r: String(v) };
  if (v instanceof Uint8Array) return { b: [...v] };
  if (v instanceof TextBytes) return { t: [...v.bytes] };
  return v === undefined ? { u: 1 } : v;
}

function valueKept(j) {
  if (j === null || typeof j !== 'object') return j;
  if ('n' in j) return BigInt(j.n);
  if ('r' in j) return Number(j.r);
  if ('b' in j) return Uint8Array.from(j.b);
  if ('t' in j) return new TextBytes(Uint8Array.from(j.t));
  return undefined;
}

const VALUE_ARRAYS = ['values', 'newValues'];
const TAG_ARRAYS = ['tags', 'newTags'];

// The waiting changes and the drafts as one JSON text, and back.
export function keptText(pending, drafts, submission = null) {
  const keep = (x) => {
    const o = { ...x };
    for (const n of VALUE_ARRAYS) if (o[n]) o[n] = Array.from(o[n], keptValue);
    for (const n of TAG_ARRAYS) if (o[n]) o[n] = Array.from(o[n]);
    if (o.conflict && o.conflict.current) o.conflict = { ...o.conflict, current: keep(o.conflict.current) };
    return o;
  };
  return JSON.stringify({ pending: pending.map(keep), drafts: Object.fromEntries(Object.entries(drafts).map(([k, d]) => [k, keep(d)])), submission });
}

export function fromKeptText(text) {
  const back = (o) => {
    for (const n of VALUE_ARRAYS) if (o[n]) o[n] = o[n].map(valueKept);
    for (const n of ['newTags']) if (o[n]) o[n] = Uint8Array.from(o[n]);
    if (o.conflict && o.conflict.current) back(o.conflict.current);
    return o;
  };
  const j = JSON.parse(text);
  return { pending: (j.pending || []).map(back), drafts: Object.fromEntries(Object.entries(j.drafts || {}).map(([k, d]) => [k, back(d)])),
    submission: j.submission || null };
}

// What the review shows of a change: [column, old {tag, value} or null, new {tag, value} or
// 'deleted'] for each column it touches.
export function reviewRows(ch) {
  const rows = [];
  ch.columns.forEach((c, k) => {
    if (ch.op === 'U' && !ch.changed[k]) return;
    if (ch.op === 'i' && !ch.given[k]) return;
    rows.push([c, ch.op === 'i' ? null : { tag: ch.tags[k], value: ch.values[k] },
      ch.op === 'D' ? 'deleted' : { tag: ch.newTags[k], value: ch.newValues[k] }]);
  });
  return rows;
}

export const OP_TITLE = { U: 'Update', D: 'Delete', i: 'Insert' };
