// The public privacy page: the shipped statement with its tables and lists, readable signed out.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, newPage, screenshot, startTessary, trackRequests } from './support.js';

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  // A copy people can sign in to: signed-out pages lead to sign-in, not to the first-run page.
  server = await startTessary({ env: { GOOGLE_OAUTH_CLIENT_ID: '1234-test.apps.googleusercontent.com', GOOGLE_OAUTH_CLIENT_SECRET: 'test-secret' } });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

describe('privacy page', () => {
  it('renders the statement with its table and lists, without signing in', async () => {
    const page = await newPage(browser);
    const requests = trackRequests(page);
    const res = await page.goto(`${server.baseUrl}/privacy`);
    assert.equal(res.status(), 200);
    assert.equal(new URL(page.url()).pathname, '/privacy');
    assert.equal(await page.title(), 'Privacy — Tessary');
    assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Privacy statement');
    assert.match(await page.locator('main').innerText(), /Last updated: \d+ \w+ \d{4}/);

    const table = page.getByRole('table');
    assert.equal(await table.count(), 1);
    const headers = await table.getByRole('columnheader').allInnerTexts();
    assert.deepEqual(headers, ['What', 'Where it is kept', 'Who can see it']);
    assert.ok((await table.locator('tbody tr').count()) >= 4);

    // Numbered and bulleted lists both render as lists.
    assert.ok((await page.locator('main ol > li').count()) >= 3);
    assert.ok((await page.locator('main ul > li').count()) >= 3);
    // Attribute lists became ids and classes, not text.
    assert.equal(await page.locator('#reports').innerText(), 'Error reports');
    assert.ok(await page.locator('p.summary').isVisible());
    assert.doesNotMatch(await page.locator('main').innerText(), /\{:/);

    await screenshot(page, 'privacy');
    assert.ok(requests.every((u) => u.startsWith(server.baseUrl)), `outside requests: ${requests}`);
    assert.deepEqual(page.problems, []);
  });

  it('leads a signed-out reader back to sign-in', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.baseUrl}/privacy`);
    await page.getByRole('link', { name: 'Back to sign-in' }).click();
    assert.equal(new URL(page.url()).pathname, '/login');
    await page.getByRole('contentinfo').getByRole('link', { name: 'Privacy' }).click();
    assert.equal(new URL(page.url()).pathname, '/privacy');
  });

  it('frames the statement for a signed-in person', async () => {
    const gated = await startTessary({ gateway: true });
    try {
      const page = await newPage(browser, { user: { email: 'ann@example.com', name: 'Ann Example' }, server: gated });
      await page.goto(`${gated.baseUrl}/privacy`);
      assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Privacy statement');
      assert.match(await page.getByRole('banner').innerText(), /Ann Example/);
      assert.ok(await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Meetings' }).isVisible());
      assert.equal(await page.getByRole('link', { name: 'Back to Tessary' }).getAttribute('href'), '/');
      await screenshot(page, 'privacy-signed-in');
      assert.deepEqual(page.problems, []);
      await page.context().close();
    } finally {
      await gated.stop();
    }
  });

  it('fits a phone screen', async () => {
    const page = await newPage(browser, { width: 375, height: 700 });
    await page.goto(`${server.baseUrl}/privacy`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
    await screenshot(page, 'privacy-phone');
    assert.deepEqual(page.problems, []);
  });
});
