// Real-browser test of the login-success page: a callback server (the small
// executable given as the first argument) is started, headless Chromium opens
// its callback URL with token parameters, and the test checks that the
// parameters were handed over, that the page shows its heading, and saves
// screenshots (desktop and phone widths) under tests/artifacts/.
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

// startServer runs the callback server and resolves with its URL and a
// promise of its PARAMS line.
function startServer() {
  const child = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  let params;
  const paramsLine = new Promise((resolve) => { params = resolve; });
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('callback server did not start')), kWaitMs);
    child.on('exit', (code) => reject(new Error(`callback server exited with ${code}`)));
    lines.on('line', (line) => {
      if (line.startsWith('URL ')) { clearTimeout(timer); resolve(line.slice(4)); }
      if (line.startsWith('PARAMS')) params(line);
    });
  });
  return { child, url, paramsLine };
}

test('the browser lands on the login-success page and the tokens are handed over', async () => {
  assert.ok(serverPath, 'usage: node callback_page.test.mjs <callback_page_server>');
  mkdirSync(artifacts, { recursive: true });
  const userDataDir = mkdtempSync(join(tmpdir(), 'ostra-chromium-'));
  const server = startServer();
  let context;
  try {
    const base = await server.url;
    assert.match(base, /^http:\/\/127\.0\.0\.1:\d+\/callback$/);
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      timeout: kWaitMs,
      viewport: { width: 1280, height: 800 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = context.pages()[0] || await context.newPage();
    const response = await page.goto(`${base}?session=abc%20123&relay=${encodeURIComponent('https://relay.test')}`,
      { timeout: kWaitMs });
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'OstraLink');
    assert.equal((await page.locator('h1').textContent()).trim(), 'You have successfully authenticated!');
    assert.equal((await page.locator('.root p').textContent()).trim(),
      'You may now close this window and return to your terminal.');
    assert.ok(await page.locator('svg.logo').isVisible());
    await page.screenshot({ path: join(artifacts, 'login_success.png') });
    await page.setViewportSize({ width: 375, height: 667 });
    await page.screenshot({ path: join(artifacts, 'login_success_phone.png') });

    const params = await Promise.race([server.paramsLine,
      new Promise((_, reject) => setTimeout(() => reject(new Error('no PARAMS line')), kWaitMs))]);
    assert.equal(params, 'PARAMS relay=https://relay.test session=abc 123');
  } finally {
    if (context) await context.close();
    server.child.stdin.end();
    const exited = new Promise((resolve) => server.child.on('exit', resolve));
    const timer = setTimeout(() => server.child.kill('SIGKILL'), kWaitMs);
    await exited;
    clearTimeout(timer);
    rmSync(userDataDir, { recursive: true, force: true });
  }
});
