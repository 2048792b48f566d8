// The settings page's problem report: the preview comes first, with secrets removed, and the
// report goes to the (fake) report server with the person's ID token.
// The dashboard's version card against the fake cloud: an installed Linux copy learns of a newer
// release from (fake) GitHub and is told how to update from its source folder, with the release
// notes linked and no Update button; inside the suite the gateway answers, and Update asks it
// to update the suite.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, newPage, screenshot, startFakeCloud, startTessary, trackRequests } from './support.js';

let browser;
let cloud;
const servers = [];
const ann = { email: 'ann@example.com', name: 'Ann Example' };

before(async () => {
  browser = await launchBrowser();
  cloud = await startFakeCloud(['--release', 'v99.0.0']);
});
after(async () => {
  await browser?.close();
  for (const s of servers) await s.stop();
  await cloud?.stop();
});

async function start(env, files = {}) {
  const server = await startTessary({ gateway: true, files, env: { ZOOM_APP_MODE: 'local', TESSARY_CLOUD_URL: cloud.url, ...env } });
  servers.push(server);
  // The suite case: pages sign in with the secret the fake gateway knows.
  if (env.GATEWAY_SECRET) server.gatewaySecret = env.GATEWAY_SECRET;
  return server;
}

describe('update prompt', () => {
  it('shows a newer release and how to update a copy built from source', async () => {
    const server = await start({});
    const page = await newPage(browser, { user: ann, server });
    const requests = trackRequests(page);
    await page.goto(`${server.baseUrl}/pipeline`);
    const state = page.locator('#version-state');
    await state.filter({ hasText: 'is available' }).waitFor();
    assert.match(await state.innerText(), /^Installed: v\d+\.\d+\.\d+\. v99\.0\.0 is available\.$/);
    const notes = page.getByRole('link', { name: "What's new in v99.0.0" });
    assert.equal(await notes.getAttribute('href'), 'https://github.com/tessary/tessary/releases/tag/v99.0.0');
    assert.match(await page.locator('#version-hint').innerText(), /git pull, then \.\/run\.sh/);
    assert.equal(await page.getByRole('button', { name: /^Update/ }).count(), 0);
    assert.ok(!(await page.locator('#update-actions').isVisible()));
    await screenshot(page, 'pipeline-version-source');

    // Narrow screen: the card fits without sideways scrolling.
    await page.setViewportSize({ width: 390, height: 800 });
    await page.locator('#version-card').scrollIntoViewIfNeeded();
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
    await screenshot(page, 'pipeline-version-narrow');
    assert.deepEqual(page.problems, []);
    assert.ok(requests.every((u) => u.startsWith(server.baseUrl)), requests.join('\n'));
  });

  it('inside the suite offers Update and hands it to the gateway', async () => {
    const server = await start({ GATEWAY_SECRET: 'gateway-secret-for-tests', GATEWAY_URL: cloud.gatewayUrl });
    const page = await newPage(browser, { user: ann, server });
    await page.goto(`${server.baseUrl}/pipeline`);
    await page.locator('#version-state', { hasText: 'v2.4.0 is available' }).waitFor();
    assert.equal(await page.getByRole('link', { name: "What's new in v2.4.0" }).getAttribute('href'),
      'https://lumaro.example/releases/2.4.0');
    const update = page.getByRole('button', { name: 'Update to v2.4.0' });
    assert.ok(await update.isEnabled());
    await screenshot(page, 'pipeline-version-suite');
    await update.click();
    await page.locator('#update-result', { hasText: 'Lumaro is updating — the suite will restart' }).waitFor();
    assert.match(await page.locator('#update-result').getAttribute('class'), /\bok\b/);
    assert.deepEqual(page.problems, []);
  });

  it('previews a problem report without its secrets, then sends it', async () => {
    const secret = 'sk-ant-api03-e2e-secret-key-0001';
    const server = await start({ ANTHROPIC_API_KEY: secret },
      { 'logs/server.log': `[2026-12-14 07:00:01] Tessary started\n[2026-12-14 07:00:02] using ${secret}\n` });
    const page = await newPage(browser, { user: ann, server });
    // Refusals the page expects answer 400: the folder card without a Google grant, and the
    // report without an ID token. The browser logs each; any other 400 is a fault.
    const refused = [];
    page.on('response', (r) => { if (r.status() === 400) refused.push(new URL(r.url()).pathname); });
    await page.goto(`${server.baseUrl}/settings`);
    await page.getByRole('heading', { name: 'Send a problem report' }).waitFor();
    assert.ok(!(await page.getByRole('button', { name: 'Send this report' }).isVisible()));
    await page.getByLabel('What happened? (optional)').fill('The run stopped at phase 2.');
    await page.getByRole('button', { name: 'Show what will be sent' }).click();
    const text = page.locator('#report-text');
    await text.waitFor();
    const preview = await text.innerText();
    assert.match(preview, /Note:\nThe run stopped at phase 2\.\n/);
    assert.match(preview, /===== server\.log \(last 30000 bytes\) =====\n\[2026-12-14 07:00:01\] Tessary started/);
    assert.match(preview, /using \[removed\]/);
    assert.ok(!preview.includes(secret));
    await screenshot(page, 'settings-report-preview');

    // Without an ID token the report is refused before anything leaves.
    await page.getByRole('button', { name: 'Send this report' }).click();
    await page.locator('#report-card .result.error', { hasText: 'Sign in with Google first' }).waitFor();

    // Through the gateway with the person's ID token it goes out.
    await page.setExtraHTTPHeaders({ 'x-lm-id-token': 'eyJe2e.id.token' });
    await page.getByRole('button', { name: 'Send this report' }).click();
    await page.locator('#report-card .result.ok', { hasText: 'Sent — thank you.' }).waitFor();
    await page.setViewportSize({ width: 390, height: 800 });
    await screenshot(page, 'settings-report-narrow');
    const wide = await page.evaluate(() => [...document.querySelectorAll('body *')]
      .filter((e) => e.getBoundingClientRect().right > 390).map((e) => `${e.tagName}#${e.id}.${e.className}`));
    assert.deepEqual(wide, []);
    const expected = /^\/api\/(drive\/(folder|categories)|support\/report)$/;
    assert.deepEqual(refused.filter((p) => !expected.test(p)), []);
    const logged400 = /Failed to load resource: the server responded with a status of 400/;
    assert.deepEqual(page.problems.filter((p) => !logged400.test(p)), []);
  });
});
