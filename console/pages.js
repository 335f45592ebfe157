// The data each page shows, prepared without the page: views.js draws it as it is given.
import { valueAt } from './format.js';
import { colIndex, findRow, keyJson, keyOf, rowById } from './values.js';
import { licenceFigures } from './dashboard.js';

// A licence's page: the index of the licence of that GUID (-1 when there is none), its company
// and product rows ({data, index} or null).
export function licencePage(licences, companies, products, guid) {
  const g = colIndex(licences, 'LicenseGUID');
  const index = findRow(licences, (i) => String(valueAt(licences, i, g)) === guid);
  if (index < 0) return { licences, index };
  const row = licences.rows[index];
  return { licences, index, company: rowById(companies, row[colIndex(licences, 'CompanyID')]),
    product: rowById(products, row[colIndex(licences, 'ProductID')]) };
}

// The usage chart's points {t: ms, v: hours} of a licence's usage records, by time; records
// without a time or a number of hours are left out.
export function usagePoints(stats) {
  const points = [];
  if (!stats) return points;
  const t = colIndex(stats, 'LastSeen'), v = colIndex(stats, 'UsageHours');
  if (t < 0 || v < 0) return points;
  for (const r of stats.rows) {
    const when = Date.parse(r[t]);
    if (!Number.isNaN(when) && typeof r[v] === 'number') points.push({ t: when, v: r[v] });
  }
  return points.sort((a, b) => a.t - b.t);
}

// The key of each row of a table (JSON, as the history writes it), for the links to its rows.
export function rowKeys(data) {
  return Array.from({ length: data.rows.length }, (_, i) => keyJson(keyOf(data, i)));
}

// The tables whose rows own licences: the licences' column naming a row, the licences list's
// filter by it, and the word for the row.
export const OWNERS = {
  Company: { column: 'CompanyID', filter: 'company', what: 'company' },
  Product: { column: 'ProductID', filter: 'product', what: 'product' },
};

// A company's or product's page (row index of data, a table of OWNERS): the figures of its
// licences with their indexes (dashboard.js's licenceFigures), the licences list's filters that
// keep them, the word for it; null for another table.
export function ownerPage(licences, table, data, index, now = Date.now()) {
  const o = OWNERS[table];
  if (!o) return null;
  const id = valueAt(data, index, colIndex(data, o.column));
  return { figures: licenceFigures(licences, { now, where: { column: o.column, value: id } }), base: { [o.filter]: String(id) }, what: o.what };
}
