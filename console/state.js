// The page's state without the page: the data read from the service (each read once, shared by
// the views until a change makes it stale), the licences' search text, the list's and the
// history's filters, the waiting changes and the change set in flight, the edit forms' drafts.
import { TABLES, changeSetOf, changeSetsOf, freshKey, fromKeptText, isEdited, isForeignKeyLine, keptText, settle } from './changes.js';
import { keyJson } from './values.js';
import { KIND } from './errors.js';
import { valueAt } from './format.js';
import { NO_FILTERS, searchIndex } from './lists.js';
import { NO_HISTORY_FILTERS, historyEntries } from './history.js';
import { newChangeSetId } from './api.js';
import { applyEntries, covers, entriesOf, unchanged } from './sync.js';

export class ConsoleState {
  // api: the protocol client (api.js's Api, or a stand-in with read and history).
  // store: where the waiting changes and the drafts are kept (the tab's sessionStorage), so
  // that a reload finds them again; null keeps them in memory only.
  constructor(api, store = null) {
    this.api = api;
    this.store = store;
    this.reset({ keep: true });
    this.list = { ...NO_FILTERS };
    this.historyFilters = { ...NO_HISTORY_FILTERS };
    this.login = { shown: false, text: '', busy: false };
  }

  // Forgets what was read and what was waiting (after a logout); keep: takes up again what the
  // store holds (at the page's start).
  reset({ keep = false } = {}) {
    this.data = {};          // licences, companies, products, settings, view, history; stats:<GUID>
    this.loading = {};       // name -> promise of the read in flight
    this.pending = [];       // changes waiting to be applied (changes.js)
    this.submission = null;  // {id, changes}: the change set in flight, kept for a retry with its id
    this.applying = false;
    this.outcome = null;     // {kind, text} of the last apply
    this.drafts = {};        // route key -> draft of an edit form
    this.index = null;       // the licences' search text (lists.js), made when first needed
    this.points = {};        // data name -> the service's sync state asked before it was read (sync.js)
    this.pointAsked = null;  // that question in flight
    if (!this.store) return;
    if (!keep) { this.store.removeItem(KEPT_KEY); return; }
    const text = this.store.getItem(KEPT_KEY);
    if (!text) return;
    try {
      const kept = fromKeptText(text);
      this.pending = kept.pending;
      this.drafts = kept.drafts;
      this.submission = kept.submission || null;
    } catch { this.store.removeItem(KEPT_KEY); } // not ours to read: dropped
  }

  // Keeps the waiting changes and the drafts in the store (after every change of them).
  save() {
    if (!this.store) return;
    // Of the drafts only the forms edited: one only looked at is made again from the data.
    const drafts = Object.fromEntries(Object.entries(this.drafts).filter(([, d]) => isEdited(d)));
    this.notKept = false;
    if (!this.pending.length && !Object.keys(drafts).length) { this.store.removeItem(KEPT_KEY); return; }
    try {
      this.store.setItem(KEPT_KEY, keptText(this.pending, drafts, this.submission));
    } catch {
      // The store is full: the changes are still here until the tab closes, but a reload would
      // lose them, which the review list says (notKept). What the store held before is gone
      // too, so that a reload never brings back an older list than the one waiting.
      this.notKept = true;
      try { this.store.removeItem(KEPT_KEY); } catch { /* nothing more to do */ }
    }
  }

  // Whether leaving the page would lose something: changes waiting, or a form edited and not
  // yet put on the list.
  unsaved() {
    return this.pending.length > 0 || Object.values(this.drafts).some(isEdited);
  }

  // The data of a read, read once: calls at the same time share one request.
  load(name, read, ...args) {
    if (this.data[name]) return Promise.resolve(this.data[name]);
    if (!this.loading[name]) {
      let point = null;
      this.loading[name] = this.pointBefore(name).then((p) => { point = p; return this.api.read(read, ...args); }).then((d) => {
        this.data[name] = d;
        if (point) this.points[name] = point; else delete this.points[name];
        if (name === 'licences') this.index = null;
        return d;
      }).finally(() => { delete this.loading[name]; });
    }
    return this.loading[name];
  }

