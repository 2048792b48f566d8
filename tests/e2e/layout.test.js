// What a person sees before reading a word: every stylesheet parses whole (an unclosed block
// silently swallows the rules after it), no page scrolls sideways on a desktop or a phone, and
// the dashboard's run states look different from each other on a desktop.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fakeCronTools, launchBrowser, newPage, repoRoot, screenshot, startTessary } from './support.js';

let browser;
let server;
let tools;
const ann = { email: 'ann@example.com', name: 'Ann Example' };
const staticDir = path.join(repoRoot, 'src', 'web', 'static');

// The number of closing braces outside comments and strings: one per rule block the author
// closed. The browser's parse of a valid stylesheet has exactly one rule per closed block.
function closedBlocks(css) {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '').replace(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'/g, '""');
  let depth = 0;
  let closed = 0;
  for (const ch of text) {
    if (ch === '{') depth += 1;
    if (ch === '}') {
      assert.ok(depth > 0, 'a "}" closes nothing');
      depth -= 1;
      closed += 1;
    }
  }
  assert.equal(depth, 0, 'a block is left open at the end of the stylesheet');
  return closed;
}

before(async () => {
  browser = await launchBrowser();
  tools = fakeCronTools();
  const phase = (n, name, status, reason = '') => ({ phase: n, name, status, reason });
  const run = (status, started, phases) => ({ pid: 1, status, trigger: 'dashboard', started, log: '', phases, meetings_ready: [] });
  const status = {
    runs: [
      run('ok', '2026-12-13 06:45:00', [phase(1, 'Fetch recordings', 'ok'), phase(2, 'Analyse meetings', 'ok')]),
      run('error', '2026-12-12 06:45:00', [phase(1, 'Fetch recordings', 'error', 'Zoom refused the token')]),
    ],
  };
  server = await startTessary({
    gateway: true,
    env: { ZOOM_APP_MODE: 'local', ZOOM_PUBLIC_CLIENT_ID: 'tsy-public-client', HOME: tools.home, PATH: `${tools.dir}:${process.env.PATH}` },
    files: { 'pipeline_status.json': JSON.stringify(status) },
  });
});
after(async () => {
  await browser?.close();
  await server?.stop();
  for (const dir of [tools?.dir, tools?.home]) if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('stylesheets', () => {
  for (const name of readdirSync(staticDir).filter((f) => f.endsWith('.css'))) {
    it(`${name} parses whole in the browser`, async () => {
      const css = readFileSync(path.join(staticDir, name), 'utf8');
      const page = await newPage(browser);
      await page.setContent('<!doctype html><title>css</title>');
      const parsed = await page.evaluate((text) => {
        const sheet = new CSSStyleSheet();
        sheet.replaceSync(text);
        const count = (rules) => [...rules].reduce((n, r) => n + 1 + (r.cssRules ? count(r.cssRules) : 0), 0);
        return count(sheet.cssRules);
      }, css);
      assert.equal(parsed, closedBlocks(css), `${name}: the browser kept a different number of rules than the file closes`);
      await page.context().close();
    });
  }
});

describe('page widths', () => {
  const pages = ['/privacy', '/setup', '/settings', '/meetings', '/search', '/tasks', '/pipeline', '/import', '/facilitate', '/welcome'];
  for (const width of [1280, 390]) {
    it(`no page scrolls sideways at ${width} px`, async () => {
      const page = await newPage(browser, { user: ann, server, width, height: 800 });
      for (const route of pages) {
        await page.goto(`${server.baseUrl}${route}`);
        await page.waitForLoadState('networkidle');
        const over = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        if (over > 0) await screenshot(page, `overflow-${width}${route.replaceAll('/', '-')}`);
        assert.ok(over <= 0, `${route} is ${over} px wider than a ${width} px screen`);
      }
      await page.context().close();
    });
  }
});

describe('dashboard on a desktop', () => {
  it('draws a finished and a failed run differently', async () => {
    const page = await newPage(browser, { user: ann, server, width: 1280 });
    await page.goto(`${server.baseUrl}/pipeline`);
    const badges = page.locator('#runs tbody tr .badge');
    await badges.first().waitFor();
    const look = (i) => badges.nth(i).evaluate((el) => {
      const st = getComputedStyle(el);
      return `${st.backgroundColor} ${st.color}`;
    });
    assert.notEqual(await look(0), await look(1));
    // The menu marks the page being shown, and only that one.
    assert.deepEqual(await page.locator('nav[aria-label="Main"] a[aria-current="page"]').allInnerTexts(), ['Pipeline']);
    await page.context().close();
  });
});
