// A browser for ostralink's -browser switch: headless Chromium (driven by
// playwright-core) opens the relay's login page, presses "Sign in", and waits
// for the login-success page. It writes what it saw as JSON to
// $OSTRA_LOGIN_RESULT and a screenshot to $OSTRA_ARTIFACTS_DIR.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(process.env.OSTRA_PLAYWRIGHT_DIR);

async function main() {
  const url = process.argv[2];
  const result = { opened: url };
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostra-login-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      timeout: 60000,
      // The stand-in user trusts the development relay's throw-away certificate.
      ignoreHTTPSErrors: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = context.pages()[0] || await context.newPage();
    await page.goto(url, { timeout: 60000 });
    result.loginTitle = await page.title();
    await page.getByRole('button', { name: 'Sign in' }).click({ timeout: 60000 });
    await page.waitForURL(/\/callback/, { timeout: 60000 });
    result.finalURL = page.url().replace(/\?.*/, '');
    result.heading = (await page.locator('h1').first().textContent({ timeout: 60000 })).trim();
    fs.mkdirSync(process.env.OSTRA_ARTIFACTS_DIR, { recursive: true });
    await page.screenshot({ path: path.join(process.env.OSTRA_ARTIFACTS_DIR, 'relay_login_success.png') });
  } catch (e) {
    result.error = String(e && e.message || e);
  } finally {
    if (context) await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
    fs.writeFileSync(process.env.OSTRA_LOGIN_RESULT, JSON.stringify(result));
  }
}
main();
