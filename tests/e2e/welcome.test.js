// The first run, as a newcomer meets it: a fresh project directory with no configuration. Every
// page leads to the welcome page; "just me" is written to .env and the server starts again in
// place to read it; the Google client file is uploaded from the browser; the Zoom client id is
// pasted next to the redirect address and scopes for this copy's port; and sign-in is next.
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { axeViolations, launchBrowser, newPage, screenshot, trackRequests, withServer } from './support.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const CLIENT_ID = '1234-e2e.apps.googleusercontent.com';
const desktopClient = JSON.stringify({
  installed: {
    client_id: CLIENT_ID, project_id: 'tessary-e2e', client_secret: 'GOCSPX-e2e',
    auth_uri: 'https://accounts.google.com/o/oauth2/auth', token_uri: 'https://oauth2.googleapis.com/token',
    redirect_uris: ['http://localhost'],
  },
});
const jsonFile = (name, text) => ({ name, mimeType: 'application/json', buffer: Buffer.from(text) });

// The page's own problems, less the status polls (and the icon a reload asks for) that fail while
// the server starts again.
const realProblems = (page) => page.problems.filter((p) => !/request failed: .*\/(api\/welcome\/state|static\/favicon\.svg)$/.test(p)
  && p !== 'console: Failed to load resource: net::ERR_CONNECTION_REFUSED');
const refused = 'console: Failed to load resource: the server responded with a status of 400 (Bad Request)';
const overflow = (page) => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);