  // A table's columns as the edit forms check them: the data set's, each with the DEFAULT the
  // service names for it (col.default: its text, null for none), read once per table; a service
  // that does not say leaves default undefined, and the service decides at Apply.
  async columnsOf(table, data) {
    const name = `columns:${table}`;
    if (!this.data[name]) {
      let defaults = null;
      try { defaults = this.api.columnDefaults ? await this.api.columnDefaults(table) : null; } catch (e) {
        if (e.kind === KIND.SessionExpired) throw e;
      }
      this.data[name] = data.columns.map((c) => (defaults && c.name in defaults ? { ...c, default: defaults[c.name] } : c));
    }
    return this.data[name];
  }

  loadTable(table) { const t = TABLES[table]; return this.load(t.data, t.read); }
  loadStats(guid) { return this.load(`stats:${guid}`, 'GetLicenseStats', guid); }
  loadLicences() { return Promise.all([this.loadTable('License'), this.loadTable('Company'), this.loadTable('Product')]); }
  // The first count licences of the list, in its order (GetLicensesFirst), read while the whole
  // list is not there yet; null when they cannot be had (a service without that operation): the
  // whole list's read says what is wrong. Not kept: the whole list is.
  async loadFirstLicences(count) {
    try {
      return await this.api.read('GetLicensesFirst', count);
    } catch (e) {
      if (e.kind === KIND.SessionExpired) throw e;
      return null;
    }
  }

  // The history's entries, newest first (history.js), read once.
  async loadHistory() {
    if (!this.data.history) this.data.history = historyEntries(await this.api.history());
    return this.data.history;
  }

  // The licences' search text, made from the data read.
  searchIndex() {
    if (!this.index) this.index = searchIndex(this.data.licences, this.data.companies, this.data.products);
    return this.index;
  }

  // The sync state (sync.js's syncStateOf) to keep with a table's data read now: asked before
  // the read begins, so that the history after it holds every change the copy may lack (one
  // question shared by the reads that begin together); null when the service cannot say.
  pointBefore(name) {
    if (!FOLLOWED[name] || !this.api.syncState) return Promise.resolve(null);
    if (!this.pointAsked) {
      this.pointAsked = this.api.syncState().catch((e) => { if (e.kind === KIND.SessionExpired) throw e; return null; })
        .finally(() => { this.pointAsked = null; });
    }
    return this.pointAsked;
  }

  // Brings the tables read up to date: each from the change history since its copy's sync
  // state where the history covers it (sync.js), otherwise forgotten, to be read whole when next
  // needed; what is made from them (the search text, the licence view, usage records changed,
  // the history) follows. Resolves to {followed, read}: the data names brought up to date from
  // the history, and those left to be read again.
  refresh() {
    // One at a time: a second waits for the first, then finds less to do.
    const run = (this.refreshing || Promise.resolve()).catch(() => {}).then(() => this.refreshNow());
    this.refreshing = run;
    return run.finally(() => { if (this.refreshing === run) this.refreshing = null; });
  }

  async refreshNow() {
    const names = Object.keys(FOLLOWED).filter((n) => this.data[n]);
    const copies = Object.fromEntries(names.map((n) => [n, this.data[n]]));
    const now = this.api.syncState ? await this.api.syncState() : null;
    const stale = names.filter((n) => !unchanged(this.points[n], now));
    // Entries far more than one change's are read whole instead: cheaper than the history's pages.
    const follow = stale.filter((n) => covers(this.points[n], now) && typeof this.data[n].appendRow === 'function'
      && now.last - this.points[n].last <= FOLLOW_AT_MOST);
    let entries = [];
    if (follow.length) {
      const from = Math.min(...follow.map((n) => this.points[n].last)) + 1;
      if (from <= now.last) entries = entriesOf(await this.api.history('', from)).filter((e) => e.seq <= now.last);
    }
    const read = stale.filter((n) => !follow.includes(n));
    const changed = new Set(read.map((n) => FOLLOWED[n]));
    // A table read again meanwhile (its own state kept with it) is left as it is.
    const same = (n) => this.data[n] === copies[n];
    for (const n of follow) {
      if (!same(n)) continue;
      const mine = entries.filter((e) => e.seq > this.points[n].last && e.table === FOLLOWED[n]);
      if (mine.length) {
        changed.add(FOLLOWED[n]);
        let missing = 1;
        try { missing = applyEntries(this.data[n], mine).missing; } catch { /* an entry not of the history's forms */ }
        if (missing) { read.push(n); continue; }
        this.data[n] = copies[n] = this.data[n].renewed(); // what was made once per data set is made again
      }
    }
    for (const n of names) {
      if (!same(n)) continue;
      if (read.includes(n)) { delete this.data[n]; delete this.points[n]; } else this.points[n] = now;
    }
    if (entries.some((e) => e.table === 'LicenseStat') || !now) changed.add('LicenseStat');
    this.invalidateMade([...changed]);
    delete this.data.history;
    return { followed: follow.filter((n) => !read.includes(n)), read };
  }

