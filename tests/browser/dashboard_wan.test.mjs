// The dashboard against a daemon configured to measure: a second daemon on loopback is its measurement server.
// "Start WAN Test" shows the running record, "Result" the finished one with its figures, and the page itself is
// the same bytes as an unconfigured daemon's.
// Env: LINKGAUGE_BIN (the binary, required), CHROMIUM (default /usr/bin/chromium).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const wholeRunMs = 60_000;
const serverStartMs = 10_000;
const stepMs = 5_000;
// The test's windows, shortened: two of them, login and logout, well within the wait below.
const windowSeconds = 2;
const testEndMs = 30_000;

const bin = process.env.LINKGAUGE_BIN;
const devicePassword = crypto.randomBytes(12).toString('hex');
const serverPassword = crypto.randomBytes(12).toString('hex');

const daemons = [];
let context;
let profileDir;
let scratch;
let page;
let device;
let plain;

function stopAll() {
  for (const d of daemons) {
    if (d.proc.exitCode === null && d.proc.signalCode === null) {
      try { process.kill(d.proc.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  }
}
const watchdog = setTimeout(() => {
  process.stderr.write(`dashboard WAN browser test: over ${wholeRunMs} ms, giving up\n`);
  stopAll();
  process.exit(1);
}, wholeRunMs);
watchdog.unref();
process.on('exit', stopAll);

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

async function startDaemon(password, env = {}) {
  const port = await freePort();
  const proc = spawn(bin, ['serve', '--port', String(port), '--password', password],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const d = { proc, port, base: `http://127.0.0.1:${port}`, log: '' };
  proc.stdout.on('data', (x) => { d.log += x; });
  proc.stderr.on('data', (x) => { d.log += x; });
  daemons.push(d);
  const deadline = Date.now() + serverStartMs;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`daemon exited (${proc.exitCode}):\n${d.log}`);
    if (await accepts(port)) return d;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`daemon on ${port} not accepting:\n${d.log}`);
}

// The page's bytes as a logged-in client gets them.
async function pageBytes(d, password) {
  const login = await fetch(`${d.base}/api/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password }), redirect: 'manual',
  });
  const cookie = login.headers.get('set-cookie').split(';')[0];
  return Buffer.from(await (await fetch(`${d.base}/`, { headers: { cookie } })).arrayBuffer());
}

before(async () => {
  assert.ok(bin, 'set LINKGAUGE_BIN to the linkgauge binary');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'lkg-dash-'));
  const pwFile = path.join(scratch, 'server-pw');
  fs.writeFileSync(pwFile, `${serverPassword}\n`, { mode: 0o600 });
  const server = await startDaemon(serverPassword);
  device = await startDaemon(devicePassword, {
    LINKGAUGE_WAN_SERVER: server.base, LINKGAUGE_WAN_PASSWORD_FILE: pwFile,
    LINKGAUGE_TEST_WINDOW_SECONDS: String(windowSeconds),
  });
  plain = await startDaemon(devicePassword);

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
});

after(async () => {
  try {
    if (context) await context.close();
  } finally {
    stopAll();
    for (const dir of [profileDir, scratch]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
});

function button(panel, label) {
  return page.locator('.panel').filter({ has: page.locator('h2', { hasText: new RegExp(`^${panel}$`) }) })
    .getByRole('button', { name: label, exact: true });
}

async function press(panel, label) {
  await page.evaluate(() => { document.getElementById('out').textContent = ''; });
  await button(panel, label).click();
  await page.waitForFunction(() => document.getElementById('out').textContent !== '');
  return JSON.parse(await page.locator('#out').textContent());
}

test('the configured daemon serves the same page bytes', async () => {
  assert.deepEqual(await pageBytes(device, devicePassword), await pageBytes(plain, devicePassword));
});

test('Start WAN Test runs a test whose finished record Result shows', async () => {
  await page.goto(`${device.base}/login`);
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', devicePassword);
  await Promise.all([page.waitForURL(`${device.base}/`), page.click('button')]);

  const started = await press('WAN', 'Start WAN Test');
  assert.equal(started.status, 'running');
  assert.equal(started.mode, 'wan');
  assert.equal(started.download_mbps, null);

  let shown = started;
  const deadline = Date.now() + testEndMs;
  while (shown.status === 'running' && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 500));
    shown = await press('WAN', 'Result');
  }
  assert.equal(shown.status, 'done', JSON.stringify(shown));
  for (const key of ['download_mbps', 'upload_mbps', 'latency_ms']) {
    assert.equal(typeof shown[key], 'number', `${key} in ${JSON.stringify(shown)}`);
    assert.ok(shown[key] > 0, `${key} in ${JSON.stringify(shown)}`);
  }
  // The responsiveness comes with its confidence and rating on the page, or not at all.
  if (shown.responsiveness_rpm === null) {
    assert.equal(shown.responsiveness_confidence, null, JSON.stringify(shown));
    assert.equal(shown.responsiveness_rating, null, JSON.stringify(shown));
  } else {
    assert.ok(['low', 'medium', 'high'].includes(shown.responsiveness_confidence), JSON.stringify(shown));
    assert.ok(['poor', 'fair', 'good', 'excellent'].includes(shown.responsiveness_rating), JSON.stringify(shown));
  }
  assert.equal(shown.started_at, started.started_at);
  assert.ok(!JSON.stringify(shown).includes(serverPassword), 'no password in the record');
  assert.ok(!device.log.includes(serverPassword), 'no password in the log');
});
