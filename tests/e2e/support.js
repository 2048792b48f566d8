// Helpers for the browser tests: the real build/tessary serving a temporary project directory
// on a free port, Debian's Chromium driven through playwright-core, and screenshots that a
// person looks at in build/e2e-screenshots/.
//
// Environment:
//   TESSARY_BUILD_DIR  the build directory holding `tessary` (default: <repo>/build)
//   TESSARY_EXE        the executable under test (default: $TESSARY_BUILD_DIR/tessary), e.g. a
//                      Windows build's tessary.exe
//   TESSARY_EXE_WRAPPER  a launcher it is run through (e.g. Wine's wine64), split at spaces; the
//                      server then also gets WINEPREFIX, WINEDEBUG and WINEPATH, and the paths it prints are
//                      turned into this system's by the launcher's `winepath -u`
//   CHROMIUM_PATH      the browser (default: /usr/bin/chromium)
import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { chmodSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const buildDir = process.env.TESSARY_BUILD_DIR || path.join(repoRoot, 'build');
export const exePath = process.env.TESSARY_EXE || path.join(buildDir, 'tessary');
const wrapper = (process.env.TESSARY_EXE_WRAPPER || '').split(' ').filter((w) => w);

// Starts the executable under test with `args` (through the launcher, when one is named).
export function spawnTessary(args, options) {
  if (wrapper.length === 0) return spawn(exePath, args, options);
  return spawn(wrapper[0], [...wrapper.slice(1), exePath, ...args], options);
}

// The environment variables the launcher itself needs, to be passed to the server.
export const LAUNCHER_ENV = wrapper.length === 0 ? [] : ['WINEPREFIX', 'WINEDEBUG', 'WINEDLLOVERRIDES', 'WINEPATH'];

// A path the server printed, as a path of this system (a Windows path through the launcher's
// `winepath -u`; anything else as it is).
export function hostPath(printed) {
  if (wrapper.length === 0 || !/^[A-Za-z]:\\/.test(printed)) return printed;
  const r = spawnSync(wrapper[0], [...wrapper.slice(1), 'winepath', '-u', printed], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`winepath failed for ${printed}: ${r.stderr}`);
  return r.stdout.trim();
}
export const fakeCloudPath = path.join(buildDir, 'fake_cloud_server');
export const screenshotDir = path.join(buildDir, 'e2e-screenshots');

// Only these pass from the test runner's environment to the server; everything else it sees is
// what the test gives it, so a developer's own settings never leak into a test.
const PASSED_THROUGH = ['PATH', 'HOME', 'LANG', 'LC_ALL', 'TZ', 'TMPDIR', ...LAUNCHER_ENV];

// A port that was free a moment ago on 127.0.0.1.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether `url` answers HTTP at all. The connection is closed afterwards: an idle keep-alive
// connection would hold the server's shutdown until it times out.
function answers(url) {
  return new Promise((resolve) => {
    const req = http.get(url, { agent: false, headers: { Connection: 'close' } }, (res) => {
      res.resume();
      resolve(true);
    });
    req.on('error', () => resolve(false));
    req.setTimeout(1000, () => { req.destroy(); resolve(false); });
  });
}

// Starts `tessary --no-browser` against a fresh TESSARY_PROJECT_DIR.
//   env      extra environment (settings such as ZOOM_APP_MODE)
//   dotenv   text of the project's .env, when given
//   files    { relative path: text } written into the project directory first
//   gateway  true: trust the suite gateway's identity headers (TRUST_PROXY_AUTH with a fresh
//            GATEWAY_SECRET), so that pages opened by newPage(browser, { user, server }) are
//            signed in as `user` without a trip to Google
// Resolves to { baseUrl, projectDir, gatewaySecret, output(), stop() } once the server answers;
// rejects with the server's output when it exits or does not answer within `timeoutMs`.
export async function startTessary({ env = {}, dotenv, files = {}, gateway = false, timeoutMs = 20000 } = {}) {
  const projectDir = mkdtempSync(path.join(os.tmpdir(), 'tessary-e2e-'));
  if (dotenv !== undefined) writeFileSync(path.join(projectDir, '.env'), dotenv);
  for (const [name, text] of Object.entries(files)) {
    const full = path.join(projectDir, name);
    mkdirSync(path.dirname(full), { recursive: true });
    writeFileSync(full, text);
  }
  const port = await freePort();
  const childEnv = {};
  for (const key of PASSED_THROUGH) if (process.env[key] !== undefined) childEnv[key] = process.env[key];
  // Outside https addresses go to a closed loopback port unless a test names its fake cloud:
  // a page's background check (the dashboard's update check) never reaches the internet.
  Object.assign(childEnv, { TESSARY_PROJECT_DIR: projectDir, LOCAL_PORT: String(port), TESSARY_CLOUD_URL: 'http://127.0.0.1:9' });
  const gatewaySecret = gateway ? randomBytes(16).toString('hex') : '';
  if (gateway) Object.assign(childEnv, { TRUST_PROXY_AUTH: '1', GATEWAY_SECRET: gatewaySecret });
  Object.assign(childEnv, env);

  const child = spawnTessary(['--no-browser'], { cwd: projectDir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  let exited = null;
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => { exited = { code, signal }; resolve(exited); }));
  child.on('error', (e) => { out += String(e); });

  const baseUrl = `http://127.0.0.1:${port}`;
  const cleanup = () => rmSync(projectDir, { recursive: true, force: true });
  const stop = async () => {
    if (!exited) {
      child.kill('SIGTERM');
      const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exit;
      clearTimeout(killer);
    }
    cleanup();
    return exited;
  };

  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline && !exited) {
    if (await answers(`${baseUrl}/privacy`)) return { baseUrl, projectDir, gatewaySecret, output: () => out, stop };
    await sleep(100);
  }
  await stop();
  throw new Error(`tessary did not start on ${baseUrl} (${exited ? `exited ${JSON.stringify(exited)}` : 'timed out'}):\n${out}`);
}

