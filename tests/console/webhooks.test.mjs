// The webhooks page's words, prepared without a browser: an endpoint's status, its event types,
// an attempt's outcome, and the event types the form sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { attemptText, endpointStatus, eventsOf, eventsText } from '../../console/webhooks.js';

test("an endpoint's status says what waits and the retry under way", () => {
  assert.equal(endpointStatus({ waiting: 0, attempts: 0, nextAttempt: '' }), 'up to date');
  assert.equal(endpointStatus({ waiting: 3, attempts: 0, nextAttempt: '' }), '3 waiting');
  assert.equal(endpointStatus({ waiting: 3, attempts: 2, nextAttempt: '2027-01-04T10:00:00.000Z' }),
    '3 waiting, retrying: attempt 3 at 2027-01-04T10:00:00.000Z');
});

test('event types and attempts in words; the form sends * for none', () => {
  assert.equal(eventsText('*'), 'all events');
  assert.equal(eventsText('license.created,license.expired'), 'license.created, license.expired');
  assert.equal(attemptText({ status: 204, durationMs: 12, error: '' }), 'HTTP 204 in 12 ms');
  assert.equal(attemptText({ status: 0, durationMs: 10000, error: 'timed out reading the reply' }),
    'no answer after 10000 ms: timed out reading the reply');
  assert.equal(attemptText({ status: 503, durationMs: 4, error: 'HTTP 503: not now' }), 'HTTP 503 in 4 ms: HTTP 503: not now');
  assert.equal(eventsOf(''), '*');
  assert.equal(eventsOf(' license.created , license.expired ,'), 'license.created,license.expired');
});
