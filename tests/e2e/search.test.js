// Transcript search and the player against a populated fake cloud: the real executable, started by
// the search bench program (which plays Drive and Claude with the C++ fake cloud and signs a
// person in), with a tiny recording made by ffmpeg.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { buildDir, launchBrowser, screenshot, startBenchProgram, trackRequests } from './support.js';

const benchPath = path.join(buildDir, 'bench', 'search_web_bench');

async function signedInPage(browser, cloud, width = 1280, height = 900) {
  const context = await browser.newContext({ viewport: { width, height } });
  const eq = cloud.cookie.indexOf('=');
  await context.addCookies([{ name: cloud.cookie.slice(0, eq), value: cloud.cookie.slice(eq + 1), url: cloud.url }]);
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('response', (r) => {
    // A recording still being fetched answers 404 by design; the page never asks before "ready".
    if (r.status() >= 400 && !r.url().endsWith('/favicon.ico')) page.problems.push(`${r.status()} ${r.url()}`);
  });
  page.on('requestfailed', (r) => {
    if (!r.url().includes('/api/media/')) page.problems.push(`request failed: ${r.url()}`);
  });
  return page;
}

const skip = existsSync(benchPath) ? false : `no ${benchPath} (Google Benchmark not installed)`;
let browser;
let cloud;
let videoDir;
before(async () => {
  if (skip) return;
  videoDir = mkdtempSync(path.join(os.tmpdir(), 'tessary-e2e-video-'));
  const video = path.join(videoDir, 'meeting.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=40:size=160x120:rate=10',
    '-f', 'lavfi', '-i', 'sine=duration=40', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '10',
    '-c:a', 'aac', '-shortest', '-movflags', '+faststart', video]);
  browser = await launchBrowser();
  cloud = await startBenchProgram(benchPath, ['--meetings', '3', '--video', video], 'PROJECT');
});
after(async () => {
  await browser?.close();
  await cloud?.stop();
  if (videoDir) rmSync(videoDir, { recursive: true, force: true });
});

describe('search and player', { skip }, () => {
  it('finds a word as it is typed and opens the player at that moment', async () => {
    const page = await signedInPage(browser, cloud);
    const requests = trackRequests(page);
    await page.goto(`${cloud.url}/search`);
    assert.equal(await page.title(), 'Search — Tessary');
    assert.equal(await page.locator('#selected-count').innerText(), '3 of 3 selected');
    await page.getByLabel('Words said in the meeting').pressSequentially('budget', { delay: 20 });
    const groups = page.locator('.hit-group');
    await groups.first().waitFor();
    assert.equal(await groups.count(), 2);
    assert.match(await page.locator('#search-status').innerText(), /2 moments in 2 meetings searched\. 1 without a transcript yet\./);
    assert.deepEqual(await page.locator('.hit-group mark').allInnerTexts(), ['budget', 'budget']);
    await screenshot(page, 'search-keyword');

    // Unticking a meeting narrows the search.
    const first = page.locator('#pick-list li', { hasText: 'Budget review' }).locator('input');
    await first.uncheck();
    assert.equal(await page.locator('#selected-count').innerText(), '2 of 3 selected');
    await page.waitForFunction(() => document.querySelectorAll('.hit-group').length === 1);
    await first.check();
    await page.waitForFunction(() => document.querySelectorAll('.hit-group').length === 2);

    // Keyboard: the first result is a link reached with Tab.
    const hit = page.locator('.hit-link', { hasText: 'worried the budget will slip' });
    assert.equal(await hit.locator('.hit-time').innerText(), '00:00:10');
    await hit.click();
    await page.waitForURL(/\/watch\?t=00%3A00%3A10&q=budget$/);
    const video = page.locator('#video');
    await video.waitFor({ state: 'visible', timeout: 20000 });
    await page.waitForFunction(() => {
      const v = document.getElementById('video');
      return v.readyState >= 1 && Math.abs(v.currentTime - 10) < 0.6;
    }, null, { timeout: 20000 });
    const current = page.locator('#lines li[aria-current="true"]');
    assert.equal(await current.locator('.line-time').innerText(), '00:00:10');
    assert.equal(await current.locator('mark').innerText(), 'budget');
    await screenshot(page, 'watch');

    // Choosing a line plays from there and follows along.
    await page.locator('#lines .line', { hasText: 'review the hiring plan' }).click();
    await page.waitForFunction(() => Math.abs(document.getElementById('video').currentTime - 20) < 1.5);
    assert.equal(await page.locator('#lines li[aria-current="true"] .line-time').innerText(), '00:00:20');
    await page.evaluate(() => document.getElementById('video').pause());
    await page.locator('#lines .line').first().focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('video').currentTime < 1.5);

    assert.deepEqual(requests.filter((u) => !u.startsWith(cloud.url)), []);
    assert.deepEqual(page.problems, []);
  });

  it('searches deeper with Claude and shows why each passage was found', async () => {
    const page = await signedInPage(browser, cloud);
    await page.goto(`${cloud.url}/search`);
    await page.getByLabel('Words said in the meeting').fill('money running short');
    await page.getByRole('button', { name: 'Search deeper with Claude' }).click();
    const result = page.locator('#ai-results .hit');
    await result.first().waitFor();
    assert.match(await page.locator('#ai-status').innerText(), /1 passage in 2 meetings/);
    assert.equal(await result.locator('.hit-time').innerText(), '00:00:15');  // snapped to a real line
    assert.match(await result.locator('.hit-why').innerText(), /high confidence Cutting travel costs/);
    await screenshot(page, 'search-ai');
    assert.deepEqual(page.problems, []);
  });

  it('says plainly when a meeting has no transcript or recording, and fits a phone', async () => {
    const page = await signedInPage(browser, cloud, 390, 844);
    const third = (await (await page.request.get(`${cloud.url}/api/meetings`)).json()).meetings[2].folderId;
    await page.goto(`${cloud.url}/meetings/${third}/watch`);
    await page.locator('#media-text', { hasText: 'No recording found for this meeting.' }).waitFor();
    await page.locator('#transcript-state', { hasText: 'This meeting has no transcript yet.' }).waitFor();
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
    await screenshot(page, 'watch-empty-phone');
    await page.goto(`${cloud.url}/search`);
    // The results come first on a phone: the picker is folded into its summary line, and what
    // a typed word finds is on the screen without scrolling.
    assert.equal((await page.locator('#picker summary').textContent()).replace(/\s+/g, ' ').trim(), 'Meetings: 3 of 3 selected');
    assert.equal(await page.locator('#pick-list').isVisible(), false);
    await page.getByLabel('Words said in the meeting').fill('budget');
    const found = page.locator('.hit-group').first();
    await found.waitFor();
    assert.ok((await found.boundingBox()).y < 600, `results start ${(await found.boundingBox()).y}px down`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
    await screenshot(page, 'search-phone');
    await page.locator('#picker summary').click();
    assert.equal(await page.locator('#pick-list').isVisible(), true);
    assert.deepEqual(page.problems, []);
  });
});
