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
import { TAG } from './format.js';
import { cellText, colIndex, findByKey, keyJson, sameValue, typed } from './values.js';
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

// An edit form's draft: the texts of its fields, and for a row that exists its values as read.
export function newDraft(columns, { licence = null } = {}) {
  return { text: columns.map((c) => (c.name === 'LicenseGUID' && licence ? licence : '')) };
}

export function editDraft(data, index) {
  const values = data.rows[index].slice(), tags = data.tags[index].slice();
  return { values, tags, text: values.map((v, k) => cellText(tags[k], v)) };
}

// The insert a new row's draft makes: only the fields filled in are sent.
export function insertOf(table, columns, draft) {
  const given = draft.text.map((t) => t !== '');
  const cells = columns.map((c, k) => (given[k] ? typed(c, draft.text[k]) : [TAG.NULL, undefined]));
  return { op: 'i', table, keyText: '', columns, given, values: [], tags: [],
    newValues: cells.map((x) => x[1]), newTags: Uint8Array.from(cells.map((x) => x[0])) };
}

// The update an existing row's draft makes, or null when nothing changed. Blobs are kept.
export function updateOf(table, keyText, columns, draft) {
  const cells = columns.map((c, k) => (draft.tags[k] === TAG.BLOB ? [TAG.BLOB, draft.values[k]] : typed(c, draft.text[k], draft.tags[k])));
  const changed = cells.map(([t, v], k) => !(t === draft.tags[k] && sameValue(v, draft.values[k])));
  if (!changed.some(Boolean)) return null;
  return { op: 'U', table, keyText, columns, values: draft.values, tags: draft.tags, changed,
    newValues: cells.map((x) => x[1]), newTags: Uint8Array.from(cells.map((x) => x[0])) };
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
    if (data && mine.some((l) => conflictOf(l))) {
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
