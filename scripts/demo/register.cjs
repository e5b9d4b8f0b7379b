// The broker registration as a user does it in the browser:
//
//   node register.cjs LINK_URL SCREENSHOT
//
// opens the relay's registration link, presses "Register this machine", and
// on the proxy's confirmation page ("Configure OstraLink with ...?") saves a
// screenshot and presses "Confirm". Prints the question and the outcome;
// exits 1 when a step fails or the page does not report success.
const { withPage } = require('./chromium.cjs');

async function main() {
  const [link, screenshot] = process.argv.slice(2);
  await withPage(async (page) => {
    await page.goto(link, { timeout: 30000 });
    await page.getByRole('button', { name: 'Register this machine' }).click({ timeout: 30000 });
    const question = page.locator('#confirmation h1, #confirmation h2').first();
    await question.waitFor({ state: 'visible', timeout: 30000 });
    console.log(`page ${page.url()} asks: "${(await question.textContent()).trim()}"`);
    await page.screenshot({ path: screenshot });
    await page.locator('#submitRegistrationButton').click({ timeout: 30000 });
    const outcome = page.locator('#success, #failure').locator('visible=true').first();
    await outcome.waitFor({ timeout: 30000 });
    const text = (await outcome.innerText()).replace(/\s+/g, ' ').trim();
    console.log(`after Confirm the page says: "${text}"`);
    if ((await outcome.getAttribute('id')) !== 'success') throw new Error(`registration not confirmed: ${text}`);
  });
}

main().catch((e) => {
  console.error(`registration in the browser failed: ${e && e.message || e}`);
  process.exit(1);
});