  // After changes to these tables were applied: brought up to date from the history when every
  // one of them read is followed, else made stale.
  async follow(tables) {
    const names = tables.map((t) => TABLES[t] && TABLES[t].data).filter((n) => n && this.data[n]);
    if (this.api.syncState && names.length && names.every((n) => this.points[n])) {
      try { await this.refresh(); return; } catch (e) { if (e.kind === KIND.SessionExpired) throw e; }
    }
    this.invalidate(tables);
  }

  // What is made from these tables' data, made stale: the search text, the usage records, the
  // licence view.
  invalidateMade(tables) {
    if (!tables.length) return;
    if (tables.some((t) => t === 'License' || t === 'Company' || t === 'Product')) this.index = null;
    if (tables.includes('LicenseStat')) for (const k of Object.keys(this.data)) if (k.startsWith('stats:')) delete this.data[k];
    delete this.data.view;
  }

  // Makes stale what changes to these tables touch: their data, the search text when names or
  // licences changed, the licence view and the history.
  invalidate(tables) {
    for (const t of tables) {
      const d = TABLES[t] && TABLES[t].data;
      if (d) delete this.data[d];
      if (t === 'License' || t === 'Company' || t === 'Product') this.index = null; // names are searched too
      if (t === 'LicenseStat') for (const k of Object.keys(this.data)) if (k.startsWith('stats:')) delete this.data[k];
    }
    delete this.data.view;
    delete this.data.history;
  }

  // Puts a change on the waiting list; licence: the GUID a usage record belongs to.
  queue(change, licence = null) {
    if (change.table === 'LicenseStat') change.licence = licence;
    this.pending.push(change);
    this.outcome = null;
    this.save();
  }

  // Puts many changes on the waiting list at once (an import), kept once.
  queueAll(changes) {
    for (const ch of changes) this.pending.push(ch);
    this.outcome = null;
    this.save();
  }

  // Takes a waiting change off the list; the next Apply is a new change set.
  drop(n) {
    const [ch] = this.pending.splice(n, 1);
    this.submission = null;
    this.save();
    return ch;
  }

  // Puts change n back as replaced (a conflict resolved), or takes it off when null.
  replace(n, change) {
    if (change) this.pending[n] = change; else this.pending.splice(n, 1);
    this.submission = null;
    this.save();
  }

  // Applies the waiting changes with ApplyChangesChecked and sets outcome: as one change set,
  // or two where the service's order of tables needs it (changes.js's changeSetsOf: a licence
  // deleted with its usage records goes second). Without row errors the list is emptied; with
  // row errors what they touched is read again and every change not in the data stays, with
  // the lines about it (changes.js's settle), a refused foreign key explained, and a row
  // deleted meanwhile with who deleted it; a later change set is then not sent. A failure of
  // the whole leaves the list as it was. Resolves to that failure, or null.
  async apply() {
    if (!this.pending.length || this.applying) return null;
    this.applying = true;
    const total = this.pending.length;
    let applied = 0;
    try {
      for (const changes of changeSetsOf(this.pending.slice())) {
        const id = this.submissionId(changes);
        const lines = await this.api.applyChecked(id, changeSetOf(changes));
        this.submission = null;
        const tables = [...new Set(changes.map((c) => c.table))];
        await this.follow(tables);
        const rest = this.pending.filter((c) => !changes.includes(c));
        if (lines.length === 0) {
          this.pending = rest;
          applied += changes.length;
          this.save();
          continue;
        }
        const fresh = {};
        for (const t of tables) if (TABLES[t].data) fresh[t] = await this.loadTable(t);
        for (const ch of changes) if (ch.table === 'LicenseStat' && ch.licence) fresh[freshKey(ch)] = await this.loadStats(ch.licence);
        const kept = settle(changes, lines, fresh);
        await this.explain(kept);
        this.pending = [...kept, ...rest];
        applied += changes.length - kept.length;
        this.outcome = { kind: 'error',
          text: `${applied} of ${total} change(s) applied; the others are below with the service's answer.` };
        this.save();
        return null;
      }
      this.outcome = { kind: 'ok', text: `Applied ${total} change(s).` };
      return null;
    } catch (e) {
      const unreachable = e.kind === KIND.Unreachable;
      this.outcome = { kind: 'error', text: unreachable
        ? 'The service could not be reached; press Apply again to retry (the change set keeps its id, so it is applied once).'
        : e.message };
      if (!unreachable) this.submission = null;
      this.save();
      return e;
    } finally {
      this.applying = false;
    }
  }

