// Live facilitation in Chromium: the facilitation view pairs and shows the pairing code, a go
// link runs on the server (no view in that browser) or in an open facilitation view (through
// the BroadcastChannel), and the stage window shows the countdown.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, newPage, screenshot, startTessary, trackRequests } from './support.js';

let browser;
let server;
const user = { email: 'ann@example.com', name: 'Ann Example' };
before(async () => {
  browser = await launchBrowser();
  server = await startTessary({ gateway: true, env: { ZOOM_APP_MODE: 'local', SESSION_SECRET_KEY: 'e2e-live' } });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

describe('live facilitation', () => {
  it('a go link for a 90-second timer counts down in the stage window', async () => {
    const view = await newPage(browser, { user, server });
    const viewRequests = trackRequests(view);
    const res = await view.goto(`${server.baseUrl}/facilitate`);
    assert.equal(res.headers()['cross-origin-embedder-policy'], 'require-corp');
    const codeBox = view.locator('#pair-code');
    await view.waitForFunction(() => /^[A-Z2-9]{6}$/.test(document.getElementById('pair-code').textContent));
    const code = (await codeBox.innerText()).trim();
    await view.getByText('The helper is not connected').waitFor();
    await view.getByText('Zoom is not connected — connect it in Settings').waitFor();

    // The stage window: no sign-in, just the code.
    const stage = await newPage(browser);
    await stage.goto(`${server.baseUrl}/stage?code=${code.toLowerCase()}`);
    await stage.getByText('The stage is empty.').waitFor();

    // A go link opened where no facilitation view is open: the server runs it.
    const elsewhere = await newPage(browser, { user, server });
    await elsewhere.goto(`${server.baseUrl}/go/timer/90`);
    assert.equal(await elsewhere.locator('#go-what').innerText(), 'Start a 90-second timer');
    await elsewhere.getByText('Timer started on the stage.').waitFor();
    await stage.waitForFunction(() => /^1:(30|29|28|27)$/.test(document.getElementById('timer').textContent));
    assert.ok(await stage.locator('#idle').isHidden());
    await screenshot(stage, 'live-stage-timer');
    await screenshot(elsewhere, 'live-go');

    // A go link opened beside the facilitation view: the view takes it and runs it.
    const goHere = await view.context().newPage();
    goHere.problems = [];
    goHere.on('pageerror', (e) => goHere.problems.push(`page error: ${e.message}`));
    goHere.on('console', (m) => { if (m.type() === 'error') goHere.problems.push(`console: ${m.text()}`); });
    const goRequests = trackRequests(goHere);
    await goHere.goto(`${server.baseUrl}/go/timer/stop`);
    await goHere.getByText('Timer stopped.').waitFor();
    assert.ok(!goRequests.some((u) => u.endsWith('/api/live/go')), 'the view ran it, not the go page');
    assert.ok(viewRequests.some((u) => u.endsWith('/api/live/go')));
    await stage.locator('#timer').waitFor({ state: 'hidden' });
    await stage.getByText('The stage is empty.').waitFor();

    // The plan's action links become buttons that act.
    await view.getByRole('button', { name: 'Edit plan' }).click();
    await view.locator('#plan-text').fill(`Welcome\nBreak [five minutes](lm:meet/timer/5:00) then back\nSee ${server.baseUrl}/go/chat/hi`);
    await view.getByRole('button', { name: 'Show plan' }).click();
    await view.getByRole('button', { name: 'five minutes' }).click();
    await view.getByText('Timer started on the stage.').waitFor();
    await stage.waitForFunction(() => /^(5:00|4:59|4:58)$/.test(document.getElementById('timer').textContent));
    await view.getByRole('button', { name: 'Chat: “hi”' }).click();
    // Here, where the helper is paired, the page says what to do rather than where to go.
    await view.getByText('This needs the helper, which is not connected: start it on the computer in the meeting and give it the pairing code under Helper.', { exact: false }).waitFor();
    await view.getByText('This server has no copy of the helper to download', { exact: false }).waitFor();
    await screenshot(view, 'live-facilitate');

    for (const p of [view, stage, elsewhere, goHere]) assert.deepEqual(p.problems, []);
    assert.ok(viewRequests.every((u) => u.startsWith(server.baseUrl)), 'the view loads nothing from the internet until a meeting is opened');
  });

  it('fits a phone and asks the stage window for a code when it has none', async () => {
    const view = await newPage(browser, { user, server, width: 390, height: 800 });
    await view.goto(`${server.baseUrl}/facilitate`);
    await view.waitForFunction(() => /^[A-Z2-9]{6}$/.test(document.getElementById('pair-code').textContent));
    assert.ok(await view.evaluate(() => document.documentElement.scrollWidth <= 390), 'no sideways overflow');
    await screenshot(view, 'live-facilitate-phone');

    const stage = await newPage(browser, { width: 390, height: 700 });
    await stage.goto(`${server.baseUrl}/stage`);
    await stage.getByLabel('Pairing code').fill('ZZZZZZ');
    await stage.getByRole('button', { name: 'Show the stage' }).click();
    await stage.getByText('That pairing code is not known here.').waitFor();
    await screenshot(stage, 'live-stage-code');
    assert.deepEqual(view.problems, []);
  });
});
