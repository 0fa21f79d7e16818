// Drives Debian's Chromium (never a downloaded browser) against the loopback
// host: a page served by the devserver from another port of 127.0.0.1 asks
// the agent for its status and to open a file, as the web application does.
//
//   KORVANEL_LOOPBACK_HOST=/path/to/korvanel-loopback-host node --test loopback.test.mjs
//
// Every request the host receives is logged (the MAC masked) and written to
// loopback-requests.json in the working directory, so that what Chromium
// sent (preflights, local-network headers) can be read after the run.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const DEVSERVER = path.join(HERE, '..', '..', 'tools', 'devserver', 'server.mjs');
const HOST = process.env.KORVANEL_LOOPBACK_HOST;
const CHROMIUM = '/usr/bin/chromium';
const FAIL_SAFE_MS = 30_000;

const OPEN_BODY = JSON.stringify({
  origin: 'https://files.example',
  objectId: '123e4567-e89b-12d3-a456-426614174000',
  filename: 'report.docx',
  token: 'browser-ticket',
  mode: 'edit',
});

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvanel-browser-'));
const children = [];

// Starts a child process and hands out its output line by line.
function launch(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  children.push(child);
  const lines = { stdout: [], stderr: [] };
  const waiters = [];
  for (const stream of ['stdout', 'stderr']) {
    readline.createInterface({ input: child[stream] }).on('line', (line) => {
      lines[stream].push(line);
      for (const waiter of [...waiters]) waiter();
    });
  }
  // Resolves with the first line (from `stream`, at or after index `from`)
  // that matches; rejects after the fail-safe time.
  const waitFor = (stream, match, from = 0) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no line matching ${match} on ${stream}`)), FAIL_SAFE_MS);
      const check = () => {
        const found = lines[stream].slice(from).find((line) => match.test(line));
        if (found !== undefined) {
          clearTimeout(timer);
          waiters.splice(waiters.indexOf(check), 1);
          resolve(found);
        }
      };
      waiters.push(check);
      check();
    });
  return { child, lines, waitFor };
}

async function devserver(name) {
  const server = launch(process.execPath, [DEVSERVER, '--port', '0', '--data', path.join(work, name),
    '--pages', path.join(HERE, 'pages'), '--quiet']);
  const line = await server.waitFor('stdout', /listening on /);
  return line.split(/\s+/).pop();
}

let host;
let hostPort;
let trustedOrigin;
let untrustedOrigin;
const secret = crypto.randomBytes(32).toString('base64url');
const record = {};

before(async () => {
  assert.ok(HOST, 'KORVANEL_LOOPBACK_HOST names the host binary');
  trustedOrigin = await devserver('trusted');
  untrustedOrigin = await devserver('untrusted');

  // The agent trusts and is paired with the first devserver's origin only.
  const root = path.join(work, 'trust');
  fs.mkdirSync(root, { mode: 0o700 });
  fs.writeFileSync(path.join(root, 'origins-user.json'),
    JSON.stringify({ promptUnknownOrigins: true, origins: [trustedOrigin] }));
  fs.writeFileSync(path.join(root, 'origins-pair.json'),
    JSON.stringify({ secrets: { [trustedOrigin]: [secret] } }));

  host = launch(HOST, ['--port', '0', '--root', root, '--log-requests'],
    { env: { ...process.env, XDG_STATE_HOME: path.join(work, 'cache') } });
  hostPort = Number((await host.waitFor('stdout', /^listening \d+$/)).split(' ')[1]);
});

after(() => {
  for (const child of children) child.kill('SIGTERM');
  fs.writeFileSync('loopback-requests.json', JSON.stringify(record, null, 2));
  fs.rmSync(work, { recursive: true, force: true });
});

// Runs the page from `origin` in a fresh Chromium profile and returns what it
// read, with the requests the host received meanwhile.
async function runPage(origin, { extraArgs = [], grant = false } = {}) {
  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: FAIL_SAFE_MS,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
  });
  try {
    if (grant) {
      await context.grantPermissions(['local-network-access'], { origin });
    }
    const page = await context.newPage();
    page.setDefaultTimeout(FAIL_SAFE_MS);
    const seenFrom = host.lines.stderr.length;
    await page.goto(`${origin}/__pages/loopback.html`);
    const result = await page.evaluate(([port, key, body]) => window.callAgent(port, key, body),
      [hostPort, secret, OPEN_BODY]);
    const requests = host.lines.stderr.slice(seenFrom).filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
    return { result, requests };
  } finally {
    await context.close();
  }
}

function opensPrinted() {
  return host.lines.stdout.filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));
}

test('a trusted page reads both answers and its open reaches the agent', async () => {
  const { result, requests } = await runPage(trustedOrigin);
  record.trusted = { result, requests };
  assert.equal(result.status.code, 200, JSON.stringify(result));
  assert.equal(result.status.body.name, 'Korvanel-Desk');
  assert.deepEqual(result.status.body.macs, [result.status.expectedMac]);
  assert.deepEqual(result.open, { code: 200, body: '{"ok":true}' });
  const opens = opensPrinted();
  assert.equal(opens.length, 1);
  assert.deepEqual(opens[0], {
    origin: 'https://files.example', objectId: '123e4567-e89b-12d3-a456-426614174000',
    filename: 'report.docx', token: 'browser-ticket', mode: 'edit', askingOrigin: trustedOrigin,
  });
  // The open needed a preflight, which the agent granted.
  assert.ok(requests.some((r) => r.method === 'OPTIONS' && r.target === '/open'));
  assert.ok(requests.some((r) => r.method === 'POST' && r.target === '/open'));
});

test('an untrusted page reads neither the status nor the open answer', async () => {
  const before = opensPrinted().length;
  const { result, requests } = await runPage(untrustedOrigin);
  record.untrusted = { result, requests };
  // It may read the refusal, and nothing else.
  assert.deepEqual(result.status.body, { ok: false }, JSON.stringify(result));
  assert.equal(result.status.code, 403);
  assert.ok(result.open.error, JSON.stringify(result.open));
  // Chromium stopped at the refused preflight: the POST was never sent.
  assert.ok(requests.some((r) => r.method === 'OPTIONS' && r.target === '/open'));
  assert.ok(!requests.some((r) => r.method === 'POST'));
  assert.equal(opensPrinted().length, before);
});

test('as a public site the page needs the local-network permission, then opens', async () => {
  const port = new URL(trustedOrigin).port;
  const publicArgs = [`--ip-address-space-overrides=127.0.0.1:${port}=public`];

  // Without the permission Chromium refuses both calls itself: nothing
  // reaches the agent.
  const refused = await runPage(trustedOrigin, { extraArgs: publicArgs });
  record.publicWithoutPermission = refused;
  assert.ok(refused.result.status.error, JSON.stringify(refused.result));
  assert.ok(refused.result.open.error, JSON.stringify(refused.result));
  assert.deepEqual(refused.requests, []);

  const before = opensPrinted().length;
  const granted = await runPage(trustedOrigin, { extraArgs: publicArgs, grant: true });
  record.publicWithPermission = granted;
  assert.equal(granted.result.status.code, 200, JSON.stringify(granted.result));
  assert.deepEqual(granted.result.status.body.macs, [granted.result.status.expectedMac]);
  assert.deepEqual(granted.result.open, { code: 200, body: '{"ok":true}' });
  assert.equal(opensPrinted().length, before + 1);

  for (const [name, run] of [['without permission', refused], ['with permission', granted]]) {
    console.log(`public site ${name}: ${JSON.stringify(run.result)}`);
    for (const r of run.requests) console.log(`  ${r.method} ${r.target} ${JSON.stringify(r.fields)}`);
  }
});
