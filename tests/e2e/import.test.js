// Importing by upload, the folder and category settings, and "Move to…": the real executable in
// user mode against the fake Drive, started by the import bench program in its --serve mode.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { buildDir, launchBrowser, newPage, screenshot, startBenchProgram, trackRequests } from './support.js';

const benchPath = path.join(buildDir, 'bench', 'import_bench');

// The server, with the fields newPage() signs in through.
async function startServer() {
  const s = await startBenchProgram(benchPath, ['--serve'], 'PID');
  return { ...s, baseUrl: s.url, gatewaySecret: s.secret };
}

const skip = existsSync(benchPath) ? false : `no ${benchPath} (Google Benchmark not installed)`;
const ada = { email: 'ada@example.com', name: 'Ada' };
let browser;
let server;
let dir;
before(async () => {
  if (skip) return;
  dir = mkdtempSync(path.join(os.tmpdir(), 'tessary-e2e-import-'));
  // A three-second video with sound, and its transcript.
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=3:size=160x120:rate=10',
    '-f', 'lavfi', '-i', 'sine=duration=3', '-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    path.join(dir, 'standup.mp4')]);
  writeFileSync(path.join(dir, 'standup.vtt'), 'WEBVTT\n\n1\n00:00:00.500 --> 00:00:02.500\nAda: Good morning.\n');
  browser = await launchBrowser();
  server = await startServer();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('importing', { skip }, () => {
  it('uploads a video and transcript, follows the job and opens the new meeting', async () => {
    const page = await newPage(browser, { user: ada, server });
    const requests = trackRequests(page);
    await page.goto(`${server.baseUrl}/import`);
    assert.equal(await page.title(), 'Import — Tessary');
    assert.ok(await page.getByRole('link', { name: 'Import', exact: true }).isVisible());  // in the menu
    await page.locator('#video').setInputFiles(path.join(dir, 'standup.mp4'));
    // The transcript arrives by drag and drop.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['WEBVTT\n\n1\n00:00:00.500 --> 00:00:02.500\nAda: Good morning.\n'], 'standup.vtt'));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true }));
    });
    assert.equal(await page.evaluate(() => document.getElementById('transcript').files[0].name), 'standup.vtt');
    await page.locator('#topic').fill('Morning standup');
    await page.locator('#date').fill('2026-03-10');
    await page.locator('#time').fill('09:30');
    await screenshot(page, 'import');
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    const open = page.getByRole('link', { name: 'Open the meeting' });
    await open.waitFor({ timeout: 30000 });
    assert.match(await page.locator('#upload-form .result').innerText(), /^Imported\./);
    assert.equal(await page.locator('#upload-bar').evaluate((b) => b.closest('[hidden]') !== null), true);
    await screenshot(page, 'import-done');
    await open.click();
    await page.waitForURL(/\/meetings\/[^/]+$/);
    assert.match(await page.locator('h1').innerText(), /Morning standup/);
    await screenshot(page, 'import-meeting');
    assert.ok(requests.every((u) => u.startsWith(server.baseUrl)), `outside requests: ${requests}`);
    assert.deepEqual(page.problems, []);
  });

  it('refuses a file of the wrong kind and fits a phone', async () => {
    const page = await newPage(browser, { user: ada, server, width: 390, height: 844 });
    await page.goto(`${server.baseUrl}/import`);
    await page.locator('#video').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
    await page.locator('#date').fill('2026-03-10');
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await page.getByText('notes.txt: expected .mp4 or .m4a').waitFor();
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
    await screenshot(page, 'import-phone');
    // The share-link form asks Zoom through the server; a link elsewhere is refused at once.
    await page.getByRole('textbox', { name: 'Share link' }).fill('https://example.com/rec/share/abc');
    await page.getByRole('button', { name: 'Check the link' }).click();
    await page.getByText(/not a Zoom recording link/).waitFor();
    assert.deepEqual(page.problems.filter((p) => !/status of 400/.test(p)), []);
  });

  it('adds a category in Settings and moves a meeting into it', async () => {
    const page = await newPage(browser, { user: ada, server });
    await page.goto(`${server.baseUrl}/settings`);
    await page.getByText(/Meetings are filed in “Zoom Recordings”/).waitFor();
    await page.getByLabel('Name (a new folder inside the meetings folder)').fill('Standups');
    await page.getByLabel('Keywords (comma-separated)', { exact: true }).fill('standup, daily');
    await page.getByRole('button', { name: 'Add category' }).click();
    await page.getByText('Category added.').waitFor();
    assert.equal(await page.locator('#category-list strong').innerText(), 'Standups');
    await screenshot(page, 'settings-folders');

    await page.goto(`${server.baseUrl}/meetings`);
    await page.getByRole('link', { name: /Morning standup/ }).first().click();
    await page.getByText('Move to…').click();
    await page.getByLabel('Move this meeting to').selectOption({ label: 'Category: Standups' });
    await page.getByRole('button', { name: 'Move', exact: true }).click();
    await page.getByText('Moved to Standups.').waitFor();
    await screenshot(page, 'meeting-move');
    assert.deepEqual(page.problems, []);
  });
});
