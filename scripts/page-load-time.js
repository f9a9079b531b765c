// How long a capture's profile.html takes to load in Debian's Chromium,
// headless (software WebGL), from the start of the load to the first
// profile drawn; with SCREENSHOT, a picture of that first view.
//
//   NODE_PATH=~/.cache/ovk-platform/npm/<hash>/node_modules \
//     node scripts/page-load-time.js PAGE [SCREENSHOT]
'use strict';
const fs = require('node:fs');
const puppeteer = require('puppeteer-core');

const [file, screenshot] = process.argv.slice(2);
const browserPath = process.env.OVK_CHROMIUM || '/usr/bin/chromium';

async function main() {
  const args = ['--use-angle=swiftshader', '--enable-unsafe-swiftshader',
    '--disable-background-networking', '--disable-component-update', '--no-first-run'];
  if (process.getuid && process.getuid() === 0)
    args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: browserPath, headless: true, args });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 700 });
    const started = Date.now();
    await page.goto('file://' + fs.realpathSync(file).split('/').map(encodeURIComponent).join('/'));
    await page.waitForFunction(() => document.title.endsWith(' - speedscope'), { timeout: 120000 });
    await page.waitForFunction(() => document.querySelectorAll('canvas').length > 0);
    const loaded = Date.now() - started;
    const size = fs.statSync(file).size;
    console.log(`${file}: ${(size / 1e6).toFixed(1)} MB, loaded in ${(loaded / 1000).toFixed(2)} s`);
    if (screenshot) {
      await new Promise((done) => setTimeout(done, 500));
      fs.writeFileSync(screenshot, await page.screenshot());
    }
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
