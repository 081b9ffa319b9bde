// The live page follows the pushed event stream, polls /api/state while the stream is down, and
// goes back to the stream once the browser has reconnected by itself.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { eventually, finishSession, getState, postHit, sharedAppAndBrowser, startSession } from './lib/harness.mjs';

const env = sharedAppAndBrowser();

test('the live page polls while the event stream is cut and follows the stream again once it is back', { timeout: 60000 }, async () => {
  const base = env.app.base;
  await startSession(base, { nama: 'Dewi', target: 'kertas', tipe: 'free_fire' });
  const page = await env.browser.newPage();

  // The first stream ends after one state (a dropped connection, as the page sees it); while
  // `cut` holds, every reconnection fails; afterwards the real stream answers.
  let streams = 0;
  let cut = true;
  await page.route('**/api/events', async (route) => {
    streams += 1;
    if (streams === 1) {
      const state = await getState(base);
      await route.fulfill({
        status: 200,
        headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' },
        body: `retry: 300\n\nid: 1\nevent: sesi\ndata: ${JSON.stringify(state)}\n\n`,
      });
    } else if (cut) {
      await route.abort();
    } else {
      await route.continue();
    }
  });
  let polls = 0;
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/api/state') polls += 1;
  });
  const pollsWithin = async (ms) => {
    const before = polls;
    await new Promise((resolve) => setTimeout(resolve, ms));
    return polls - before;
  };

  await page.goto(`${base}/sesi/live`);
  // Cut: the page polls a few times a second and still shows every shot.
  await eventually(async () => assert.ok(streams >= 2, 'the browser tried to reconnect'));
  assert.equal(await page.getAttribute('body', 'data-aliran'), 'putus');
  // A few a second; over three seconds even a busy machine's late timers give more than the
  // slow clock poll (one every two seconds) could.
  assert.ok((await pollsWithin(3000)) >= 4, 'polling while the stream is down');
  await postHit(base, 9);
  await eventually(async () => assert.equal((await page.textContent('#skor')).trim(), '9'));

  // Back: the browser reconnects by itself, the fast poll stops and shots come by the stream.
  cut = false;
  await page.waitForSelector('body[data-aliran="terbuka"]', { timeout: 10000 });
  assert.ok((await pollsWithin(1200)) <= 1, 'only the slow clock poll while the stream is open');
  const pollsBefore = polls;
  await postHit(base, 7);
  await eventually(async () => assert.equal((await page.textContent('#skor')).trim(), '16'));
  assert.ok(polls - pollsBefore <= 1, 'the shot came by the stream');

  await page.close();
  await finishSession(base);
});
