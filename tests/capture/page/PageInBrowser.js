// The flame-graph page in a real browser: Debian's Chromium, headless, driven
// by puppeteer-core. The page is made from a perf script fixture of known
// stacks, packed, unpacked and moved to another folder, then opened with no
// URL hash while every request but the page itself and data: is blocked.
//
//   node PageInBrowser.js PAGE_MAKER PAGE_PARTS FIXTURE WORK_FOLDER [SCREENSHOT]
//
// Exits 77 (skipped) with the reason where no browser can start.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const SKIP = 77;
const [maker, parts, fixture, work, screenshotCopy] = process.argv.slice(2);
const browserPath = process.env.OVK_CHROMIUM || '/usr/bin/chromium';

// The fixture's first profile, its samples, and what its stacks hold.
const FIRST_PROFILE = 'All processes except idle: 176 samples';
const HOT = 'spin_hot_function';
// "main" names two frames (one per stack through it) and is part of a third,
// __libc_start_call_main.
const SEARCH = 'main';
const SEARCH_MATCHES = 3;

// A step waits this long at most: a loaded two-core machine draws slowly.
const STEP_LIMIT_MS = 30000;

// WebGL without a GPU: Chromium's software renderer, SwiftShader, through ANGLE.
const WEBGL_FLAGS = ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
// Nothing of Chromium's own reaches for the network.
const QUIET_FLAGS = ['--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic', '--disable-default-apps'];

function skip(reason) {
  console.log(`SKIPPED: ${reason}`);
  process.exit(SKIP);
}

function run(program, args, options = {}) {
  return execFileSync(program, args, { stdio: ['ignore', 'pipe', 'inherit'], ...options }).toString();
}

function preparePage() {
  fs.rmSync(work, { recursive: true, force: true });
  const made = path.join(work, 'made', 'ovk-capture-fixture');
  fs.mkdirSync(made, { recursive: true });
  run(maker, [fixture, parts, made]);
  const zip = path.join(work, 'made', 'capture.zip');
  run('7za', ['a', '-tzip', '-bd', zip, made]);
  const unpacked = path.join(work, 'unpacked');
  run('7za', ['x', '-bd', `-o${unpacked}`, zip]);
  // Somewhere else again, as a user moves a folder they unzipped.
  const moved = path.join(work, 'moved elsewhere');
  fs.mkdirSync(moved);
  fs.renameSync(path.join(unpacked, 'ovk-capture-fixture'), path.join(moved, 'capture'));
  fs.rmSync(path.join(work, 'made'), { recursive: true });
  return path.join(moved, 'capture', 'profile.html');
}

async function launch(puppeteer, extraFlags) {
  const args = [...QUIET_FLAGS, ...extraFlags];
  // Chromium's sandbox cannot start as root; everyone else keeps it.
  if (process.getuid && process.getuid() === 0)
    args.push('--no-sandbox');
  try {
    return await puppeteer.launch({ executablePath: browserPath, headless: true, args });
  } catch (error) {
    skip(`Chromium (${browserPath}) does not start here: ${error.message.split('\n')[0]}`);
  }
}

// Opens the page with its requests watched: everything but the page itself
// and data: URLs is blocked and counted, and so are page and console errors.
async function open(browser, file) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 560 });
  const seen = { blocked: [], errors: [] };
  const url = 'file://' + file.split('/').map(encodeURIComponent).join('/');
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    const target = request.url();
    if (target.startsWith('data:') || target === url) {
      request.continue();
    } else {
      seen.blocked.push(target);
      request.abort();
    }
  });
  page.on('pageerror', (error) => seen.errors.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error')
      seen.errors.push(`console error: ${message.text()}`);
  });
  const started = Date.now();
  await page.goto(url);
  return { page, seen, url, started };
}

