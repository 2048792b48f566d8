// The pipeline dashboard in user mode (everyone is an administrator): a run in progress shows its
// transfer progress and can be stopped (it is then filed as interrupted), a new run started from
// the page is watched to its end, and its log opens. The schedule goes to a fake crontab.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { fakeCronTools, focused, launchBrowser, newPage, screenshot, startTessary, trackRequests } from './support.js';

let browser;
let server;
let tools;
let fakeRunner;
const ann = { email: 'ann@example.com', name: 'Ann Example' };

before(async () => {
  browser = await launchBrowser();
  tools = fakeCronTools();
  // A process in its own group stands in for a runner that is fetching recordings.
  fakeRunner = spawn('sleep', ['300'], { detached: true, stdio: 'ignore' });
  const now = Date.now() / 1000;
  // The run is known by its pid and its start time (field 22 of /proc/PID/stat).
  const stat = readFileSync(`/proc/${fakeRunner.pid}/stat`, 'utf8');
  const pidStart = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  const phase = (n, name, status, reason = '') => ({ phase: n, name, status, reason });
  const status = {
    current: {
      pid: fakeRunner.pid, pid_start: pidStart, status: 'running', trigger: 'scheduled', started: '2026-12-14 06:45:00', log: 'run_20261214_064500.log',
      phases: [phase(1, 'Fetch recordings', 'running'), phase(2, 'Analyse meetings', 'pending'),
        phase(3, 'Propose tasks', 'pending'), phase(4, 'Name segments', 'pending'), phase(5, 'Cut segment clips', 'pending')],
      meetings_ready: ['2026-12-13 10-00 Weekly planning'],
    },
    runs: [{
      pid: 1, status: 'error', trigger: 'dashboard', started: '2026-12-13 18:02:11', log: 'run_20261213_180211.log',
      phases: [phase(1, 'Fetch recordings', 'ok'), phase(2, 'Analyse meetings', 'error', 'No Anthropic API key is set'),
        phase(3, 'Propose tasks', 'ok'), phase(4, 'Name segments', 'skipped', 'No split meetings'),
        phase(5, 'Cut segment clips', 'skipped', 'No split meetings')],
      meetings_ready: [],
    }, {
      pid: 2, status: 'ok', trigger: 'scheduled', started: '2026-12-13 06:45:00', log: 'run_20261213_064500.log',
      phases: [phase(1, 'Fetch recordings', 'ok'), phase(2, 'Analyse meetings', 'ok')],
      meetings_ready: ['2026-12-12 09-00 Standup'],
    }],
  };
  server = await startTessary({
    gateway: true,
    env: { ZOOM_APP_MODE: 'local', HOME: tools.home, PATH: `${tools.dir}:${process.env.PATH}`, SPLIT_KEYWORDS: 'Workshop' },
    files: {
      'pipeline_status.json': JSON.stringify(status, null, 2),
      'progress.json': JSON.stringify({ item: 2, total: 3, meeting: '2026-12-13 14-30 Design review', stage: 'uploading video', percent: 42, at: now + 3600 }),
      // Cut short: set aside when first read, and shown to the administrator.
      'user_store.json': '{"version": 1, "users": {"ann@example.com": {"settings": {',
      'logs/run_20261213_180211.log': '==================================================\nPhase 2: Analyse meetings\n==================================================\n  ERROR: No Anthropic API key is set\n',
    },
  });
});
after(async () => {
  try { process.kill(-fakeRunner.pid, 'SIGKILL'); } catch { /* already gone */ }
  await browser?.close();
  await server?.stop();
  for (const dir of [tools?.dir, tools?.home]) if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('pipeline dashboard', () => {
  it('shows a run in progress, stops it, runs again and opens the log', async () => {
    const page = await newPage(browser, { user: ann, server });
    const requests = trackRequests(page);
    await page.goto(`${server.baseUrl}/pipeline`);
    assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Pipeline');

    // The run in progress, with its transfer progress and phases.
    await page.locator('#run-state', { hasText: 'Running' }).waitFor();
    assert.equal(await page.locator('#progress-bar').getAttribute('value'), '42');
    assert.match(await page.locator('#progress-label').innerText(), /Meeting 2 of 3: .*Design review — uploading video 42%/);
    assert.equal(await page.locator('#current-phases li').count(), 5);
    assert.ok(await page.getByRole('button', { name: 'Run now' }).isDisabled());
    assert.match(await page.locator('#runs tbody').innerText(), /No Anthropic API key is set/);
    await page.getByRole('alert').filter({ hasText: 'user_store.json' }).waitFor();
    assert.match(await page.locator('#problems').innerText(), /set aside as "user_store\.json\.damaged-/);
    await screenshot(page, 'pipeline-running');

    // Stop: the fake runner's group ends, and the run is filed as interrupted.
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Stop the run' }).click();
    await page.getByText('The run was stopped.').waitFor();
    await page.locator('#run-state', { hasText: 'Idle' }).waitFor({ timeout: 10000 });
    const first = page.locator('#runs tbody tr').first();
    assert.match(await first.innerText(), /2026-12-14 06:45:00/);
    assert.match(await first.innerText(), /Interrupted/);

    // A new run of every phase, from the keyboard: it is watched until it is filed.
    await page.getByLabel(/Full re-check/).focus();
    await page.keyboard.press('Tab');
    const onRun = await focused(page);
    assert.equal(onRun.text, 'Run now');
    assert.ok(onRun.ring, 'the Run button shows keyboard focus');
    await page.keyboard.press('Enter');
    await page.getByText('Started every phase.').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#runs tbody tr').length === 4
      && document.getElementById('run-state').textContent === 'Idle', null, { timeout: 60000 });
    const newest = page.locator('#runs tbody tr').first();
    assert.match(await newest.innerText(), /Run now/);
    // Nobody is connected (the damaged store was set aside), so the run did nothing and says so,
    // in a badge that does not look like the "Done" one.
    assert.match(await newest.innerText(), /Nothing to do: no connected users/);
    const look = (row) => row.locator('.badge').evaluate((b) => {
      const c = getComputedStyle(b);
      return { text: b.textContent, look: [c.backgroundColor, c.color, c.boxShadow].join(' ') };
    });
    const nothing = await look(newest);
    const done = await look(page.locator('#runs tbody tr').last());
    assert.equal(nothing.text, 'Nothing to do');
    assert.equal(done.text, 'Done');
    assert.notEqual(nothing.look, done.look);

    // Its log opens below the table.
    await newest.getByRole('button', { name: /^View log of the run started/ }).click();
    await page.locator('#log').filter({ hasText: /\S/, hasNotText: /^Loading/ }).waitFor();
    assert.doesNotMatch(await page.locator('#log').innerText(), /^Loading/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'log');
    assert.equal(await newest.getAttribute('class'), 'selected');
    await screenshot(page, 'pipeline-after-run');
    // Escape closes it, and the focus goes back to the button that opened it.
    await page.keyboard.press('Escape');
    await page.locator('#log-card').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'View log');

    // The daily schedule goes to cron.
    await page.getByLabel('Run the pipeline every day').check();
    await page.getByLabel('Time of day').fill('05:15');
    await page.getByRole('button', { name: 'Save schedule' }).click();
    await page.locator('#schedule-form .result.ok').waitFor();
    assert.match(readFileSync(tools.table, 'utf8'), /^15 5 \* \* \* cd /m);
    assert.match(await page.locator('#schedule-state').innerText(), /Runs daily at 05:15/);

    await page.setViewportSize({ width: 390, height: 800 });
    await screenshot(page, 'pipeline-narrow');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling');

    assert.ok(requests.every((u) => u.startsWith(server.baseUrl)), `outside requests: ${requests}`);
    assert.deepEqual(page.problems, []);
  });
});
