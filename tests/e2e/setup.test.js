// The setup and settings pages in user mode: a fresh person walks through the steps that need
// no outside service (details, folder link, daily run) and then changes one setting. The daily
// run goes to a fake crontab first on PATH, so the machine's own crontab is never touched.
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { fakeCronTools, launchBrowser, newPage, screenshot, startTessary, trackRequests } from './support.js';

let browser;
let server;
let tools;
const ann = { email: 'ann@example.com', name: 'Ann Example' };

before(async () => {
  browser = await launchBrowser();
  tools = fakeCronTools();
  const home = tools.home;
  server = await startTessary({
    gateway: true,
    env: {
      ZOOM_APP_MODE: 'local',
      ZOOM_PUBLIC_CLIENT_ID: 'tsy-public-client',
      HOME: home,
      PATH: `${tools.dir}:${process.env.PATH}`,
    },
    // A Google grant that includes Drive, so setup is not blocked.
    files: {
      'oauth_token.json': JSON.stringify({
        token: 't', expiry: '2099-01-01T00:00:00Z', refresh_token: 'r', client_id: 'c', client_secret: 's',
        token_uri: 'https://oauth2.googleapis.com/token',
        scopes: ['openid', 'https://www.googleapis.com/auth/drive.file'],
      }),
    },
  });
});
after(async () => {
  await browser?.close();
  await server?.stop();
  for (const dir of [tools?.dir, tools?.home]) if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('setup page', () => {
  it('walks a fresh person through details, folder and daily run', async () => {
    const page = await newPage(browser, { user: ann, server });
    const requests = trackRequests(page);
    await page.goto(`${server.baseUrl}/`);
    assert.equal(new URL(page.url()).pathname, '/setup');  // setup is not complete
    assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Set up Tessary');
    assert.equal(await page.locator('li[aria-current="step"] h2').innerText(), 'Zoom account');
    assert.equal(await page.getByRole('link', { name: 'Connect Zoom' }).getAttribute('href'), '/zoom/connect');
    // Setup is in the menu until it is complete, marked as the page being shown.
    const menu = page.getByRole('navigation', { name: 'Main' });
    assert.equal(await menu.getByRole('link', { name: 'Setup' }).getAttribute('aria-current'), 'page');
    await screenshot(page, 'setup-fresh');

    // Details: the name, and no key (an empty key field saves nothing).
    await page.getByLabel('Your name as it appears in meeting transcripts').fill('Ann E.');
    await Promise.all([page.waitForEvent('load'), page.getByRole('button', { name: 'Save details' }).click()]);
    assert.ok(await page.locator('#step-details.done').isVisible());
    assert.equal(await page.getByLabel('Your name as it appears in meeting transcripts').inputValue(), 'Ann E.');

    // Folder: a pasted Drive link keeps only the id.
    await page.getByLabel('Or paste a Drive folder link').fill('https://drive.google.com/drive/folders/1AbCdEfGhIjKlM?usp=sharing');
    await Promise.all([page.waitForEvent('load'), page.getByRole('button', { name: 'Save folder' }).click()]);
    assert.match(await page.locator('#step-folder').innerText(), /Drive folder 1AbCdEfGhIjKlM/);

    // Daily run: installed in cron, and the form shows the installed time.
    await page.getByLabel('Check for new recordings every day').check();
    await page.getByLabel('Time of day').fill('06:45');
    await Promise.all([page.waitForEvent('load'), page.getByRole('button', { name: 'Save daily run' }).click()]);
    assert.ok(await page.locator('#step-schedule.done').isVisible());
    assert.match(readFileSync(tools.table, 'utf8'), /^# tessary-daily\n45 6 \* \* \* cd /m);
    assert.equal(await page.getByLabel('Time of day').inputValue(), '06:45');
    // Zoom is still the step to do.
    assert.equal(await page.locator('li[aria-current="step"] h2').innerText(), 'Zoom account');
    await screenshot(page, 'setup-after-steps');

    assert.ok(requests.every((u) => u.startsWith(server.baseUrl)), `outside requests: ${requests}`);
    // Google is out of reach here, so the folder step's name lookup can still be waiting when a
    // saved step reloads the page; nothing else may fail.
    assert.deepEqual(page.problems.filter((p) => !/^request failed: .*\/api\/drive\/folder$/.test(p)), []);
  });
});

describe('settings page', () => {
  it('saves only what the person changed and never shows the API key', async () => {
    const page = await newPage(browser, { user: ann, server });
    // Google is out of reach in this test: the folder card's Drive lookups may fail (500) at any
    // moment of the test; every other answer must succeed or be the expected refusal.
    const failed = [];
    page.on('response', (r) => { if (r.status() >= 500) failed.push(new URL(r.url()).pathname); });
    const driveLookup = /^\/api\/drive\/(folder|categories)$/;
    const withoutDriveLookups = (problems) => {
      const lookups = failed.filter((p) => driveLookup.test(p)).length;
      let allowed = lookups;
      return problems.filter((p) => !(/status of 5\d\d/.test(p) && allowed-- > 0));
    };
    await page.goto(`${server.baseUrl}/settings`);
    assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Settings');
    assert.equal(await page.getByLabel('Days to look back').inputValue(), '30');  // the default shows

    // A wrong value is refused: the field is marked, its message beside it, nothing is saved.
    const days = page.getByLabel('Days to look back');
    await days.fill('lots');
    await page.getByLabel('Your name in transcripts').fill('Someone Else');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await page.locator('#days_to_look_back[aria-invalid="true"]').waitFor();
    const described = await days.getAttribute('aria-describedby');
    assert.match(await page.locator(`#${described}`).innerText(), /^Days to look back must be a whole number/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'days_to_look_back');
    await screenshot(page, 'settings-wrong-field');
    // The refusal (400) is the one expected console line.
    assert.deepEqual(withoutDriveLookups(page.problems.splice(0)),
                     ['console: Failed to load resource: the server responded with a status of 400 (Bad Request)']);
    await page.reload();
    assert.notEqual(await page.getByLabel('Your name in transcripts').inputValue(), 'Someone Else');

    await page.getByLabel('Anthropic API key').fill('sk-ant-e2e-secret');
    await page.getByLabel('Days to look back').fill('14');
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/settings'));
    await page.getByRole('button', { name: 'Save settings' }).click();
    const body = (await saved).request().postDataJSON();
    assert.deepEqual(body, { anthropic_api_key: 'sk-ant-e2e-secret', days_to_look_back: '14' });
    await page.getByText('Saved.').waitFor();

    await page.reload();
    assert.equal(await page.getByLabel('Days to look back').inputValue(), '14');
    assert.match(await page.locator('main').innerText(), /one is saved/);
    assert.doesNotMatch(await page.content(), /sk-ant-e2e-secret/);
    await screenshot(page, 'settings');
    // Google is out of reach in this test, so the folder card's Drive lookups of the first load
    // are still retrying when the reload cuts them short; nothing else may fail.
    const cutShort = /^request failed: .*\/api\/drive\/(folder|categories)$/;
    assert.deepEqual(withoutDriveLookups(page.problems.filter((p) => !cutShort.test(p))), []);
    assert.deepEqual(failed.filter((p) => !driveLookup.test(p)), []);
  });
});