// How many colours the screenshot shows in the flame graph's area: a blank
// canvas has one or two.
async function flameColours(browser, png) {
  const page = await browser.newPage();
  await page.goto('data:text/html,<canvas></canvas>');
  const colours = await page.evaluate(async (data) => {
    const image = new Image();
    image.src = 'data:image/png;base64,' + data;
    await image.decode();
    const canvas = document.querySelector('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    // Below the toolbar and the overview, above the notes.
    const pixels = context.getImageData(0, 140, image.width, 120).data;
    const colours = new Set();
    for (let i = 0; i < pixels.length; i += 4)
      colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    return colours.size;
  }, png.toString('base64'));
  await page.close();
  return colours;
}

async function bodyText(page) {
  return page.evaluate(() => document.body.innerText);
}

async function main() {
  let puppeteer;
  try {
    puppeteer = require('puppeteer-core');
  } catch (error) {
    skip('puppeteer-core is not installed (scripts/install-npm.sh installs it)');
  }
  if (!fs.existsSync(browserPath))
    skip(`no Chromium at ${browserPath} (Debian package chromium)`);
  const file = preparePage();

  const browser = await launch(puppeteer, WEBGL_FLAGS);
  try {
    const { page, seen, url, started } = await open(browser, file);
    await page.waitForFunction(() => document.title.endsWith(' - speedscope'), { timeout: STEP_LIMIT_MS });
    console.log(`loaded in ${Date.now() - started} ms`);
    assert.equal(await page.evaluate(() => location.href), url, 'the address keeps no hash');
    assert.ok((await page.title()).includes(FIRST_PROFILE), `title: ${await page.title()}`);
    assert.ok((await bodyText(page)).includes(FIRST_PROFILE), 'the toolbar names the profile');

    // The flame graph is drawn: many colours where the frames are.
    await page.waitForFunction(() => document.querySelectorAll('canvas').length > 0);
    await new Promise((done) => setTimeout(done, 300));
    const png = await page.screenshot();
    if (screenshotCopy)
      fs.writeFileSync(screenshotCopy, png);
    const colours = await flameColours(browser, png);
    await page.bringToFront();
    assert.ok(colours > 10, `the flame area shows ${colours} colours`);

    // Search: the matches counter says "?/N" or "k/N".
    await page.keyboard.down('Control');
    await page.keyboard.press('f');
    await page.keyboard.up('Control');
    await page.waitForFunction(() => document.activeElement.nodeName === 'INPUT', { timeout: STEP_LIMIT_MS });
    await page.keyboard.type(SEARCH);
    await page.waitForFunction(
      (n) => new RegExp(`(^|\\n)[?0-9]+/${n}(\\n|$)`).test(document.body.innerText),
      { timeout: STEP_LIMIT_MS }, SEARCH_MATCHES).catch(() => {});
    const searched = await bodyText(page);
    assert.match(searched, new RegExp(`(^|\\n)[?0-9]+/${SEARCH_MATCHES}(\\n|$)`),
      `search for ${SEARCH}: ${searched}`);
    await page.keyboard.press('Escape');

    // A click on the hot function's frame shows it in the details panel. The
    // frame is found as a person finds it: by moving down the flame graph
    // until the hover label names it.
    // The label follows the pointer a frame later, so passes go on until a
    // deadline rather than once.
    let clicked = false;
    const searchUntil = Date.now() + STEP_LIMIT_MS;
    while (!clicked && Date.now() < searchUntil) {
      for (let y = 130; y < 500 && !clicked; y += 5) {
        await page.mouse.move(600, y);
        const hover = await page.evaluate(() => document.body.innerText);
        if (new RegExp(`\\(\\d+%\\) ${HOT}`).test(hover) && !hover.includes('This Instance')) {
          await page.mouse.click(600, y);
          clicked = true;
        }
      }
    }
    assert.ok(clicked, `no frame of ${HOT} under the pointer`);
    await page.waitForFunction(() => document.body.innerText.includes('This Instance'),
      { timeout: STEP_LIMIT_MS }).catch(() => {});
    const details = await bodyText(page);
    assert.ok(details.includes('This Instance') && details.includes(HOT),
      `details after a click: ${details}`);

    // The sandwich view lists it.
    const sandwich = await page.evaluateHandle(() => [...document.querySelectorAll('div')]
      .filter((d) => d.textContent.trim().endsWith('Sandwich') && d.textContent.length < 20)
      .pop());
    assert.ok(sandwich.asElement(), 'a Sandwich button');
    await sandwich.asElement().click();
    await page.waitForFunction((name) => document.body.innerText.includes('Symbol Name') &&
      document.body.innerText.split('Symbol Name')[1].includes(name),
      { timeout: STEP_LIMIT_MS }, HOT).catch(() => {});
    assert.ok((await bodyText(page)).includes(HOT), 'the sandwich table lists the hot function');

    assert.deepEqual(seen.blocked, [], 'no request beyond the page and data: URLs');
    assert.deepEqual(seen.errors, [], 'no page or console error');
    await page.close();
  } finally {
    await browser.close();
  }

  // Without WebGL the page says so in plain text instead of staying blank.
  const plain = await launch(puppeteer, ['--disable-3d-apis', '--disable-gpu']);
  try {
    const { page, seen } = await open(plain, file);
    await page.waitForFunction(() => document.getElementById('ovk-no-webgl'), { timeout: STEP_LIMIT_MS });
    assert.match(await bodyText(page), /cannot draw the flame graph/);
    assert.match(await bodyText(page), /Report\.folded\.txt/);
    assert.deepEqual(seen.blocked, [], 'no request without WebGL either');
    assert.deepEqual(seen.errors, [], 'no error without WebGL');
  } finally {
    await plain.close();
  }
  console.log('the page works offline in Chromium, with and without WebGL');
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
