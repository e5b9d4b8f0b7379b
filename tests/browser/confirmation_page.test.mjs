// Real-browser test of the registration confirmation page. The test server
// (first argument) runs a configuration server over an in-memory TCP proxy
// and serves a relay page and a page of another site. In headless Chromium:
// the relay page sends the user to the confirmation page, the user confirms
// and the proxy holds the new target; another site's page can neither
// register, clear nor read the status; a second confirmation that the user
// cancels changes nothing. Screenshots go to tests/artifacts/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const serverPath = process.argv[2];
const artifacts = process.env.OSTRA_ARTIFACTS_DIR || join(here, '..', 'artifacts');
const kWaitMs = 30000;

// startServer runs the test server; `line(prefix)` resolves with the next
// standard-output line that starts with the prefix.
function startServer() {
  const child = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const seen = [];
  lines.on('line', (l) => {
    const i = waiting.findIndex((w) => l.startsWith(w.prefix));
    if (i >= 0) waiting.splice(i, 1)[0].resolve(l); else seen.push(l);
  });
  child.on('exit', (code) => waiting.forEach((w) => w.reject(new Error(`test server exited with ${code}`))));
  function line(prefix) {
    const i = seen.findIndex((l) => l.startsWith(prefix));
    if (i >= 0) return Promise.resolve(seen.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      waiting.push({ prefix, resolve, reject });
      setTimeout(() => reject(new Error(`no ${prefix} line`)), kWaitMs);
    });
  }
  async function state() {
    child.stdin.write('STATE\n');
    return (await line('STATE ')).slice(6);
  }
  return { child, line, state };
}

test('confirmation page: relay flow, cancel, and another site', async () => {
  assert.ok(serverPath, 'usage: node confirmation_page.test.mjs <confirmation_page_server>');
  mkdirSync(artifacts, { recursive: true });
  const userDataDir = mkdtempSync(join(tmpdir(), 'ostra-chromium-'));
  const server = startServer();
  let context;
  try {
    const configPort = (await server.line('CONFIG ')).slice(7);
    const pagesPort = (await server.line('PAGES ')).slice(6);
    assert.equal(await server.state(), '0  ');
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      timeout: kWaitMs,
      viewport: { width: 1280, height: 800 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = context.pages()[0] || await context.newPage();

    // The relay's page posts the form; the browser lands on the confirmation page.
    await page.goto(`http://127.0.0.1:${pagesPort}/relay`, { timeout: kWaitMs });
    await Promise.all([page.waitForURL(`http://127.0.0.1:${configPort}/confirm_registration`), page.click('#go')]);
    assert.equal(await page.title(), 'OstraLink');
    assert.equal((await page.locator('#confirmation h1').textContent()).trim(),
      'Configure OstraLink with https://kvr.example:8443?');
    assert.ok(await page.locator('#submitRegistrationButton').isVisible());
    assert.ok(!(await page.locator('#success').isVisible()));
    await page.screenshot({ path: join(artifacts, 'confirmation_page.png') });
    assert.equal(await server.state(), '0  ', 'showing the page changes nothing');

    await page.click('#submitRegistrationButton');
    await page.locator('#success').waitFor({ state: 'visible', timeout: kWaitMs });
    assert.equal((await page.locator('#success h1').textContent()).trim(), 'Successfully configured OstraLink!');
    assert.ok(!(await page.locator('#confirmation').isVisible()));
    await page.screenshot({ path: join(artifacts, 'confirmation_success.png') });
    assert.equal(await server.state(), '1 localBroker https://kvr.example:8443');

    // Another site (another origin) tries to register, clear and read the status.
    await page.goto(`http://localhost:${pagesPort}/evil`, { timeout: kWaitMs });
    await page.waitForFunction(() => document.title === 'done', null, { timeout: kWaitMs });
    const results = (await page.locator('#out').textContent()).split('\n');
    assert.deepEqual(results, ['register-json: blocked', 'register-text: sent', 'clear: sent', 'status: blocked']);
    assert.equal(await server.state(), '1 localBroker https://kvr.example:8443', 'the other site changed nothing');

    // A second confirmation that the user cancels changes nothing.
    await page.goto(`http://127.0.0.1:${pagesPort}/relay`, { timeout: kWaitMs });
    await page.evaluate(() => { document.querySelector('input[name=kvr]').value = 'other.example'; });
    await Promise.all([page.waitForURL(`http://127.0.0.1:${configPort}/confirm_registration`), page.click('#go')]);
    await page.click('#cancelRegistrationButton');
    await page.locator('#canceled').waitFor({ state: 'visible', timeout: kWaitMs });
    assert.equal((await page.locator('#canceled h1').textContent()).trim(), 'Registration canceled');
    await page.setViewportSize({ width: 375, height: 667 });
    await page.screenshot({ path: join(artifacts, 'confirmation_canceled_phone.png') });
    assert.equal(await server.state(), '1 localBroker https://kvr.example:8443');

    // The server is gone: confirming shows the failure with its reason.
    await page.goto(`http://127.0.0.1:${pagesPort}/relay`, { timeout: kWaitMs });
    await Promise.all([page.waitForURL(`http://127.0.0.1:${configPort}/confirm_registration`), page.click('#go')]);
    server.child.stdin.end();
    await new Promise((resolve) => server.child.on('exit', resolve));
    await page.click('#submitRegistrationButton');
    await page.locator('#failure').waitFor({ state: 'visible', timeout: kWaitMs });
    assert.equal((await page.locator('#failure-msg').textContent()).trim(), 'Is OstraLink running?');
  } finally {
    if (context) await context.close();
    if (server.child.exitCode === null) {
      server.child.stdin.end();
      const exited = new Promise((resolve) => server.child.on('exit', resolve));
      const timer = setTimeout(() => server.child.kill('SIGKILL'), kWaitMs);
      await exited;
      clearTimeout(timer);
    }
    rmSync(userDataDir, { recursive: true, force: true });
  }
});
