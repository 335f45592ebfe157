// The page's state without the page: the data read from the service (each read once, shared by
// the views until a change makes it stale), the licences' search text, the list's and the
// history's filters, the waiting changes and the change set in flight, the edit forms' drafts.
import { TABLES, changeSetOf, freshKey, settle } from './changes.js';
import { KIND } from './errors.js';
import { NO_FILTERS, searchIndex } from './lists.js';
import { NO_HISTORY_FILTERS, historyEntries } from './history.js';
import { newChangeSetId } from './api.js';

export class ConsoleState {
  // api: the protocol client (api.js's Api, or a stand-in with read and history).
  constructor(api) {
    this.api = api;
    this.reset();
    this.list = { ...NO_FILTERS };
    this.historyFilters = { ...NO_HISTORY_FILTERS };
    this.login = { shown: false, text: '', busy: false };
  }

  // Forgets what was read and what was waiting (after a logout).
  reset() {
    this.data = {};          // licences, companies, products, settings, view, history; stats:<GUID>
    this.loading = {};       // name -> promise of the read in flight
    this.pending = [];       // changes waiting to be applied (changes.js)
    this.submission = null;  // {id, changes}: the change set in flight, kept for a retry with its id
    this.applying = false;
    this.outcome = null;     // {kind, text} of the last apply
    this.drafts = {};        // route key -> draft of an edit form
    this.index = null;       // the licences' search text (lists.js), made when first needed
  }

  // The data of a read, read once: calls at the same time share one request.
  load(name, read, ...args) {
    if (this.data[name]) return Promise.resolve(this.data[name]);
    if (!this.loading[name]) {
      this.loading[name] = this.api.read(read, ...args).then((d) => {
        this.data[name] = d;
        if (name === 'licences') this.index = null;
        return d;
      }).finally(() => { delete this.loading[name]; });
    }
    return this.loading[name];
  }

  loadTable(table) { const t = TABLES[table]; return this.load(t.data, t.read); }
  loadStats(guid) { return this.load(`stats:${guid}`, 'GetLicenseStats', guid); }
  loadLicences() { return Promise.all([this.loadTable('License'), this.loadTable('Company'), this.loadTable('Product')]); }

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
  }

  // Takes a waiting change off the list; the next Apply is a new change set.
  drop(n) {
    const [ch] = this.pending.splice(n, 1);
    this.submission = null;
    return ch;
  }

  // Applies the waiting changes as one change set with ApplyChangesChecked and sets outcome.
  // Without row errors the list is emptied; with row errors what they touched is read again
  // and every change not in the data stays, with the lines about it (changes.js's settle). A
  // failure of the whole leaves the list as it was. Resolves to that failure, or null.
  async apply() {
    if (!this.pending.length || this.applying) return null;
    const id = this.submissionId();
    this.applying = true;
    const changes = this.pending.slice();
    try {
      const lines = await this.api.applyChecked(id, changeSetOf(changes));
      this.submission = null;
      const tables = [...new Set(changes.map((c) => c.table))];
      this.invalidate(tables);
      if (lines.length === 0) {
        this.pending = [];
        this.outcome = { kind: 'ok', text: `Applied ${changes.length} change(s).` };
        return null;
      }
      const fresh = {};
      for (const t of tables) if (TABLES[t].data) fresh[t] = await this.loadTable(t);
      for (const ch of changes) if (ch.table === 'LicenseStat' && ch.licence) fresh[freshKey(ch)] = await this.loadStats(ch.licence);
      this.pending = settle(changes, lines, fresh);
      this.outcome = { kind: 'error',
        text: `${changes.length - this.pending.length} of ${changes.length} change(s) applied; the others are below with the service's answer.` };
      return null;
    } catch (e) {
      const unreachable = e.kind === KIND.Unreachable;
      this.outcome = { kind: 'error', text: unreachable
        ? 'The service could not be reached; press Apply again to retry (the change set keeps its id, so it is applied once).'
        : e.message };
      if (!unreachable) this.submission = null;
      return e;
    } finally {
      this.applying = false;
    }
  }

  // The id of the change set of the waiting changes: kept until the change set is answered, so
  // a retry after a network failure is applied once.
  submissionId() {
    if (!this.submission || this.submission.changes !== this.pending.length) {
      this.submission = { id: newChangeSetId(), changes: this.pending.length };
    }
    return this.submission.id;
  }
}
