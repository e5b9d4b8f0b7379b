// The browser that a TCP proxy of the demo opens for a relay sign-in
// (its -browser program):
//
//   node login.cjs URL RESULTS SCREENSHOT
//
// opens the relay's sign-in page, presses "Sign in", and waits for the
// proxy's page "You have successfully authenticated!". Appends one line to
// RESULTS ("ok" or "failed: <reason>"), because the proxy sends a browser's
// output nowhere, and saves a screenshot of the last page.
const fs = require('node:fs');
const { withPage } = require('./chromium.cjs');

async function main() {
  const [url, results, screenshot] = process.argv.slice(2);
  let outcome = '';
  const report = (text) => {
    if (outcome) return;
    outcome = text;
    fs.appendFileSync(results, outcome + '\n');
  };
  try {
    await withPage(async (page) => {
      await page.goto(url, { timeout: 30000 });
      await page.getByRole('button', { name: 'Sign in' }).click({ timeout: 30000 });
      await page.waitForURL(/\/callback/, { timeout: 30000 });
      const heading = (await page.locator('h1').first().textContent({ timeout: 30000 })).trim();
      await page.screenshot({ path: screenshot });
      if (heading !== 'You have successfully authenticated!') throw new Error(`the last page says "${heading}"`);
      report('ok');  // before the browser closes, which takes a while
    });
  } catch (e) {
    report(`failed: ${String(e && e.message || e).split('\n')[0]}`);
  }
  process.exit(outcome === 'ok' ? 0 : 1);
}

main();
