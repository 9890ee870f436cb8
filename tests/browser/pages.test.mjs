// Drives the login page and the dashboard of a real `linkgauge serve` in headless Chromium, the way a person
// would: sign in, press every button, read the output, look at the layout, sign out.
// Env: LINKGAUGE_BIN (the binary, required), SCREENSHOT_DIR (default ./screenshots),
// CHROMIUM (default /usr/bin/chromium).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const wholeRunMs = 55_000;
const serverStartMs = 10_000;
const stepMs = 5_000;
const version = '0.1.0-service-prototype';

const bin = process.env.LINKGAUGE_BIN;
const shots = path.resolve(process.env.SCREENSHOT_DIR || 'screenshots');
const password = crypto.randomBytes(12).toString('hex');

let server;
let serverLog = '';
let port;
let base;
let context;
let page;
let profileDir;
const pageErrors = [];

function stopServer() {
  if (server && server.exitCode === null && server.signalCode === null) {
    try { process.kill(server.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
}

// A hung browser or server must not hold the run past its budget.
const watchdog = setTimeout(() => {
  process.stderr.write(`browser test: over ${wholeRunMs} ms, giving up\n`);
  stopServer();
  process.exit(1);
}, wholeRunMs);
watchdog.unref();
process.on('exit', stopServer);

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

function accepts(p) {
  return new Promise((resolve) => {
    const c = net.connect({ host: '127.0.0.1', port: p });
    c.setTimeout(500);
    c.once('connect', () => { c.destroy(); resolve(true); });
    c.once('timeout', () => { c.destroy(); resolve(false); });
    c.once('error', () => resolve(false));
  });
}

async function waitForPort(p) {
  const deadline = Date.now() + serverStartMs;
  while (Date.now() < deadline) {
    if (server.exitCode !== null || server.signalCode !== null) {
      throw new Error(`server exited (${server.exitCode ?? server.signalCode}) before listening:\n${serverLog}`);
    }
    if (await accepts(p)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`port ${p} not accepting after ${serverStartMs} ms:\n${serverLog}`);
}

before(async () => {
  assert.ok(bin, 'set LINKGAUGE_BIN to the linkgauge binary');
  fs.mkdirSync(shots, { recursive: true });
  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  server = spawn(bin, ['serve', '--port', String(port), '--password', password], { stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.on('data', (d) => { serverLog += d; });
  server.stderr.on('data', (d) => { serverLog += d; });
  await waitForPort(port);

  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lkg-chromium-'));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: 20_000,
    viewport: { width: 1200, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  context.setDefaultTimeout(stepMs);
  context.setDefaultNavigationTimeout(stepMs);
  page = context.pages()[0] ?? await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
});

after(async () => {
  try {
    if (context) await context.close();
  } finally {
    stopServer();
    if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
  }
});

const pathOf = (u) => new URL(u).pathname;

async function box(locator) {
  const b = await locator.boundingBox();
  assert.ok(b, 'element is not rendered');
  return b;
}

// Computed style values the browser settled on, for one element.
function styleOf(locator, ...props) {
  return locator.evaluate((el, ps) => {
    const s = getComputedStyle(el);
    return Object.fromEntries(ps.map((p) => [p, s.getPropertyValue(p)]));
  }, props);
}

const bodyFonts = 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace';

test('a visit without a session lands on the login page', async () => {
  const reply = await page.goto(`${base}/`);
  assert.equal(pathOf(page.url()), '/login');
  assert.equal(pathOf(reply.request().redirectedFrom()?.url() ?? base), '/', 'the login page came by a redirect from /');
  assert.equal(reply.status(), 200);
  assert.match(reply.headers()['content-type'], /^text\/html; charset=utf-8$/i);
  assert.equal(await page.title(), 'linkgauge login');
  assert.equal(await page.evaluate(() => document.compatMode), 'CSS1Compat');
  await page.screenshot({ path: path.join(shots, 'login.png') });
});

test('the login box is centred and its fields fill it', async () => {
  const vw = page.viewportSize().width;
  const vh = page.viewportSize().height;
  const form = await box(page.locator('form.box'));
  assert.ok(Math.abs(form.x + form.width / 2 - vw / 2) <= 1, `box centre ${form.x + form.width / 2} vs ${vw / 2}`);
  assert.ok(Math.abs(form.y - 0.12 * vh) <= 1, `box top ${form.y}, 12vh is ${0.12 * vh}`);
  assert.equal(form.width, 360 + 2 * 24 + 2);
  for (const sel of ['input[name=username]', 'input[name=password]', 'button']) {
    const b = await box(page.locator(`form.box ${sel}`));
    assert.equal(b.width, 360, `${sel} fills the inner width`);
    assert.equal(b.x, form.x + 1 + 24, `${sel} starts at the inner left edge`);
  }
  assert.deepEqual(await styleOf(page.locator('body'), 'background-color', 'color', 'font-family', 'margin'),
    { 'background-color': 'rgb(17, 24, 39)', color: 'rgb(229, 231, 235)', 'font-family': bodyFonts, margin: '0px' });
  const button = await styleOf(page.locator('form button'), 'background-color', 'color', 'font-family', 'cursor');
  assert.equal(button['background-color'], 'rgb(15, 118, 110)');
  assert.equal(button.cursor, 'pointer');
  assert.notEqual(button['font-family'], bodyFonts, 'the button keeps the browser font');
  const field = await styleOf(page.locator('input[name=password]'), 'background-color', 'font-family');
  assert.equal(field['background-color'], 'rgb(3, 7, 18)');
  assert.notEqual(field['font-family'], bodyFonts, 'the field keeps the browser font');
  assert.equal(await page.locator('input[name=password]').getAttribute('type'), 'password');
});

test('a wrong password shows the plain-text refusal', async () => {
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', `${password}x`);
  const [reply] = await Promise.all([page.waitForResponse(`${base}/api/login`), page.click('button')]);
  await page.waitForURL(`${base}/api/login`);
  assert.equal(reply.status(), 401);
  assert.equal(pathOf(page.url()), '/api/login');
  assert.equal(reply.request().method(), 'POST');
  assert.equal(reply.request().postData(), `username=admin&password=${password}x`);
  assert.equal(await reply.text(), 'unauthorized\n');
  assert.equal((await page.locator('body').innerText()).trim(), 'unauthorized');
  assert.equal((await context.cookies()).filter((c) => c.name === 'lkg_session' && c.value).length, 0);
});

test('the right password lands on the dashboard', async () => {
  await page.goto(`${base}/login`);
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForURL(`${base}/`), page.click('button')]);
  assert.equal(await page.title(), 'linkgauge');
  assert.equal(await page.evaluate(() => document.compatMode), 'CSS1Compat');
  assert.equal(await page.locator('#out').textContent(), '');
  const cookie = (await context.cookies()).find((c) => c.name === 'lkg_session');
  assert.ok(cookie && cookie.value, 'session cookie set');
  assert.equal(cookie.httpOnly, true);
  assert.equal(await page.evaluate(() => document.cookie), '', 'the script cannot see the session');
});

function button(panel, label) {
  const scope = panel === 'bar' ? page.locator('.bar')
    : page.locator('.panel').filter({ has: page.locator('h2', { hasText: new RegExp(`^${panel}$`) }) });
  return scope.getByRole('button', { name: label, exact: true });
}

// Presses a button and returns the request it sent and what #out then shows.
async function press(panel, label) {
  await page.evaluate(() => { document.getElementById('out').textContent = ''; });
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().startsWith(`${base}/api/`)),
    button(panel, label).click(),
  ]);
  await page.waitForFunction(() => document.getElementById('out').textContent !== '');
  return { method: request.method(), path: pathOf(request.url()), body: request.postData(), shown: await page.locator('#out').textContent() };
}

test('each button shows the body of its reply', async () => {
  const wan = '{"bind_ip":"","download_mbps":null,"interface":"auto","latency_ms":null,"mark":"","mode":"wan",'
    + '"status":"prototype","upload_mbps":null,"warnings":["prototype daemon: real WAN speed engine is not implemented yet",'
    + '"production build must apply SO_MARK for selected WAN interfaces"]}\n';
  const lanServer = `{"mode":"lan_server","port":${port},"status":"prototype",`
    + '"warnings":["prototype daemon: LAN server test loop is not implemented yet"]}\n';
  const lanClient = '{"mode":"lan_client","status":"prototype","throughput_mbps":null,'
    + '"warnings":["prototype daemon: LAN client engine is not implemented yet"]}\n';
  const config = `{"bind_ip":"","interface":"auto","mark":"","port":${port},"username":"admin","version":"${version}"}\n`;
  const status = new RegExp(`^\\{"running":true,"uptime_sec":\\d+,"version":"${version}"\\}\\n$`);
  const idle = '{"status":"idle"}\n';

  const steps = [
    ['WAN', 'Result', 'GET', '/api/wan/result', idle],
    ['LAN', 'Result', 'GET', '/api/lan/result', idle],
    ['WAN', 'Start WAN Test', 'POST', '/api/wan/start', wan],
    ['WAN', 'Result', 'GET', '/api/wan/result', wan],
    ['LAN', 'Start LAN Server', 'POST', '/api/lan/server/start', lanServer],
    ['LAN', 'Result', 'GET', '/api/lan/result', lanServer],
    ['LAN', 'Start LAN Client', 'POST', '/api/lan/client/start', lanClient],
    ['LAN', 'Result', 'GET', '/api/lan/result', lanClient],
    ['Status', 'Config', 'GET', '/api/config', config],
    ['Status', 'Status', 'GET', '/api/status', status],
  ];
  for (const [panel, label, method, route, want] of steps) {
    const got = await press(panel, label);
    const what = `${panel} / ${label}`;
    assert.equal(got.method, method, what);
    assert.equal(got.path, route, what);
    assert.equal(got.body, null, `${what} sends no body`);
    if (want instanceof RegExp) assert.match(got.shown, want, what);
    else assert.equal(got.shown, want, what);
  }
  assert.equal(pathOf(page.url()), '/', 'the page stays where it is');
  await page.screenshot({ path: path.join(shots, 'dashboard.png'), fullPage: true });
});

test('a request that fails in the network leaves the output and the window as they were', async () => {
  await press('Status', 'Config');
  const shown = await page.locator('#out').textContent();
  for (const [label, route] of [['Status', '/api/status'], ['Logout', '/api/logout']]) {
    await page.route(`${base}${route}`, (r) => r.abort('connectionrefused'));
    await Promise.all([page.waitForEvent('requestfailed'), button(label === 'Logout' ? 'bar' : 'Status', label).click()]);
    // Give the page's handlers a turn to (wrongly) act on the failure.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    await page.unroute(`${base}${route}`);
    assert.equal(await page.locator('#out').textContent(), shown, label);
    assert.equal(pathOf(page.url()), '/', label);
  }
});

async function layoutAt(width) {
  await page.setViewportSize({ width, height: 900 });
  const panels = [];
  for (const p of await page.locator('.panel').all()) panels.push(await box(p));
  assert.equal(panels.length, 3);
  return panels;
}

// Checks that each button touches its neighbour on the same line; returns how many pairs did.
async function touchingPairs() {
  let pairs = 0;
  for (const scope of await page.locator('.panel').all()) {
    const buttons = [];
    for (const b of await scope.locator('button').all()) buttons.push(await box(b));
    for (let i = 1; i < buttons.length; ++i) {
      if (buttons[i].y !== buttons[i - 1].y) {
        assert.equal(buttons[i].x, buttons[0].x, 'a wrapped button starts its line');
        continue;
      }
      assert.ok(Math.abs(buttons[i].x - (buttons[i - 1].x + buttons[i - 1].width)) < 0.01,
        `button ${i} starts at ${buttons[i].x}, its neighbour ends at ${buttons[i - 1].x + buttons[i - 1].width}`);
      ++pairs;
    }
  }
  return pairs;
}

test('the dashboard lays out side by side when wide and stacked when narrow', async () => {
  const wide = await layoutAt(1200);
  for (const p of wide.slice(1)) {
    assert.equal(p.y, wide[0].y, 'same top');
    assert.ok(Math.abs(p.width - wide[0].width) < 0.5, 'same width');
  }
  assert.ok(wide[1].x > wide[0].x && wide[2].x > wide[1].x);
  const wrap = await box(page.locator('.wrap'));
  assert.equal(wrap.width, 960 + 2 * 24, 'content at most 960 px wide, padding outside it');
  assert.ok(Math.abs(wrap.x - (1200 - wrap.width) / 2) <= 1, 'column centred');
  assert.ok(await touchingPairs() >= 2);

  const bar = await box(page.locator('.bar'));
  const logout = await box(button('bar', 'Logout'));
  const name = await box(page.locator('.bar b'));
  assert.ok(Math.abs(logout.x + logout.width - (bar.x + bar.width)) < 0.5, 'Logout at the right end');
  assert.ok(Math.abs(name.x - bar.x) < 0.5, 'name at the left end');
  assert.deepEqual(await styleOf(page.locator('.bar'), 'border-bottom-style', 'border-bottom-width', 'padding-bottom'),
    { 'border-bottom-style': 'solid', 'border-bottom-width': '1px', 'padding-bottom': '12px' });
  assert.deepEqual(await styleOf(page.locator('body'), 'background-color', 'color', 'font-family', 'margin'),
    { 'background-color': 'rgb(11, 16, 32)', color: 'rgb(209, 213, 219)', 'font-family': bodyFonts, margin: '0px' });
  assert.equal((await styleOf(page.locator('.panel').first(), 'background-color'))['background-color'], 'rgb(17, 24, 39)');
  const b = await styleOf(button('bar', 'Logout'), 'color', 'background-color', 'padding', 'cursor', 'font-family');
  assert.equal(b.color, 'rgb(255, 255, 255)');
  assert.equal(b['background-color'], 'rgb(15, 118, 110)');
  assert.equal(b.padding, '9px 12px');
  assert.equal(b.cursor, 'pointer');
  assert.notEqual(b['font-family'], bodyFonts, 'buttons keep the browser font');
  const out = await styleOf(page.locator('#out'), 'white-space', 'font-family', 'background-color', 'min-height');
  assert.equal(out['white-space'], 'pre-wrap');
  assert.equal(out['background-color'], 'rgb(3, 7, 18)');
  assert.equal(out['min-height'], '120px');
  assert.notEqual(out['font-family'], bodyFonts, 'the output keeps the browser font');

  const narrow = await layoutAt(400);
  for (let i = 1; i < 3; ++i) {
    assert.equal(narrow[i].x, narrow[0].x, 'one column');
    assert.ok(narrow[i].y >= narrow[i - 1].y + narrow[i - 1].height + 16 - 0.5, 'stacked with the gap');
  }
  assert.ok(await touchingPairs() >= 2);
  // A reply line longer than the window, even one without blanks, wraps inside the output area.
  await press('Status', 'Config');
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 400, 'no sideways scrolling');
  const outBox = await box(page.locator('#out'));
  assert.ok(outBox.x + outBox.width <= 400 - 24 + 0.5);
  assert.ok(await page.locator('#out').evaluate((e) => e.scrollWidth <= e.clientWidth), 'the text stays inside');
  await page.screenshot({ path: path.join(shots, 'dashboard-400.png'), fullPage: true });
  await page.setViewportSize({ width: 1200, height: 900 });
});

test('logout returns to the login page and ends the session', async () => {
  await Promise.all([page.waitForURL(`${base}/login`), button('bar', 'Logout').click()]);
  assert.equal(await page.title(), 'linkgauge login');
  await page.goto(`${base}/`);
  assert.equal(pathOf(page.url()), '/login');
  const reply = await page.request.get(`${base}/api/status`, { maxRedirects: 0 });
  assert.equal(reply.status(), 401);
  assert.equal(await reply.text(), 'unauthorized\n');
});

test('the pages raised no script error and the server kept running', () => {
  assert.deepEqual(pageErrors, []);
  assert.ok(server.exitCode === null && server.signalCode === null,
    `server ended (${server.exitCode ?? server.signalCode}) during the run:\n${serverLog}`);
});
