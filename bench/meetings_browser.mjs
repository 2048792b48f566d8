// Chromium loading the meetings list of a populated fake cloud (the meeting-pages bench
// program): the time from navigation to a usable page (DOMContentLoaded, the rows drawn) and
// until the count of every meeting is in, with the reader's cache emptied before each load and
// with it warm. With a baseline executable each count is served by both, loads taken in turns.
//   node bench/meetings_browser.mjs BUILD_DIR "COUNTS" ROUNDS [BASELINE_EXE]
import path from 'node:path';
import { cookiePage, launchBrowser, startBenchProgram } from '../tests/e2e/support.js';

const [buildDir = 'build', counts = '1000 10000', rounds = '7', baseline = ''] = process.argv.slice(2);
const bench = path.resolve(buildDir, 'bench', 'meetings_web_bench');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function load(browser, server, uncached) {
  const page = await cookiePage(browser, server);
  if (uncached) {
    const r = await page.request.post(`${server.url}/api/cache/invalidate`, { headers: { Origin: server.url } });
    if (!r.ok()) throw new Error(`the cache could not be emptied: HTTP ${r.status()}`);
  }
  const start = Date.now();
  await page.goto(`${server.url}/meetings`, { waitUntil: 'domcontentloaded' });
  const ready = Date.now() - start;
  await page.waitForFunction(() => /^\d+ meetings$/.test(document.getElementById('meeting-count')?.textContent || ''));
  const counted = Date.now() - start;
  const rows = await page.locator('#meetings-table tbody tr').count();
  const bytes = await page.evaluate(() => performance.getEntriesByType('navigation')[0].transferSize);
  if (page.problems.length) throw new Error(page.problems.join('\n'));
  await page.context().close();
  return { ready, counted, rows, bytes };
}

const browser = await launchBrowser();
try {
  for (const count of counts.split(' ').filter(Boolean)) {
    const servers = [['this build', await startBenchProgram(bench, ['--meetings', count], 'PID')]];
    if (baseline) servers.unshift(['baseline', await startBenchProgram(bench, ['--meetings', count, '--exe', baseline], 'PID')]);
    console.log(`######## ${count} meetings, ${rounds} loads each`);
    try {
      for (const uncached of [true, false]) {
        const got = new Map(servers.map(([name]) => [name, []]));
        for (let i = 0; i < Number(rounds); ++i) {
          const order = i % 2 ? [...servers].reverse() : servers;
          for (const [name, server] of order) got.get(name).push(await load(browser, server, uncached));
        }
        for (const [name, runs] of got) {
          console.log(`${uncached ? 'uncached' : 'cached  '} ${name.padEnd(10)}: page ready median ${median(runs.map((r) => r.ready))} ms` +
            ` (slowest ${Math.max(...runs.map((r) => r.ready))}), count in median ${median(runs.map((r) => r.counted))} ms,` +
            ` ${runs[0].rows} rows, ${(median(runs.map((r) => r.bytes)) / 1024).toFixed(1)} KB transferred`);
        }
      }
    } finally {
      for (const [, server] of servers) await server.stop();
    }
  }
} finally {
  await browser.close();
}
