// The demo as a newcomer meets it: `tessary --demo` with no accounts and no settings, in a
// sandbox of its own. A sample meeting opens, a word said in one is found and the player opens at
// that moment; "Run now" files the waiting recording; stopping removes the sandbox and the
// person's own project directory is never touched.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { LAUNCHER_ENV, axeViolations, hostPath, launchBrowser, newPage, screenshot, spawnTessary } from './support.js';

let browser;
let demo;
let ownDir;

// Starts the demo; resolves once it prints its address (the first start makes the videos).
function startDemo(env) {
  return new Promise((resolve, reject) => {
    const child = spawnTessary(['--demo', '--no-browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the demo did not start in time:\n${out}`)), 180000);
    const take = (d) => {
      out += d;
      const url = out.match(/Tessary — (http:\/\/127\.0\.0\.1:\d+)\//);
      const sandbox = out.match(/^Sandbox: (.+?) \(removed/m);
      if (url && sandbox) {
        clearTimeout(timer);
        const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
        resolve({ url: url[1], sandbox: hostPath(sandbox[1]), output: () => out, exited, child });
      }
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the demo exited ${code}:\n${out}`)); });
  });
}

before(async () => {
  // The person's own copy: a configured project directory the demo must leave alone.
  ownDir = mkdtempSync(path.join(os.tmpdir(), 'tessary-e2e-own-'));
  writeFileSync(path.join(ownDir, '.env'), 'ZOOM_APP_MODE=local\nLOCAL_PORT=8080\nMY_NAME=Someone Real\n');
  const env = { TESSARY_PROJECT_DIR: ownDir, STATE_DIR: path.join(ownDir, 'state'), ZOOM_APP_MODE: 's2s' };
  for (const key of ['PATH', 'HOME', 'LANG', 'TZ', 'TMPDIR', 'XDG_CACHE_HOME', ...LAUNCHER_ENV]) if (process.env[key] !== undefined) env[key] = process.env[key];
  browser = await launchBrowser();
  demo = await startDemo(env);
});

after(async () => {
  await browser?.close();
  if (demo && demo.child.exitCode === null) demo.child.kill('SIGTERM');
  if (ownDir) rmSync(ownDir, { recursive: true, force: true });
});

describe('demo', () => {
  it('shows sample meetings, finds a word and plays the recording from there', async () => {
    assert.doesNotMatch(demo.url, /:8080$/, 'the demo takes a port of its own');
    const page = await newPage(browser, { width: 1280, height: 900 });
    await page.goto(`${demo.url}/`);
    await page.waitForURL(/\/meetings$/);
    assert.equal(await page.locator('.demo-banner').innerText(),
      'Demo — sample meetings, nothing here is real. Your own data is untouched.');
    // Every sample the demo's own run analysed says what happened in it, under its title; on a
    // phone the same lines stack under the title within the screen's width.
    const facts = await page.locator('#meetings-table .row-facts').allInnerTexts();
    assert.equal(facts.length, 7);
    assert.ok(facts.every((f) => /^(\d+ min|under 1 min) · \d+ actions? · \d+ decisions?$/.test(f)), facts.join(' | '));
    const budgetRow = page.locator('#meetings-table tbody tr', { has: page.getByRole('link', { name: 'Q3 Budget Planning' }) });
    assert.equal(await budgetRow.locator('td:nth-child(3)').innerText(),
      'Q3 Budget Planning\nThis Quarter Against Plan\n4 min · 3 actions · 2 decisions');
    const narrow = await newPage(browser, { width: 390, height: 844 });
    await narrow.goto(page.url());
    const lines = await narrow.locator('#meetings-table tbody tr').first().locator('td:nth-child(3) > *').evaluateAll(
      (els) => els.map((e) => e.getBoundingClientRect()).map((r) => ({ top: r.top, bottom: r.bottom, right: r.right })));
    assert.equal(lines.length, 3, JSON.stringify(lines));
    for (let i = 1; i < lines.length; i++) assert.ok(lines[i].top >= lines[i - 1].bottom - 1, JSON.stringify(lines));
    assert.ok(lines.every((l) => l.right <= 390), JSON.stringify(lines));
    assert.equal(await narrow.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), 0);
    await screenshot(narrow, 'demo-meetings-phone');
    await narrow.context().close();
    await page.getByRole('link', { name: 'Q3 Budget Planning' }).click();
    await page.locator('h1', { hasText: 'Q3 Budget Planning' }).waitFor();
    await page.locator('.segment h3', { hasText: 'Next Quarter Requests' }).waitFor();
    await screenshot(page, 'demo-meeting');
    // On a phone the banner, the meeting's links and its topics fit the screen's width.
    const phone = await newPage(browser, { width: 390, height: 844 });
    await phone.goto(page.url());
    await phone.locator('.segment h3', { hasText: 'Next Quarter Requests' }).waitFor();
    assert.equal(await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), 0);
    await screenshot(phone, 'demo-meeting-phone');
    await phone.context().close();

    await page.goto(`${demo.url}/search`);
    // The search box's examples come from the sample meetings, and each finds something.
    const box = page.getByLabel('Words said in the meeting');
    const examples = (await box.getAttribute('placeholder')).split(', ');
    assert.equal(examples.length, 3, examples.join());
    for (const word of examples) {
      await box.fill(word);
      await page.locator('.hit-group mark', { hasText: new RegExp(`^${word}$`, 'i') }).first().waitFor();
    }
    await page.getByLabel('Words said in the meeting').fill('reindexing');
    // The answer to this query, not what the last example left on the page.
    await page.locator('.hit-group mark', { hasText: /^reindexing$/i }).first().waitFor();
    const hit = page.locator('.hit-link').first();
    assert.equal(await page.locator('.hit-link').count(), 1);
    assert.equal(await hit.locator('.hit-time').innerText(), '00:00:35');
    await hit.click();
    await page.waitForURL(/\/watch\?t=00%3A00%3A35/);
    await page.waitForFunction(() => {
      const v = document.getElementById('video');
      return v && v.readyState >= 1 && Math.abs(v.currentTime - 35) < 1;
    }, null, { timeout: 20000 });
    assert.equal(await page.locator('.demo-banner').count(), 1);
    await screenshot(page, 'demo-watch');
    // The video element drops a range request of the recording when it seeks: not a fault.
    assert.deepEqual(page.problems.filter((p) => !p.startsWith('request failed:') || !p.includes('/api/media/')), []);
  });

  it('shares each topic under the name the page shows, for a regular and a split meeting', async () => {
    const page = await newPage(browser);
    for (const title of ['Q3 Budget Planning', 'Quarterly Roadmap Review']) {
      await page.goto(`${demo.url}/meetings`);
      await page.getByRole('link', { name: title }).click();
      await page.locator('h1', { hasText: title }).waitFor();
      const shown = await page.locator('.segment h3').evaluateAll((hs) =>
        hs.map((h) => h.textContent.replace(/^\s*\d+\s*/, '').trim()));
      assert.ok(shown.length > 1, title);
      const text = await page.locator('#share-text').textContent();
      const headings = text.split('\n').filter((l) => /^\*.*\*  _/.test(l)).map((l) => l.replace(/^\*(.*)\*  _.*$/, '$1'));
      assert.deepEqual(headings, shown, title);
      const folder = await page.locator('#meeting').getAttribute('data-folder');
      for (const [i, name] of shown.entries()) {
        const answer = await page.request.post(`${demo.url}/api/summary/preview`,
          { headers: { Origin: demo.url }, data: { folder_id: folder, segment_index: i } });
        assert.equal((await answer.json()).text.split('\n')[1].split('  (')[0], `*Topic: ${name}*`, title);
      }
    }
    assert.deepEqual(page.problems, []);
  });

  it('keeps every link inside the demo: clips play in the player, Drive and Sheets open a stand-in page', async () => {
    const page = await newPage(browser);
    const outside = async () => page.locator('a[href]').evaluateAll((links, origin) =>
      links.map((a) => a.href).filter((h) => !h.startsWith(`${origin}/`)), demo.url);
    await page.goto(`${demo.url}/meetings`);
    await page.getByRole('link', { name: 'Quarterly Roadmap Review' }).click();
    const clip = page.getByRole('link', { name: 'Watch the clip' }).first();
    await clip.waitFor();
    assert.deepEqual(await outside(), [], 'the split meeting page');
    const meetingUrl = page.url();
    await clip.click();
    await page.waitForURL(/\/watch\?t=/);
    await page.locator('#video').waitFor({ state: 'visible', timeout: 20000 });
    // Its back link returns to the meeting page it came from.
    assert.equal(await page.locator('#back-link').innerText(), '← Meeting page');
    assert.equal(await page.locator('#back-link').getAttribute('href'), meetingUrl);

    await page.goto(meetingUrl);
    const [drive] = await Promise.all([page.context().waitForEvent('page'),
      page.getByRole('link', { name: 'Open the folder in Drive' }).click()]);
    await drive.locator('h1', { hasText: 'Google Drive opens here in your own copy' }).waitFor();
    await screenshot(drive, 'demo-outside');
    for (const where of ['/settings', '/setup', '/search', '/tasks', '/facilitate']) {
      await page.goto(`${demo.url}${where}`);
      await page.waitForLoadState('networkidle');
      assert.deepEqual(await outside(), [], where);
    }
    await page.goto(`${demo.url}/pipeline`);
    await page.locator('#version-state', { hasText: 'Installed' }).waitFor();
    assert.deepEqual(await outside(), [], '/pipeline');
    assert.deepEqual(page.problems.filter((p) => !p.startsWith('request failed:') || !p.includes('/api/media/')), []);
  });

  it('has no accessibility faults axe-core finds, on every page at both widths', async () => {
    const found = [];
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      const page = await newPage(browser, { width, height });
      await page.goto(`${demo.url}/meetings`);
      const meeting = await page.getByRole('link', { name: 'Quarterly Roadmap Review' }).getAttribute('href');
      const pages = ['/meetings', meeting, `${meeting}/watch?t=00:00:30`, '/search', '/tasks', '/pipeline', '/facilitate',
        '/import', '/settings', '/setup', '/privacy', '/logout', '/no-such-page', '/meetings/no-such-meeting',
        `/demo/outside?to=${encodeURIComponent('https://drive.google.com/drive/folders/x')}`];
      for (const where of pages) {
        await page.goto(new URL(where, demo.url).href);
        await page.waitForLoadState('networkidle');
        for (const v of await axeViolations(page)) found.push(`${width}px ${where} ${v}`);
      }
      await page.context().close();
    }
    assert.deepEqual(found, []);
  });

  it('files the waiting recording when the pipeline is run', async () => {
    const page = await newPage(browser);
    await page.goto(`${demo.url}/pipeline`);
    const started = await page.request.post(`${demo.url}/api/pipeline/run`, { headers: { Origin: demo.url }, data: {} });
    assert.equal((await started.json()).ok, true);
    let status;
    for (let i = 0; i < 120; i++) {
      status = await (await page.request.get(`${demo.url}/api/pipeline/status`)).json();
      if (status.current === null && status.runs[0]?.trigger === 'dashboard') break;
      await new Promise((r) => setTimeout(r, 500));
    }
    const run = status.runs[0];
    assert.equal(run.status, 'ok', JSON.stringify(run));
    assert.deepEqual(run.phases.map((p) => p.status), ['ok', 'ok', 'ok', 'ok', 'ok'], JSON.stringify(run));
    assert.equal(run.meetings_ready.length, 1, JSON.stringify(run));
    await page.goto(`${demo.url}/meetings`);
    await page.getByRole('link', { name: 'Mobile Onboarding Design Review' }).waitFor();
    assert.deepEqual(page.problems, []);
  });

  it('removes its sandbox when stopped and leaves the own project alone', async () => {
    assert.ok(existsSync(demo.sandbox));
    demo.child.kill('SIGINT');
    const { code } = await demo.exited;
    assert.equal(code, 0);
    assert.equal(existsSync(demo.sandbox), false);
    assert.deepEqual(readdirSync(ownDir), ['.env']);
    assert.match(readFileSync(path.join(ownDir, '.env'), 'utf8'), /Someone Real/);
  });
});
