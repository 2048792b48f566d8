// The sign-in page: where a signed-out visitor lands, in each state a fresh copy can be in.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { axeViolations, focused, launchBrowser, newPage, screenshot, trackRequests, withServer } from './support.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const WEB_CLIENT = {
  GOOGLE_OAUTH_CLIENT_ID: '1234-test.apps.googleusercontent.com',
  GOOGLE_OAUTH_CLIENT_SECRET: 'test-secret',
};

describe('sign-in page', () => {
  it('sends a visitor from / to /login and offers Google sign-in', async () => {
    await withServer(browser, { env: WEB_CLIENT }, async (server) => {
      const page = await newPage(browser);
      const requests = trackRequests(page);
      await page.goto(`${server.baseUrl}/`);
      assert.equal(new URL(page.url()).pathname, '/login');
      assert.equal(await page.title(), 'Sign in — Tessary');
      assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Sign in to Tessary');
      const signIn = page.getByRole('link', { name: 'Sign in with Google' });
      assert.equal(await signIn.getAttribute('href'), '/auth/google');
      // Signed out, there is nothing to navigate to but the privacy statement.
      assert.equal(await page.getByRole('navigation', { name: 'Main' }).count(), 0);
      assert.equal(await page.getByRole('alert').count(), 0);
      await screenshot(page, 'login');

      // Keyboard: the skip link comes first, then the sign-in button, each with a visible ring.
      await page.keyboard.press('Tab');
      const skip = await focused(page);
      assert.equal(skip.text, 'Skip to content');
      assert.ok(skip.ring, 'the skip link shows where focus is');
      assert.ok(await page.getByRole('link', { name: 'Skip to content' }).isVisible());
      let f = skip;
      for (let i = 0; i < 5 && f.text !== 'Sign in with Google'; i++) {
        await page.keyboard.press('Tab');
        f = await focused(page);
      }
      assert.equal(f.text, 'Sign in with Google');
      assert.ok(f.ring, 'the sign-in button shows where focus is');
      await screenshot(page, 'login-focus');

      assert.ok(requests.every((u) => u.startsWith(server.baseUrl)), `outside requests: ${requests}`);
      assert.deepEqual(page.problems, []);
    });
  });

  it('explains a failed sign-in', async () => {
    await withServer(browser, { env: WEB_CLIENT }, async (server) => {
      const page = await newPage(browser);
      await page.goto(`${server.baseUrl}/login?error=${encodeURIComponent('Access was refused at Google.')}`);
      const alert = page.getByRole('alert');
      assert.match(await alert.innerText(), /Sign-in did not work\.\s+Access was refused at Google\./);
      assert.ok(await page.getByRole('link', { name: 'Sign in with Google' }).isVisible());
      await screenshot(page, 'login-error');
      // The code Google sends back when the person cancels is said in words, with what to do.
      await page.goto(`${server.baseUrl}/login?error=access_denied`);
      assert.match(await page.getByRole('alert').innerText(),
        /Sign-in did not work\.\s+You cancelled the Google sign-in, .*Choose "Sign in with Google" to try again/);
      for (const width of [1280, 390]) {
        await page.setViewportSize({ width, height: 844 });
        assert.deepEqual(await axeViolations(page), [], `${width}px`);
      }
      assert.deepEqual(page.problems, []);
    });
  });

  it('leads to the welcome page in a copy nobody can sign in to yet', async () => {
    await withServer(browser, {}, async (server) => {
      const page = await newPage(browser);
      await page.goto(`${server.baseUrl}/login`);
      assert.equal(new URL(page.url()).pathname, '/welcome');
      assert.equal(await page.getByRole('link', { name: 'Sign in with Google' }).count(), 0);
      assert.deepEqual(page.problems, []);
    });
  });

  it('fits a phone screen', async () => {
    const desktopClient = JSON.stringify({ installed: { client_id: '1234-test.apps.googleusercontent.com', client_secret: 's' } });
    const options = { env: { ZOOM_APP_MODE: 'local', ZOOM_PUBLIC_CLIENT_ID: 'tsy-public-client' }, files: { 'oauth_credentials.json': desktopClient } };
    await withServer(browser, options, async (server) => {
      const page = await newPage(browser, { width: 375, height: 700 });
      await page.goto(`${server.baseUrl}/login`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
      await screenshot(page, 'login-phone');
      assert.deepEqual(page.problems, []);
    });
  });
});
