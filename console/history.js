// The change history without the page: its entries from GetChangeHistory's data set, newest
// first, and the ones the history's filters keep.

// Each row as {column: value}, with old and new its OldValues and NewValues read as JSON (a text
// that is not JSON as {text}), newest first.
export function historyEntries(data) {
  const names = data.columns.map((c) => c.name);
  const parse = (t) => { if (t === null || t === undefined) return null; try { return JSON.parse(String(t)); } catch { return { text: String(t) }; } };
  return data.rows.map((r) => {
    const e = {};
    names.forEach((n, k) => { e[n] = r[k]; });
    e.old = parse(e.OldValues);
    e.new = parse(e.NewValues);
    return e;
  }).reverse();
}

export const NO_HISTORY_FILTERS = Object.freeze({ table: '', user: '', from: '', to: '', key: '' });

// The history's filters an address gives (?table=...&key=..., from a row's page), or null.
export function historyFiltersOf(query) {
  return query.has('table') ? { ...NO_HISTORY_FILTERS, table: query.get('table') || '', key: query.get('key') || '' } : null;
}

const canonical = (t) => { try { return JSON.stringify(JSON.parse(t)); } catch { return t; } };

// The entries of the table, by a user (part of the name), from a time on, to a day, of a key
// (the same JSON, or a part of its text).
export function filterHistory(all, f) {
  const key = f.key ? canonical(f.key) : '';
  return all.filter((e) => (!f.table || e.TableName === f.table) && (!f.user || String(e.UserName).includes(f.user))
    && (!f.from || String(e.Time) >= f.from) && (!f.to || String(e.Time).slice(0, 10) <= f.to)
    && (!key || canonical(String(e.RowKey)) === key || String(e.RowKey).includes(f.key)));
}

// The columns an entry names, old ones first.
export const entryColumns = (e) => [...new Set([...Object.keys(e.old || {}), ...Object.keys(e.new || {})])];

// How many entries the history draws; narrower filters show the others.
export const HISTORY_SHOWN = 500;