describe('welcome page', () => {
  it('takes a fresh copy from nothing to sign-in', async () => {
    const dotenv = '# My Tessary settings\n# (comments stay)\n\nLANG_NOTE="kept as written"\n';
    await withServer(browser, { dotenv }, async (server) => {
      const envFile = path.join(server.projectDir, '.env');
      const clientFile = path.join(server.projectDir, 'oauth_credentials.json');
      const page = await newPage(browser);
      const requests = trackRequests(page);

      for (const start of ['/', '/login', '/meetings']) {
        await page.goto(`${server.baseUrl}${start}`);
        assert.equal(new URL(page.url()).pathname, '/welcome', `${start} leads to the welcome page`);
      }
      assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Welcome to Tessary');
      assert.match(await page.locator('main').innerText(), new RegExp(`written to ${envFile.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
      await screenshot(page, 'welcome-fresh');
      // Nothing has been chosen yet: no warning about a file only a shared server needs.
      assert.doesNotMatch(server.output(), /roles\.json/);

      // "Just me": written to .env, every other line kept; the server starts again to read it.
      await page.getByRole('button', { name: 'Just me, on this computer' }).click();
      await page.locator('#step-google').waitFor({ timeout: 15000 });
      assert.equal(readFileSync(envFile, 'utf8'), `${dotenv}ZOOM_APP_MODE=local\n`);
      assert.equal(await page.getByRole('button', { name: 'Just me, on this computer' }).getAttribute('aria-pressed'), 'true');
      assert.match(server.output(), /starting again to read them/);

      // A web client is not a desktop client: refused, said why, nothing stored.
      const upload = page.getByLabel('The downloaded JSON file');
      await upload.setInputFiles(jsonFile('client_secret_web.json', JSON.stringify({ web: JSON.parse(desktopClient).installed })));
      await page.getByRole('button', { name: 'Upload client file' }).click();
      const googleResult = page.locator('#step-google .result');
      await googleResult.filter({ hasText: 'Desktop app' }).waitFor();
      assert.match(await googleResult.getAttribute('class'), /error/);
      assert.throws(() => statSync(clientFile));

      await upload.setInputFiles(jsonFile('client_secret_desktop.json', desktopClient));
      await page.getByRole('button', { name: 'Upload client file' }).click();
      await page.locator('#step-google.done').waitFor();
      assert.equal(readFileSync(clientFile, 'utf8'), desktopClient);
      assert.equal(statSync(clientFile).mode & 0o777, 0o600);

      // Zoom: the exact redirect address for this port and the scopes, each with a copy button.
      const zoom = page.locator('#step-zoom');
      assert.equal(await zoom.locator('#redirect-uri').innerText(), `${server.baseUrl}/zoom/callback`);
      assert.deepEqual(await zoom.locator('.copy-list code').allInnerTexts(),
        ['user:read:user', 'cloud_recording:read:list_user_recordings', 'meeting:read:list_meetings', 'user:read:token']);
      assert.equal(await zoom.getByRole('button', { name: 'Copy the redirect address' }).count(), 1);
      await screenshot(page, 'welcome-just-me');

      const idField = page.getByLabel(/Zoom client id/);
      await idField.fill('not an id');
      await page.getByRole('button', { name: 'Save Zoom client id' }).click();
      await zoom.locator('.result.error').filter({ hasText: 'App Credentials' }).waitFor();
      assert.equal(await idField.getAttribute('aria-invalid'), 'true');

      await idField.fill('AbCdEfGhIjKlMnOpQrSt');
      await page.getByRole('button', { name: 'Save Zoom client id' }).click();
      const signIn = page.getByRole('link', { name: 'Continue to sign-in' });
      await signIn.waitFor({ timeout: 15000 });
      assert.equal(readFileSync(envFile, 'utf8'), `${dotenv}ZOOM_APP_MODE=local\nZOOM_PUBLIC_CLIENT_ID=AbCdEfGhIjKlMnOpQrSt\n`);
      assert.match(await page.locator('#step-anthropic').innerText(), /Without\s+one, recordings are fetched and filed in Drive but not analysed/);
      await screenshot(page, 'welcome-ready');
      assert.deepEqual(await axeViolations(page), [], 'the welcome page with its steps saved');

      // On to sign-in: Google's consent for the uploaded client (not completed here).
      await signIn.click();
      assert.equal(new URL(page.url()).pathname, '/login');
      const google = page.getByRole('link', { name: 'Sign in with Google' });
      assert.equal(await google.getAttribute('href'), '/auth/google');
      const start = await page.request.get(`${server.baseUrl}/auth/google`, { maxRedirects: 0 });
      assert.equal(start.status(), 307);
      const consent = new URL(start.headers().location);
      assert.equal(consent.origin, 'https://accounts.google.com');
      assert.equal(consent.searchParams.get('client_id'), CLIENT_ID);

      // Configured now: the welcome page is for the administrator once signed in.
      await page.goto(`${server.baseUrl}/welcome`);
      assert.equal(new URL(page.url()).pathname, '/login');

      assert.ok(requests.every((u) => u.startsWith(server.baseUrl)), `outside requests: ${requests}`);
      assert.deepEqual(realProblems(page), [refused, refused], 'only the web client and the bad id were refused');
    });
  });

  it('explains the shared server on a phone', async () => {
    await withServer(browser, {}, async (server) => {
      const page = await newPage(browser, { width: 390, height: 800 });
      await page.goto(`${server.baseUrl}/`);
      assert.equal(new URL(page.url()).pathname, '/welcome');
      assert.ok(await overflow(page) <= 0, 'the fresh welcome page fits a phone');
      await page.getByRole('button', { name: 'A shared server for a team' }).click();
      await page.locator('#step-shared').waitFor({ timeout: 15000 });
      const shared = await page.locator('#step-shared').innerText();
      for (const key of ['GOOGLE_OAUTH_CLIENT_ID', 'GOOGLE_OAUTH_CLIENT_SECRET', 'GOOGLE_SERVICE_ACCOUNT_FILE', 'ZOOM_ACCOUNT_ID', 'ZOOM_CLIENT_SECRET']) {
        assert.match(shared, new RegExp(key));
      }
      assert.match(shared, /GOOGLE_OAUTH_CLIENT_ID is not set in \.env/);
      assert.match(shared, /README/);
      assert.equal(readFileSync(path.join(server.projectDir, '.env'), 'utf8'), 'ZOOM_APP_MODE=s2s\n');
      assert.ok(await overflow(page) <= 0, 'the shared-server settings fit a phone');
      await screenshot(page, 'welcome-shared-phone');
      assert.deepEqual(await axeViolations(page), []);
      assert.deepEqual(realProblems(page), []);
    });
  });
});
