// The webhook endpoints' page without the page: the endpoints and the delivery attempts as the
// service's TEventMethods give them (docs/events.md), in the words the page shows.

// How far an endpoint's deliveries are: "up to date", "3 waiting", "retrying: attempt 2, next at …".
export function endpointStatus(e) {
  const parts = [e.waiting ? `${e.waiting} waiting` : 'up to date'];
  if (e.attempts) parts.push(`retrying: attempt ${e.attempts + 1}${e.nextAttempt ? ` at ${e.nextAttempt}` : ''}`);
  return parts.join(', ');
}

// The event types an endpoint wants, as the page writes them.
export const eventsText = (events) => (events === '*' ? 'all events' : String(events).split(',').join(', '));

// An attempt's outcome in words: "HTTP 204 in 12 ms", "no answer: timed out … (retried)".
export function attemptText(a) {
  const answer = a.status ? `HTTP ${a.status} in ${a.durationMs} ms` : `no answer after ${a.durationMs} ms`;
  return a.error ? `${answer}: ${a.error}` : answer;
}

// The form's event types: the text as typed, "" or "*" for all.
export function eventsOf(text) {
  const list = String(text).split(',').map((t) => t.trim()).filter(Boolean);
  return list.length ? list.join(',') : '*';
}
