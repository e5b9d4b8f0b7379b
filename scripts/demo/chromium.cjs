// Shared by the demo's browser steps: headless Chromium (driven by
// playwright-core from $OSTRA_PLAYWRIGHT_DIR) in a throw-away profile.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(process.env.OSTRA_PLAYWRIGHT_DIR);

// withPage opens Chromium, runs fn(page) and always closes the browser and
// removes its profile, whatever fn does.
async function withPage(fn) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ostralink-demo-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      timeout: 60000,
      // The demo's relay has a throw-away certificate that only the demo trusts.
      ignoreHTTPSErrors: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = context.pages()[0] || await context.newPage();
    return await fn(page);
  } finally {
    if (context) await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

module.exports = { withPage };
