// The meetings list and a meeting's page against a populated fake cloud: the real executable,
// started by the meeting-pages bench program (which plays Drive and Sheets with the C++ fake
// cloud and signs an administrator in).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { buildDir, cookiePage, focused, launchBrowser, screenshot, startBenchProgram, trackRequests } from './support.js';

const benchPath = path.join(buildDir, 'bench', 'meetings_web_bench');

// Starts the bench program; resolves to { url, cookie, meeting, stop() } once it printed them.
const startCloud = (args) => startBenchProgram(benchPath, args, 'MEETING');

// Signed in as the bench's administrator, with the clipboard the copy buttons use.
const signedInPage = (browser, cloud) =>
  cookiePage(browser, cloud, { permissions: ['clipboard-read', 'clipboard-write'] });

const skip = existsSync(benchPath) ? false : `no ${benchPath} (Google Benchmark not installed)`;
let browser;
let cloud;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  cloud = await startCloud(['--meetings', '30']);
});
after(async () => {
  await browser?.close();
  await cloud?.stop();
});

describe('meeting pages', { skip }, () => {
  it('lists meetings newest first and filters them by type', async () => {
    const page = await signedInPage(browser, cloud);
    const requests = trackRequests(page);
    await page.goto(`${cloud.url}/meetings`);
    assert.equal(await page.title(), 'Meetings — Tessary');
    const rows = page.locator('#meetings-table tbody tr');
    assert.equal(await rows.count(), 30);
    const dates = await page.locator('#meetings-table tbody tr td:first-child').allInnerTexts();
    assert.deepEqual([...dates].sort().reverse(), dates);
    // Each row says what happened: its first topic, length and counts, or that it waits for analysis.
    const titles = await page.locator('#meetings-table tbody tr td:nth-child(3)').allInnerTexts();
    assert.ok(titles.some((t) => /\n56 min · 3 actions · 2 decisions$/.test(t)), titles.join(' | '));
    assert.ok(titles.some((t) => /\nAnalysis pending$/.test(t)), titles.join(' | '));

    await page.getByLabel('Type').selectOption('board');
    const shown = await page.locator('#meetings-table tbody tr:not([hidden])').count();
    assert.ok(shown > 0 && shown < 30);
    assert.equal(await page.locator('#meeting-count').innerText(), `${shown} of 30 meetings`);
    assert.match(page.url(), /\?type=board$/);
    await page.getByLabel('Find').fill('no such meeting');
    assert.ok(await page.locator('#no-match').isVisible());
    await page.getByLabel('Find').fill('');

    await screenshot(page, 'meetings');
    assert.ok(requests.every((u) => u.startsWith(cloud.url)), `outside requests: ${requests}`);
    assert.deepEqual(page.problems, []);
  });

  it('loads older meetings as the person scrolls and finds any meeting on the server', async () => {
    const big = await startCloud(['--meetings', '450']);
    try {
      const page = await signedInPage(browser, big);
      const first = await page.goto(`${big.url}/meetings`);
      // The newest meetings come before every meeting is listed and the count follows, unless the
      // listing of all of them (started by the sign-in's first page) is already in.
      assert.match(await first.text(), />(200\+|450) meetings</);
      const rows = page.locator('#meetings-table tbody tr');
      assert.equal(await rows.count(), 200);
      await page.waitForFunction(() => document.getElementById('meeting-count').textContent === '450 meetings');
      await page.getByRole('button', { name: 'Show more meetings' }).click();
      await page.waitForFunction(() => document.querySelectorAll('#meetings-table tbody tr').length === 400);
      // The two oldest days are not on the page yet: Find asks the server, which has every meeting.
      await page.getByLabel('Find').fill('2026-01-01');
      await page.waitForFunction(() => document.getElementById('meeting-count').textContent === '2 of 450 meetings');
      assert.deepEqual(await page.locator('#meetings-table tbody tr td:first-child').allInnerTexts(), ['2026-01-01', '2026-01-01']);
      assert.ok(await page.getByRole('button', { name: 'Show more meetings' }).isHidden());
      assert.deepEqual(page.problems, []);
    } finally {
      await big.stop();
    }
  });

  it('copies shareable text, shows clip links and corrects topic times', async () => {
    const page = await signedInPage(browser, cloud);
    await page.goto(`${cloud.url}/meetings/${cloud.meeting}`);
    // The recording and its transcript open in the player; the meeting's folder in Drive.
    const links = page.getByRole('navigation', { name: 'Recording and files' });
    const href = (name) => links.getByRole('link', { name }).getAttribute('href');
    assert.equal(await href('Watch the recording'), `/meetings/${cloud.meeting}/watch`);
    assert.equal(await href('Read the transcript'), `/meetings/${cloud.meeting}/watch#transcript-head`);
    assert.equal(await href('Open the folder in Drive'), `https://drive.google.com/drive/folders/${cloud.meeting}`);
    await page.getByRole('button', { name: 'Copy shareable text', exact: true }).click();
    await page.getByText('Shareable text copied').waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /^\*Board meeting\* — 2026-\d\d-\d\d\n\n\*Welcome and agenda\*  _0:00:00 – 0:07:00_/);

    await page.getByRole('button', { name: /^Copy topic 2,/ }).click();
    await page.getByText('Topic 2 copied').waitFor();
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^\*Board meeting\* — .*\n\*Topic: Budget for next quarter\*  \(0:07:00 – 0:14:00\)/);

    // Clip links come after the page renders.
    await page.getByRole('link', { name: 'Watch the clip' }).first().waitFor();
    assert.equal(await page.getByRole('link', { name: 'Watch the clip' }).count(), 5);

    // A bad time is caught in place; keyboard reaches the save button.
    await page.getByLabel('End', { exact: true }).first().fill('0:7:30');
    assert.equal(await page.locator('#err-0').innerText(), 'Times must look like 0:12:34');
    await page.getByRole('button', { name: 'Save times' }).click();
    assert.equal(await page.locator('#times-status').innerText(), 'Fix the highlighted times first.');
    await page.getByLabel('End', { exact: true }).first().fill('0:07:30');
    await page.getByLabel('Start', { exact: true }).nth(1).fill('0:07:30');
    assert.equal(await page.locator('#change-count').innerText(), '2 topics changed');
    await page.getByLabel('Start', { exact: true }).nth(1).press('Enter');  // submits the form

    await page.getByText('Saved 2 topics.').waitFor();
    const stale = page.locator('#stale');
    await stale.waitFor();
    assert.deepEqual(await stale.locator('label').allInnerTexts(),
      ['Clip 1: Welcome and agenda (video and transcript)', 'Clip 2: Budget for next quarter (video and transcript)']);
    const f = await focused(page);
    assert.equal(f.text, 'Move checked clips to the Drive bin');
    assert.ok(f.ring);
    await screenshot(page, 'meeting-stale-clips');
    await page.keyboard.press('Enter');
    await page.getByText('Moved 4 files to the Drive bin').waitFor();
    await page.getByText('No clip yet: the next pipeline run cuts it.').first().waitFor();
    assert.equal(await page.getByRole('link', { name: 'Watch the clip' }).count(), 3);

    // The saved times are what the page shows after a reload.
    await page.reload();
    assert.equal(await page.getByLabel('End', { exact: true }).first().inputValue(), '0:07:30');
    assert.deepEqual(page.problems, []);
  });

  it('ticks and unticks the split box with a message saying what happens next', async () => {
    const page = await signedInPage(browser, cloud);
    await page.goto(`${cloud.url}/meetings/${cloud.meeting}`);
    const box = page.getByLabel('Split into per-topic clips');
    assert.ok(await box.isChecked());
    await box.uncheck();
    await page.getByText('This meeting will no longer be split.').waitFor();
    await box.check();
    await page.getByText(/^Ticked\./).waitFor();
    await screenshot(page, 'meeting');
    assert.deepEqual(page.problems, []);
  });
});
