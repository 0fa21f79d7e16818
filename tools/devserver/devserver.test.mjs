// Tests of the development server over real HTTP. Run: node --test tools/devserver/
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { createDevServer } from './lib/devserver.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ID = '6f1c2b7e-3d4a-4c5b-8e9f-0a1b2c3d4e5f';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let child;
let base;
let tmp;

function startServer(args) {
  const proc = spawn(process.execPath, [path.join(HERE, 'server.mjs'), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    const failSafe = setTimeout(() => reject(new Error('server did not start')), 10000);
    let buffered = '';
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (chunk) => {
      buffered += chunk;
      const line = buffered.split('\n')[0];
      if (buffered.includes('\n') && !proc.url) {
        clearTimeout(failSafe);
        assert.match(line, /^devserver listening on http:\/\/127\.0\.0\.1:\d+$/);
        proc.url = line.split(/\s+/).pop();
        resolve(proc);
      }
    });
    proc.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
}

async function control(method, route, body) {
  const res = await fetch(`${base}/__control/${route}`, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  return { status: res.status, json: text ? JSON.parse(text) : null };
}

async function ticketFor(owner, extra = {}) {
  return (await control('POST', 'tickets', { owner, ...extra })).json.ticket;
}

// One local-edit request as the agent sends it.
async function api(method, suffix, { ticket, lock, body } = {}) {
  const headers = { 'User-Agent': 'Korvanel-Desk/1.0' };
  if (ticket) headers.Authorization = `Bearer ${ticket}`;
  if (lock) headers['X-Korvanel-Lock'] = lock;
  const res = await fetch(`${base}/local-edit/files/${ID}${suffix}`, { method, headers, body });
  const bytes = Buffer.from(await res.arrayBuffer());
  const text = bytes.toString('utf8');
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: res.status, headers: res.headers, bytes, json };
}

// Streams `size` bytes from a file on disk with "Expect: 100-continue", as a
// file-upload client does; `abortAfter` cuts the body off after that many bytes.
function streamPut(ticket, lock, filePath, abortAfter = null) {
  return new Promise((resolve, reject) => {
    const { size } = fs.statSync(filePath);
    const req = http.request(`${base}/local-edit/files/${ID}`, {
      method: 'PUT',
      headers: {
        Authorization: `Bearer ${ticket}`,
        'X-Korvanel-Lock': lock,
        'Content-Type': 'application/octet-stream',
        'Content-Length': size,
        Expect: '100-continue',
      },
    });
    req.on('response', (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, etag: res.headers.etag }));
    });
    req.on('error', (err) => (abortAfter === null ? reject(err) : resolve({ aborted: true })));
    req.on('continue', () => {
      if (abortAfter === null) {
        fs.createReadStream(filePath).pipe(req);
        return;
      }
      req.write(fs.readFileSync(filePath).subarray(0, abortAfter), () => setTimeout(() => req.destroy(), 50));
    });
  });
}

function rawRequest(route, timeoutMs) {
  return new Promise((settle) => {
    let timer = null;
    const resolve = (value) => {
      clearTimeout(timer);
      settle(value);
    };
    const req = http.get(`${base}${route}`, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      res.on('error', () => resolve({ status: res.statusCode, truncated: Buffer.concat(chunks) }));
      res.on('aborted', () => resolve({ status: res.statusCode, truncated: Buffer.concat(chunks) }));
    });
    req.on('error', (err) => resolve({ error: err.code }));
    timer = setTimeout(() => {
      req.destroy();
      resolve({ timedOut: true });
    }, timeoutMs);
  });
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'devserver-'));
  fs.mkdirSync(path.join(tmp, 'pages'));
  fs.writeFileSync(path.join(tmp, 'pages', 'open.html'), '<p>open</p>');
  fs.writeFileSync(path.join(tmp, 'secret.txt'), 'outside');
  child = await startServer(['--port', '0', '--data', path.join(tmp, 'data'), '--pages', path.join(tmp, 'pages')]);
  child.stdout.resume();
  base = child.url;
});

after(() => {
  child?.kill('SIGKILL');
  fs.rmSync(tmp, { recursive: true, force: true });
});

beforeEach(async () => {
  assert.equal((await control('POST', 'reset')).status, 200);
  const created = await control('POST', 'files', {
    object_id: ID,
    name: 'report.txt',
    content: 'first',
    content_type: 'text/plain',
  });
  assert.equal(created.status, 201);
});