  // Words for what row errors leave: a delete refused by a foreign key says what still refers
  // to the row; a row deleted meanwhile says by whom and when, when the history has it.
  async explain(kept) {
    for (const ch of kept) {
      if (!ch.error || !ch.error.split('\n').some(isForeignKeyLine)) continue;
      if (ch.op === 'D') ch.explanation = await this.referrers(ch).catch(() => 'other rows still refer to this row');
      else if (!ch.conflict) ch.explanation = REFERS[ch.table] || 'a row it refers to does not exist';
    }
    const gone = kept.filter((ch) => ch.conflict && !ch.conflict.current);
    if (!gone.length) return;
    let entries = [];
    for (const table of new Set(gone.map((ch) => ch.table))) {
      try { entries = entries.concat(historyEntries(await this.api.history(table))); } catch (e) { if (e.kind === KIND.SessionExpired) throw e; }
    }
    for (const ch of gone) {
      const key = keyJson(JSON.parse(ch.keyText));
      const e = entries.find((x) => x.Operation === 'delete' && x.TableName === ch.table && canonicalKey(x.RowKey) === key);
      ch.conflict = { ...ch.conflict, deletedBy: e ? { user: String(e.UserName), time: String(e.Time) } : null };
    }
  }

  // What still refers to the row a delete removes, in words.
  async referrers(ch) {
    const value = (name) => ch.values[ch.columns.findIndex((c) => c.name === name)];
    const count = (data, name, v) => { const k = data.columns.findIndex((c) => c.name === name); let n = 0; for (let i = 0; i < data.rows.length; i++) if (String(valueAt(data, i, k)) === String(v)) n++; return n; };
    const words = (n, one, many) => `${n} ${n === 1 ? one : many}`;
    if (ch.table === 'License') {
      const guid = value('LicenseGUID');
      const n = (await this.loadStats(guid)).rows.length;
      return n ? `this licence still has ${words(n, 'usage record', 'usage records')}` : 'rows of another table still refer to this licence';
    }
    if (ch.table === 'Company' || ch.table === 'Product') {
      const name = ch.table === 'Company' ? 'CompanyID' : 'ProductID';
      const n = count(await this.loadTable('License'), name, value(name));
      const what = ch.table === 'Company' ? 'company' : 'product';
      return n ? `this ${what} still has ${words(n, 'licence', 'licences')}` : `rows of another table still refer to this ${what}`;
    }
    return 'other rows still refer to this row';
  }

  // The id of a change set: kept until the change set is answered, so a retry after a network
  // failure (also after a reload) is applied once; other changes get a new id.
  submissionId(changes) {
    const sent = keptText(changes, {});
    if (!this.submission || this.submission.sent !== sent) this.submission = { id: newChangeSetId(), sent };
    this.save();
    return this.submission.id;
  }
}

const KEPT_KEY = 'quarn.waiting';

// The most entries a copy is brought up to date by; one further behind is read whole.
export const FOLLOW_AT_MOST = 20000;

// The data read whole that the change history keeps current (sync.js), with their tables.
const FOLLOWED = Object.fromEntries(Object.entries(TABLES).filter(([, t]) => t.data && t.read).map(([table, t]) => [t.data, table]));

// What an insert or update refused by a foreign key refers to.
const REFERS = {
  License: 'its CompanyID or ProductID names no company or product',
  LicenseStat: 'its LicenseGUID names no licence',
};

const canonicalKey = (t) => { try { return keyJson(JSON.parse(String(t))); } catch { return String(t); } };
