// The failures the page shows, by kind. The service names the kind of an error reply in its
// "Quarn-Error-Kind" header when the request asks for it (docs/protocol.md, "Error kinds"; the
// console always asks); a reply that names none (a service older than the kinds, or the HTTP
// server's own pages) is read by its status and text, as quarnctl reads it.

// The service's kinds, and the console's own for failures no reply names.
export const KIND = Object.freeze({
  LoginRequired: 'LoginRequired',
  LoginRefused: 'LoginRefused',
  SessionExpired: 'SessionExpired',
  BadRequest: 'BadRequest',
  NotFound: 'NotFound',
  MethodNotFound: 'MethodNotFound',
  Unsupported: 'Unsupported',
  Failed: 'Failed',
  RowErrors: 'RowErrors',
  Conflict: 'Conflict',
  Forbidden: 'Forbidden',     // the login's role may not make the call
  Unreachable: 'Unreachable', // no reply at all
  Busy: 'Busy',               // the HTTP server refused a request beyond its limit
  Format: 'Format',           // a reply that could not be read
});

export const ERROR_KIND_HEADER = 'Quarn-Error-Kind';

// The service's kinds, as it names them in the header.
const SERVICE_KINDS = new Set(['LoginRequired', 'LoginRefused', 'SessionExpired', 'BadRequest', 'NotFound',
  'MethodNotFound', 'Unsupported', 'Failed', 'RowErrors', 'Conflict', 'Forbidden']);

// A failure the page shows as it is. kind: one of KIND; detail: the service's own error text.
export class ServiceError extends Error {
  constructor(kind, message, { status = 0, detail = '' } = {}) {
    super(message);
    this.name = 'ServiceError';
    this.kind = kind;
    this.status = status;
    this.detail = detail;
  }
}

const STATUS_TEXT = {
  400: 'The service refused the request as malformed',
  401: 'The service asks for a login',
  403: 'User name or password is wrong',
  404: 'The service does not know this address',
  408: 'The service timed out waiting for the request',
  413: 'The request is too large for the service (256 MiB at most)',
  431: 'The request headers are too large',
  501: 'The service does not support this request',
};

const KIND_OF_STATUS = { 400: 'BadRequest', 401: 'LoginRequired', 403: 'LoginRefused', 404: 'NotFound', 501: 'Unsupported' };

// Row errors as services older than the kinds write them: one "ClassName message" line per
// failed row, each ended by CR LF.
function isRowErrorList(text) {
  if (!text.endsWith('\r\n')) return false;
  return text.slice(0, -2).split('\r\n').every((line) => /^E\w+ /.test(line));
}

const CONFLICT_LINE = /^EFDException Conflict in table "([^"]+)", key (\{.*?\}): /;

// The kind of a reply that names none, by its status and text.
function kindWithoutHeader(status, statusText, json, text) {
  if (status === 403 && (/session has expired/i.test(statusText) || (json && 'SessionExpired' in json))) return KIND.SessionExpired;
  if (status === 500 && !json && /Maximum number of concurrent connections/i.test(text)) return KIND.Busy;
  const message = json && typeof json.error === 'string' ? json.error : '';
  if (/^Server (method|class) ".*" not found$/.test(message)) return KIND.MethodNotFound;
  if (isRowErrorList(message)) return message.split('\r\n').some((l) => CONFLICT_LINE.test(l)) ? KIND.Conflict : KIND.RowErrors;
  return KIND_OF_STATUS[status] || KIND.Failed;
}

// The kind of an error reply: the one the service names (a name this page does not know is
// taken as Failed), else the one its status and text tell.
export function kindOf(status, statusText, headerKind, json, text) {
  if (headerKind) return SERVICE_KINDS.has(headerKind) ? headerKind : KIND.Failed;
  return kindWithoutHeader(status, statusText, json, text);
}

// The words the page shows for a failure of a kind.
function messageOf(kind, status, json, text) {
  switch (kind) {
    case KIND.SessionExpired: return 'Your session has ended; please log in again. Unsaved edits are kept.';
    case KIND.LoginRequired: return STATUS_TEXT[401];
    case KIND.LoginRefused: return STATUS_TEXT[403];
    case KIND.Busy: return 'The service is busy (more than 32 requests at once); try again in a moment.';
    default: break;
  }
  if (json && typeof json.error === 'string') return json.error.trim();
  const plain = text.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim();
  return `${STATUS_TEXT[status] || `The service answered ${status}`}${plain ? ` (${plain})` : ''}`;
}

// Turns a reply that is not a success into a ServiceError.
export async function errorOf(response) {
  const status = response.status;
  const text = await response.text().catch(() => '');
  let json = null;
  try { json = JSON.parse(text); } catch { /* an HTML page */ }
  if (json !== null && typeof json !== 'object') json = null;
  const kind = kindOf(status, response.statusText, response.headers.get(ERROR_KIND_HEADER), json, text);
  const detail = json && typeof json.error === 'string' ? json.error : '';
  return new ServiceError(kind, messageOf(kind, status, json, text), { status, detail });
}

// Whether a failure of a change set names the rows that failed (the others were applied).
export const isRowErrors = (error) => error.kind === KIND.RowErrors || error.kind === KIND.Conflict;

// The lines of a row-error list.
export const rowErrorLines = (detail) => detail.split(/\r?\n/).filter((l) => l.trim() !== '');

// The table and the key's JSON a conflict line names, or null for another line.
export function conflictOf(line) {
  const m = CONFLICT_LINE.exec(line);
  return m ? { table: m[1], keyJson: m[2] } : null;
}