describe('tickets and download', () => {
  test('missing, unknown, expired and timed-out tickets get 401', async () => {
    const expired = await ticketFor('alice');
    await control('POST', 'tickets/expire', { ticket: expired });
    const shortLived = await ticketFor('alice', { ttl_seconds: 0.05 });
    await sleep(100);
    for (const ticket of [undefined, 'nope', expired, shortLived]) {
      assert.equal((await api('GET', '', { ticket })).status, 401, `ticket ${ticket}`);
    }
  });

  test('GET answers the body, a quoted ETag and the stored content type; unknown files 404', async () => {
    const ticket = await ticketFor('alice');
    const got = await api('GET', '', { ticket });
    assert.equal(got.status, 200);
    assert.equal(got.bytes.toString(), 'first');
    assert.equal(got.headers.get('content-type'), 'text/plain');
    assert.match(got.headers.get('etag'), /^"[^"]+"$/);
    const res = await fetch(`${base}/local-edit/files/00000000-0000-4000-8000-000000000000`, {
      headers: { Authorization: `Bearer ${ticket}` },
    });
    assert.equal(res.status, 404);
    const upper = await fetch(`${base}/local-edit/files/${ID.toUpperCase()}`, {
      headers: { Authorization: `Bearer ${ticket}` },
    });
    assert.equal(upper.status, 404);
  });
});

describe('locks', () => {
  test('lock, foreign lock, relock, refresh and unlock', async () => {
    const alice = await ticketFor('alice');
    const bob = await ticketFor('bob');
    const first = await api('POST', '/lock', { ticket: alice });
    assert.equal(first.status, 200);
    assert.deepEqual(Object.keys(first.json).sort(), ['lock', 'owner', 'timeout_seconds']);
    assert.equal(first.json.owner, 'alice');
    assert.equal(first.json.timeout_seconds, 600);
    const lockId = first.json.lock;

    assert.deepEqual((await api('POST', '/lock', { ticket: bob })).json, { owner: 'alice', lock: lockId });
    assert.equal((await api('POST', '/lock', { ticket: bob })).status, 423);
    assert.equal((await api('POST', '/lock', { ticket: alice })).json.lock, lockId);

    assert.equal((await api('POST', '/lock/refresh', { ticket: alice, lock: lockId })).json.lock, lockId);
    assert.equal((await api('POST', '/lock/refresh', { ticket: alice, lock: 'stale' })).status, 409);
    assert.equal((await api('POST', '/lock/refresh', { ticket: bob, lock: 'x' })).status, 423);

    assert.equal((await api('POST', '/unlock', { ticket: alice, lock: 'stale' })).status, 409);
    assert.equal((await api('POST', '/unlock', { ticket: alice, lock: lockId })).status, 204);
    assert.equal((await api('POST', '/unlock', { ticket: alice, lock: lockId })).status, 409);
    assert.equal((await api('POST', '/lock', { ticket: bob })).status, 200);
  });

  test('an expired lock is gone: refresh and upload get 409 and another owner may lock', async () => {
    await control('POST', 'lock-timeout', { seconds: 0.2 });
    const alice = await ticketFor('alice');
    const lock = (await api('POST', '/lock', { ticket: alice })).json;
    assert.equal(lock.timeout_seconds, 0.2);
    await sleep(400);
    assert.equal((await api('POST', '/lock/refresh', { ticket: alice, lock: lock.lock })).status, 409);
    assert.equal((await api('PUT', '', { ticket: alice, lock: lock.lock, body: 'x' })).status, 409);
    assert.equal((await control('GET', `files/${ID}`)).json.lock, null);

    const held = await control('POST', `files/${ID}/lock`, { owner: 'bob' });
    assert.equal((await api('POST', '/lock', { ticket: alice })).status, 423);
    assert.deepEqual((await control('POST', `files/${ID}/expire-lock`)).json, { expired: true });
    const relocked = await api('POST', '/lock', { ticket: alice });
    assert.equal(relocked.status, 200);
    assert.notEqual(relocked.json.lock, held.json.lock);
  });
});

