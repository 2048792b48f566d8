// The browser copy of the meeting-action link grammar against the same table of cases as the
// server's (tests/action_links_vectors.json), so the two can never drift apart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

// No browser here: the script runs in a bare context, so this file needs no npm package.
const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

const vectors = JSON.parse(readFileSync(path.join(repoRoot, 'tests', 'action_links_vectors.json'), 'utf8'));
const sandbox = { TextEncoder, TextDecoder };
vm.runInNewContext(readFileSync(path.join(repoRoot, 'src', 'web', 'static', 'action_links.js'), 'utf8'), sandbox);
const { ActionLinks } = sandbox;
// Objects made in the sandbox have its prototypes: compare plain copies.
const plain = (v) => (v === null ? null : JSON.parse(JSON.stringify(v)));

test('parses every case of the shared table', () => {
  assert.ok(vectors.parse.length > 50);
  for (const c of vectors.parse) {
    assert.deepEqual(plain(ActionLinks.parse(c.href, c.hosts ?? vectors.hosts)), c.action, `href: ${c.href}`);
  }
});

test('builds every case of the shared table', () => {
  for (const c of vectors.build) assert.equal(ActionLinks.build(c.base, c.action), c.link);
  for (const c of vectors.build_errors) {
    assert.throws(() => ActionLinks.build('https://x.example', c.action), { message: c.error });
  }
});

test('a built link parses back to the same action', () => {
  const rt = vectors.roundtrip;
  for (const a of rt.actions) {
    const link = ActionLinks.build(rt.base, a);
    const expect = { ...a };
    if (a.action === 'slide' && a.provider !== 'google') expect.provider = 'lumaro';
    assert.deepEqual(plain(ActionLinks.parse(link, rt.hosts)), expect, link);
  }
});