// Runs `fn(server)` against a server started with `options`, adding the server's output to a
// failure, and closes the browser's contexts and stops the server however `fn` ends.
export async function withServer(browser, options, fn) {
  const server = await startTessary(options);
  try {
    await fn(server);
  } catch (e) {
    e.message += `\n--- server output ---\n${server.output()}`;
    throw e;
  } finally {
    for (const context of browser.contexts()) await context.close();
    await server.stop();
  }
}

// The fake cloud program (GitHub, the suite gateway, the report server). Resolves to
// { url, gatewayUrl, stop() } once it serves.
export function startFakeCloud(args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(fakeCloudPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((r) => child.on('exit', r));
    child.stdout.on('data', (d) => {
      out += d;
      const get = (key) => (out.match(new RegExp(`^${key} (\\S+)$`, 'm')) || [])[1];
      if (get('GATEWAY_URL')) {
        resolve({ url: get('URL'), gatewayUrl: get('GATEWAY_URL'),
                  stop: async () => { child.stdin.end(); await exited; return err; } });
      }
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`fake_cloud_server exited ${code}: ${err}`)));
  });
}

// Debian's Chromium, headless, with nothing reaching out to the internet by itself.
// Fake cron tools in a fresh directory (put it first on PATH): crontab keeps its table in a file,
// pgrep says cron runs, and there is no user systemd. Also a fresh home directory.
export function fakeCronTools() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tessary-e2e-tools-'));
  const table = path.join(dir, 'crontab.txt');
  const script = (name, body) => {
    writeFileSync(path.join(dir, name), `#!/bin/sh\n${body}\n`);
    chmodSync(path.join(dir, name), 0o755);
  };
  script('crontab', `if [ "$1" = -l ]; then [ -e '${table}' ] && exec cat '${table}'; echo "no crontab for $USER" >&2; exit 1; fi\ncat > '${table}'`);
  script('pgrep', 'exit 0');
  script('systemctl', 'exit 1');
  return { dir, table, home: mkdtempSync(path.join(os.tmpdir(), 'tessary-e2e-home-')) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// A new page in a context of its own, collecting in `page.problems` every script error,
// console error and failed request it sees (a test asserts the list is empty).
//   width, height  the viewport
//   user, server   { email, name }: sign the page in as this person through the gateway
//                  headers of `server` (started with `gateway: true`)
export async function newPage(browser, { width = 1280, height = 800, user, server } = {}) {
  const options = { viewport: { width, height } };
  if (user) {
    if (!server?.gatewaySecret) throw new Error('newPage: signing in needs a server started with gateway: true');
    options.extraHTTPHeaders = {
      'x-lm-gateway': server.gatewaySecret,
      'x-lm-user-email': user.email,
      'x-lm-user-name': encodeURIComponent(user.name ?? user.email),
    };
  }
  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(`console: ${m.text()}`); });
  page.on('requestfailed', (r) => page.problems.push(`request failed: ${r.url()}`));
  return page;
}

// Saves a full-page screenshot as build/e2e-screenshots/<name>.png; returns its path.
export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Every request the page made went to `baseUrl`: pages load nothing from the internet.
export function trackRequests(page) {
  const urls = [];
  page.on('request', (r) => urls.push(r.url()));
  return urls;
}

// The element with keyboard focus: its tag, its text, and whether a focus ring is drawn
// (an outline or a box shadow).
export async function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { tag: '', text: '', ring: false };
    const st = getComputedStyle(el);
    const ring = (st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) > 0) || st.boxShadow !== 'none';
    return { tag: el.tagName.toLowerCase(), text: (el.textContent || '').trim(), ring };
  });
}

// Starts a bench program that prints "KEY value" lines and serves until its standard input
// closes; resolves to { key: value, …, stop() } (keys lower-cased) once `lastKey` was printed.
export function startBenchProgram(program, args, lastKey) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.on('data', (d) => {
      out += d;
      if (!new RegExp(`^${lastKey} \\S*$`, 'm').test(out)) return;
      const found = {};
      for (const m of out.matchAll(/^([A-Z]+) (\S*)$/gm)) found[m[1].toLowerCase()] = m[2];
      const exited = new Promise((r) => child.on('exit', r));
      resolve({ ...found, stop: async () => { child.stdin.end(); await exited; } });
    });
    child.on('exit', (code) => reject(new Error(`${path.basename(program)} exited ${code}: ${err}`)));
  });
}

// A page of a new context signed in with `cookie` ("name=value") at `url`, collecting in
// `page.problems` script errors, answers of 400 or more and failed requests.
export async function cookiePage(browser, { url, cookie }, { width = 1280, height = 900, permissions = [] } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  if (permissions.length) await context.grantPermissions(permissions, { origin: url });
  const eq = cookie.indexOf('=');
  await context.addCookies([{ name: cookie.slice(0, eq), value: cookie.slice(eq + 1), url }]);
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400 && !r.url().endsWith('/favicon.ico')) page.problems.push(`${r.status()} ${r.url()}`); });
  page.on('requestfailed', (r) => page.problems.push(`request failed: ${r.url()}`));
  return page;
}

// axe-core's rules run on the page as it is now; resolves to one line per violation ("rule-id:
// the elements"), so a test asserts the list is empty and a failure says what to fix.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export async function axeViolations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(' | ')}`);
}