describe('uploads', () => {
  test('PUT without the current lock gets 409, under a foreign lock 423', async () => {
    const alice = await ticketFor('alice');
    assert.equal((await api('PUT', '', { ticket: alice, body: 'x' })).status, 409);
    const lockId = (await api('POST', '/lock', { ticket: alice })).json.lock;
    assert.equal((await api('PUT', '', { ticket: alice, body: 'x' })).status, 409);
    assert.equal((await api('PUT', '', { ticket: alice, lock: `${lockId}x`, body: 'x' })).status, 409);
    await control('POST', `files/${ID}/lock`, { owner: 'carol', force: true });
    const refused = await api('PUT', '', { ticket: alice, lock: lockId, body: 'x' });
    assert.equal(refused.status, 423);
    assert.equal(refused.json.owner, 'carol');
    assert.equal((await control('GET', `files/${ID}`)).json.content, 'first');
  });

  test('a streamed 2 MB upload is stored with a new ETag; a server-side change then gives 412', async () => {
    const alice = await ticketFor('alice');
    const lockId = (await api('POST', '/lock', { ticket: alice })).json.lock;
    const before = (await api('GET', '', { ticket: alice })).headers.get('etag');
    const upload = path.join(tmp, 'upload.bin');
    const bytes = crypto.randomBytes(2 * 1024 * 1024 + 17);
    fs.writeFileSync(upload, bytes);

    const put = await streamPut(alice, lockId, upload);
    assert.equal(put.status, 200);
    assert.match(put.etag, /^"[^"]+"$/);
    assert.notEqual(put.etag, before);
    const got = await api('GET', '', { ticket: alice });
    assert.equal(got.headers.get('etag'), put.etag);
    assert.ok(got.bytes.equals(bytes));
    assert.equal(got.headers.get('content-type'), 'text/plain');

    const changed = await control('PUT', `files/${ID}`, { content_base64: Buffer.from('theirs').toString('base64') });
    assert.notEqual(changed.json.etag, put.etag);
    assert.equal((await streamPut(alice, lockId, upload)).status, 412);
    assert.equal((await api('POST', '/lock', { ticket: alice })).json.lock, lockId);
    assert.equal((await api('PUT', '', { ticket: alice, lock: lockId, body: 'x' })).status, 412);
    const info = (await control('GET', `files/${ID}`)).json;
    assert.equal(info.content, 'theirs');
    assert.equal(info.lock.changed_since_lock, true);
  });

  // Large Base64 members are decoded with Buffer and checked without
  // backtracking: a pattern over one group per four characters overflowed
  // the stack from about 3 MiB.
  test('Base64 of several megabytes is taken whole; malformed Base64 gets 400', async () => {
    const alice = await ticketFor('alice');
    const bytes = crypto.randomBytes(6 * 1024 * 1024 + 1);
    const changed = await control('PUT', `files/${ID}`, { content_base64: bytes.toString('base64') });
    assert.equal(changed.status, 200);
    assert.equal(changed.json.size, bytes.length);
    assert.ok((await api('GET', '', { ticket: alice })).bytes.equals(bytes));

    const route = `/local-edit/files/${ID}`;
    const fault = { path: route, method: 'get', kind: 'status', status: 500 };
    assert.equal((await control('POST', 'faults', { ...fault, body_base64: bytes.toString('base64') })).status, 201);
    assert.ok((await api('GET', '', { ticket: alice })).bytes.equals(bytes));

    for (const bad of ['QQ', 'QQ=', 'Q===', '====', 'QQ=A', 'QQ-_', 'QUJD\nREVG', `${'QUJD'.repeat(1 << 20)}Q`]) {
      const refused = await control('PUT', `files/${ID}`, { content_base64: bad });
      assert.equal(refused.status, 400, JSON.stringify(bad.slice(0, 16)));
      assert.equal((await control('POST', 'faults', { ...fault, body_base64: bad })).status, 400);
    }
    assert.equal((await control('GET', `files/${ID}`)).json.size, bytes.length);
  });

  test('an upload cut off in the middle of its body leaves the file as it was', async () => {
    const alice = await ticketFor('alice');
    const lockId = (await api('POST', '/lock', { ticket: alice })).json.lock;
    const upload = path.join(tmp, 'cut.bin');
    fs.writeFileSync(upload, crypto.randomBytes(1024 * 1024));
    assert.deepEqual(await streamPut(alice, lockId, upload, 300 * 1024), { aborted: true });
    await sleep(100);
    const info = (await control('GET', `files/${ID}`)).json;
    assert.equal(info.content, 'first');
    assert.equal(info.revision, 1);
    assert.deepEqual(fs.readdirSync(path.join(tmp, 'data', 'tmp')), []);
  });
});

