// The tasks page against a populated fake cloud: the real executable in user mode, started by
// the tasks bench program (which plays Drive, Sheets, Google Tasks and the whiteboard with the
// C++ fake cloud and signs the person in).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { buildDir, cookiePage, launchBrowser, screenshot, startBenchProgram, trackRequests } from './support.js';

const benchPath = path.join(buildDir, 'bench', 'tasks_web_bench');

// Reads the fake Google's state through its own API, as Google would answer.
async function google(cloud, hostAndPath) {
  const res = await fetch(`${cloud.cloud}/${hostAndPath}`, { headers: { Authorization: `Bearer ${cloud.token}` } });
  assert.equal(res.status, 200, `${hostAndPath}: ${res.status}`);
  return res.json();
}

const skip = existsSync(benchPath) ? false : `no ${benchPath} (Google Benchmark not installed)`;
let browser;
let cloud;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  cloud = await startBenchProgram(benchPath, ['--meetings', '3'], 'SHEET');
});
after(async () => {
  await browser?.close();
  await cloud?.stop();
});

describe('tasks page', { skip }, () => {
  it('edits a title, adds two proposals to Google Tasks and records their ids in the workbook', async () => {
    const page = await cookiePage(browser, cloud);
    const requests = trackRequests(page);
    await page.goto(`${cloud.url}/tasks`);
    assert.equal(await page.title(), 'Tasks — Tessary');
    const rows = page.locator('#proposal-groups li.proposal');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 6);  // two of Ann's actions in each of three meetings
    const groups = await page.locator('.proposal-group h3').allInnerTexts();
    const when = await page.locator('.proposal-group h3 .when').allInnerTexts();
    assert.deepEqual(when, [...when].sort().reverse(), 'newest meeting first');
    assert.ok(groups.every((g) => !/^\d{4}-\d{2}-\d{2}/.test(g)), `meeting titles, not folder names: ${groups}`);
    await screenshot(page, 'tasks');
    // Tabbing through the page, the sticky "N selected" bar never covers the focused control.
    const covered = [];
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press('Tab');
      const hidden = await page.evaluate(() => {
        const bar = document.getElementById('proposal-bar');
        const el = document.activeElement;
        if (!el || el === document.body || bar.hidden || bar.contains(el)) return null;
        const b = bar.getBoundingClientRect();
        const r = el.getBoundingClientRect();
        return r.bottom > b.top && r.top < b.bottom ? `${el.tagName} ${el.getAttribute('aria-label') || el.textContent}` : null;
      });
      if (hidden) covered.push(hidden);
    }
    assert.deepEqual(covered, []);

    const newest = page.locator('.proposal-group').first();
    const first = newest.locator('li.proposal').nth(0);
    const second = newest.locator('li.proposal').nth(1);
    // "at 0:04:10" opens the player at that moment, in the form every player link uses.
    const moment = first.getByRole('link', { name: 'at 0:04:10' });
    assert.match(await moment.getAttribute('href'), /\/watch\?t=00%3A04%3A10$/);
    assert.match(await (await page.request.get(new URL(await moment.getAttribute('href'), cloud.url).href)).text(), /data-start-at="250"/);
    assert.equal(await first.locator('textarea.title').inputValue(), 'Send the budget draft to the board');
    await first.locator('textarea.title').fill('Send the final budget draft to the board');
    await first.locator('input.tick').check();
    await second.locator('input.tick').check();
    assert.equal(await page.locator('#selected-count').innerText(), '2 selected');
    await page.getByLabel('Proposed for you').getByRole('button', { name: 'Add to Google Tasks' }).click();
    await page.locator('#proposals-status', { hasText: '2 added to Google Tasks.' }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#proposal-groups li.proposal').length === 4);
    const remaining = await page.locator('.proposal-group h3').allInnerTexts();
    assert.deepEqual(remaining, groups.slice(1), 'the newest meeting has nothing left to propose');

    const tasks = (await google(cloud, 'tasks.googleapis.com/tasks/v1/lists/@default/tasks')).items;
    const byTitle = Object.fromEntries(tasks.map((t) => [t.title, t]));
    assert.deepEqual(Object.keys(byTitle).sort(), ['Book the office viewing', 'Send the final budget draft to the board']);
    assert.equal(byTitle['Send the final budget draft to the board'].due, '2026-04-03T00:00:00.000Z');

    const range = encodeURIComponent('Actions!A1:Z');
    const values = (await google(cloud, `sheets.googleapis.com/v4/spreadsheets/${cloud.sheet}/values/${range}`)).values;
    const header = values[0];
    const col = (name) => header.indexOf(name);
    assert.equal(values[1][col('Action')], 'Send the final budget draft to the board');
    assert.equal(values[1][col('Task ID')], byTitle['Send the final budget draft to the board'].id);
    assert.equal(values[2][col('Action')], 'Book the office viewing');
    assert.equal(values[2][col('Task ID')], byTitle['Book the office viewing'].id);
    assert.equal(values[3][col('Task ID')] ?? '', '', "someone else's action stays open");

    await screenshot(page, 'tasks-after-adding');
    assert.deepEqual(page.problems, []);
    assert.ok(requests.every((u) => u.startsWith(cloud.url)), requests.join('\n'));
  });

  it('keeps an action in the own list, sends it once and fits a phone', async () => {
    const page = await cookiePage(browser, cloud, { width: 390 });
    await page.goto(`${cloud.url}/tasks`);
    const row = page.locator('#proposal-groups li.proposal').first();
    await row.waitFor();
    const title = await row.locator('textarea.title').inputValue();
    // A long title is shown whole: the field grows to more lines instead of cutting it.
    const field = row.locator('textarea.title');
    const oneLine = (await field.boundingBox()).height;
    await field.fill(`${title}, with the notes from last week's planning session and the revised figures`);
    assert.ok((await field.boundingBox()).height > oneLine * 1.5, 'the field grew');
    assert.ok(await field.evaluate((t) => t.scrollHeight <= t.clientHeight + 1 && t.scrollWidth <= t.clientWidth + 1));
    await field.fill(title);
    await row.locator('input.tick').check();
    await page.getByLabel('Proposed for you').getByRole('button', { name: 'Keep in my list' }).click();
    await page.locator('#proposals-status', { hasText: '1 kept in your task list.' }).waitFor();
    const own = page.locator('#own-table tbody tr');
    await own.first().waitFor();
    assert.equal(await own.first().locator('textarea.t-title').inputValue(), title);
    await own.first().locator('select.status-field').selectOption('in_progress');
    await page.locator('#own-status', { hasText: 'Saved.' }).waitFor();
    await own.first().locator('input.own-tick').check();
    await page.getByRole('button', { name: 'Send to Google Tasks' }).click();
    await page.locator('#own-status', { hasText: '1 sent to Google Tasks.' }).waitFor();
    await own.first().locator('.badge', { hasText: 'In Google Tasks' }).waitFor();
    await own.first().locator('input.own-tick').check();
    await page.getByRole('button', { name: 'Send to Google Tasks' }).click();
    await page.locator('#own-status', { hasText: '0 sent to Google Tasks, 1 already there.' }).waitFor();

    assert.ok(await page.locator('#wb').isVisible(), 'the whiteboard export is offered when configured');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than a phone`);
    await screenshot(page, 'tasks-phone');
    assert.deepEqual(page.problems, []);
  });
});