describe('fault injection', () => {
  const route = `/local-edit/files/${ID}`;

  test('status faults answer the given bytes and headers for N requests of the given method', async () => {
    const alice = await ticketFor('alice');
    const body = Buffer.from([0xff, 0xfe, 0x41]);
    await control('POST', 'faults', {
      path: route,
      method: 'get',
      kind: 'status',
      status: 503,
      body_base64: body.toString('base64'),
      headers: { 'Retry-After': '7' },
      count: 2,
    });
    assert.equal((await api('HEAD', '', { ticket: alice })).status, 200);
    for (let i = 0; i < 2; i += 1) {
      const got = await api('GET', '', { ticket: alice });
      assert.equal(got.status, 503);
      assert.ok(got.bytes.equals(body));
      assert.equal(got.headers.get('retry-after'), '7');
    }
    assert.equal((await api('GET', '', { ticket: alice })).status, 200);
    assert.deepEqual((await control('GET', 'faults')).json.faults, []);
  });

  test('hang, delay, drop and close', async () => {
    await control('POST', 'faults', { path: '/local-edit/origin', kind: 'hang' });
    assert.deepEqual(await rawRequest('/local-edit/origin', 300), { timedOut: true });

    await control('POST', 'faults', { path: '/local-edit/origin', kind: 'delay', delay_ms: 200 });
    const started = Date.now();
    assert.equal((await rawRequest('/local-edit/origin', 5000)).status, 200);
    assert.ok(Date.now() - started >= 190);

    await control('POST', 'faults', { path: '/local-edit/origin', kind: 'drop', body: 'partial', content_length: 100 });
    const dropped = await rawRequest('/local-edit/origin', 5000);
    assert.equal(dropped.status, 200);
    assert.equal(dropped.truncated.toString(), 'partial');

    await control('POST', 'faults', { path: '/local-edit/origin', kind: 'close' });
    assert.ok((await rawRequest('/local-edit/origin', 5000)).error);

    const kinds = (await control('GET', 'log')).json.entries.map((e) => [e.fault, e.status]);
    assert.deepEqual(kinds, [
      ['hang', null],
      ['delay', 200],
      ['drop', 200],
      ['close', null],
    ]);
  });
});

describe('waiting for requests', () => {
  const route = '/local-edit/origin';

  test('held requests wait for release; a log wait answers once they have arrived', async () => {
    await control('POST', 'faults', { path: route, kind: 'hold', count: 2 });
    const arrived = control('GET', `log/wait?method=get&path=${route}&count=2`);
    const answers = [rawRequest(route, 10000), rawRequest(route, 10000)];
    const waited = (await arrived).json.entries;
    assert.deepEqual(waited.map((e) => [e.path, e.fault, e.status]), [
      [route, 'hold', null],
      [route, 'hold', null],
    ]);
    assert.deepEqual((await control('POST', 'faults/release')).json, { released: 2 });
    assert.deepEqual((await Promise.all(answers)).map((a) => a.status), [200, 200]);
  });

  test('a wait times out with 408 and only counts matching entries after since', async () => {
    await rawRequest(route, 5000);
    const seq = (await control('GET', 'log')).json.entries[0].seq;
    assert.equal((await control('GET', `log/wait?path=${route}&since=${seq}&timeout_ms=50`)).status, 408);
    assert.equal((await control('GET', `log/wait?method=POST&path=${route}&timeout_ms=50`)).status, 408);
    assert.equal((await control('GET', `log/wait?path=${route}&count=0`)).status, 400);
  });

  test('a reset closes the connections of held requests', async () => {
    await control('POST', 'faults', { path: route, kind: 'hold' });
    const answer = rawRequest(route, 10000);
    await control('GET', `log/wait?path=${route}`);
    await control('POST', 'reset');
    assert.ok((await answer).error);
  });
});

describe('signed origin document', () => {
  const publicKey = crypto.createPublicKey({
    key: {
      kty: 'OKP',
      crv: 'Ed25519',
      x: Buffer.from(fs.readFileSync(path.join(HERE, 'dev-ed25519-public.b64'), 'utf8'), 'base64').toString('base64url'),
    },
    format: 'jwk',
  });

  function verifies(doc, signedBase) {
    const message = Buffer.from(`v1\n${signedBase}\n${doc.issued_at}`, 'utf8');
    return crypto.verify(null, message, publicKey, Buffer.from(doc.sig, 'base64'));
  }

  async function originDoc() {
    const res = await fetch(`${base}/local-edit/origin`);
    assert.equal(res.status, 200);
    return res.json();
  }

  test('the default document names the server, is fresh and verifies with the committed public key', async () => {
    const doc = await originDoc();
    assert.equal(doc.public_base_url, base);
    assert.match(doc.sig, /^[A-Za-z0-9+/]{86}==$/);
    assert.ok(Math.abs(Date.parse(doc.issued_at) - Date.now()) < 5000);
    assert.match(doc.issued_at, /Z$/);
    assert.ok(verifies(doc, base));
    const committedKey = fs.readFileSync(path.join(HERE, 'dev-ed25519-public.b64'), 'utf8');
    assert.equal((await control('GET', 'origin')).json.public_key_base64, committedKey);
  });

  test('overrides shape the next documents and then lapse', async () => {
    await control('POST', 'origin', {
      public_base_url: ' http://example.test:8443/app/ ',
      issued_at_offset_seconds: -31,
      count: 1,
    });
    const shifted = await originDoc();
    assert.equal(shifted.public_base_url, ' http://example.test:8443/app/ ');
    assert.ok(verifies(shifted, 'http://example.test:8443/app'));
    assert.ok(Math.abs(Date.parse(shifted.issued_at) - (Date.now() - 31000)) < 5000);
    assert.equal((await originDoc()).public_base_url, base);

    await control('POST', 'origin', { issued_at: '2024-01-02T03:04:05+01:00', bad_signature: true });
    for (let i = 0; i < 2; i += 1) {
      const doc = await originDoc();
      assert.equal(doc.issued_at, '2024-01-02T03:04:05+01:00');
      assert.equal(verifies(doc, base), false);
    }
    await control('DELETE', 'origin');
    assert.ok(verifies(await originDoc(), base));
  });
});

describe('log, pages and lifecycle', () => {
  test('the log keeps what the agent sent and leaves out the control API', async () => {
    await control('DELETE', 'log');
    const alice = await ticketFor('alice');
    const lockId = (await api('POST', '/lock', { ticket: alice })).json.lock;
    await api('PUT', '', { ticket: alice, lock: lockId, body: 'second' });
    const entries = (await control('GET', 'log')).json.entries;
    assert.deepEqual(entries.map((e) => [e.method, e.status]), [['POST', 200], ['PUT', 200]]);
    assert.equal(entries[1].path, `/local-edit/files/${ID}`);
    assert.equal(entries[1].headers.authorization, `Bearer ${alice}`);
    assert.equal(entries[1].headers['x-korvanel-lock'], lockId);
    assert.equal(entries[1].headers['user-agent'], 'Korvanel-Desk/1.0');
    assert.equal(entries[1].body_bytes, 6);
    const since = (await control('GET', `log?since=${entries[0].seq}`)).json.entries;
    assert.deepEqual(since.map((e) => e.seq), [entries[1].seq]);
  });

  test('pages are served from the pages directory and nowhere else', async () => {
    const page = await fetch(`${base}/__pages/open.html`);
    assert.equal(page.status, 200);
    assert.equal(page.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(await page.text(), '<p>open</p>');
    assert.equal((await rawRequest('/__pages/%2e%2e/secret.txt', 5000)).status, 404);
    assert.equal((await rawRequest('/__pages/..%2fsecret.txt', 5000)).status, 404);
  });

  test('servers built in one process keep their own state', async () => {
    const one = createDevServer({ dataDir: path.join(tmp, 'one') });
    const two = createDevServer({ dataDir: path.join(tmp, 'two') });
    const [oneUrl, twoUrl] = await Promise.all([one.listen(), two.listen()]);
    try {
      await fetch(`${oneUrl}/__control/files`, { method: 'POST', body: JSON.stringify({ object_id: 'only-here' }) });
      const list = async (url) => (await (await fetch(`${url}/__control/files`)).json()).files.map((f) => f.object_id);
      assert.deepEqual(await list(oneUrl), ['only-here']);
      assert.deepEqual(await list(twoUrl), []);
    } finally {
      await Promise.all([one.close(), two.close()]);
    }
  });

  test('SIGTERM stops a second server cleanly', async () => {
    const other = await startServer(['--port', '0', '--data', path.join(tmp, 'other'), '--quiet']);
    const exited = new Promise((resolve) => other.on('exit', (code, signal) => resolve({ code, signal })));
    other.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null });
  });
});
