#!/usr/bin/env node
// Development web-application server for the desktop agent's tests.
//
// It serves the local-edit file API, the signed origin document, static test
// pages and a control API under /__control/ through which tests prepare files,
// tickets and locks, change files behind the agent's back, inject faults and
// read the request log. Only Node's built-in modules are used.
//
// File contents live under <data>/files (one file per object, replaced by
// rename); everything else (tickets, locks, revisions) is kept in memory and
// starts empty at every launch.

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const DEFAULT_KEY = path.join(HERE, 'dev-ed25519-key.pem');
const DEFAULT_LOCK_TIMEOUT_SECONDS = 600;
const MAX_CONTROL_BODY = 256 * 1024 * 1024;
const MAX_INLINE_CONTENT = 16 * 1024 * 1024;
const MAX_LOG_ENTRIES = 20000;
const FAULT_KINDS = new Set(['status', 'hang', 'delay', 'drop', 'close']);

const USAGE =
  'usage: node server.mjs --port P --data DIR [--host H] [--public-url URL]\n' +
  '       [--tls-cert CERT --tls-key KEY] [--pages DIR] [--signing-key PEM] [--quiet]\n';

function fail(message) {
  process.stderr.write(`devserver: ${message}\n${USAGE}`);
  process.exit(2);
}

function readOptions() {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        port: { type: 'string' },
        data: { type: 'string' },
        host: { type: 'string', default: '127.0.0.1' },
        'public-url': { type: 'string' },
        'tls-cert': { type: 'string' },
        'tls-key': { type: 'string' },
        pages: { type: 'string' },
        'signing-key': { type: 'string', default: DEFAULT_KEY },
        quiet: { type: 'boolean', default: false },
      },
      strict: true,
    }));
  } catch (err) {
    fail(err.message);
  }
  const port = Number(values.port);
  if (values.port === undefined || !Number.isInteger(port) || port < 0 || port > 65535) {
    fail('--port must be an integer from 0 to 65535');
  }
  if (!values.data) fail('--data is required');
  if (Boolean(values['tls-cert']) !== Boolean(values['tls-key'])) {
    fail('--tls-cert and --tls-key go together');
  }
  return { ...values, port };
}

const opts = readOptions();
const signingKey = crypto.createPrivateKey(fs.readFileSync(opts['signing-key']));
const publicKeyBase64 = Buffer.from(
  crypto.createPublicKey(signingKey).export({ format: 'jwk' }).x,
  'base64url',
).toString('base64');
const dataDir = path.resolve(opts.data);
const filesDir = path.join(dataDir, 'files');
const tmpDir = path.join(dataDir, 'tmp');
const pagesDir = opts.pages ? path.resolve(opts.pages) : null;
let serverOrigin = '';
let state;

function freshState() {
  return {
    files: new Map(),
    tickets: new Map(),
    faults: [],
    nextFaultId: 1,
    log: [],
    nextSeq: 1,
    defaultLockTimeoutSeconds: DEFAULT_LOCK_TIMEOUT_SECONDS,
    origin: null,
    hung: new Set(),
  };
}

function resetAll() {
  if (state) for (const socket of state.hung) socket.destroy();
  state = freshState();
  fs.rmSync(filesDir, { recursive: true, force: true });
  fs.rmSync(tmpDir, { recursive: true, force: true });
  fs.mkdirSync(filesDir, { recursive: true });
  fs.mkdirSync(tmpDir, { recursive: true });
}

// ---------------------------------------------------------------------------
// Small helpers

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function now() {
  return Date.now();
}

function newEtag(revision) {
  return `"${revision}-${crypto.randomBytes(6).toString('hex')}"`;
}

function contentPath(objectId) {
  return path.join(filesDir, crypto.createHash('sha256').update(objectId).digest('hex'));
}

function tmpPath() {
  return path.join(tmpDir, crypto.randomUUID());
}

// A request that announced "Expect: 100-continue" and was not told to go on
// has not sent its body, so the connection cannot be reused after the answer.
function continueIfNeeded(req, res) {
  if (req.expectsContinue && !req.continued) {
    req.continued = true;
    res.writeContinue();
  }
}

function closeIfBodyPending(req, res) {
  if (req.expectsContinue && !req.continued && !res.headersSent) {
    res.setHeader('Connection', 'close');
  }
}

function sendJson(req, res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  closeIfBodyPending(req, res);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': body.length,
    'Cache-Control': 'no-store',
    ...headers,
  });
  res.end(req.method === 'HEAD' ? undefined : body);
}

function sendEmpty(req, res, status, headers = {}) {
  closeIfBodyPending(req, res);
  res.writeHead(status, status === 204 ? headers : { 'Content-Length': 0, ...headers });
  res.end();
}

function methodNotAllowed(req, res, allowed) {
  sendJson(req, res, 405, { error: 'method not allowed' }, { Allow: allowed.join(', ') });
}

async function readBody(req, limit) {
  continueIfNeeded(req, req.res);
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) throw new HttpError(413, 'request body too large');
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

async function readJson(req) {
  const body = await readBody(req, MAX_CONTROL_BODY);
  if (body.length === 0) return {};
  let value;
  try {
    value = JSON.parse(body.toString('utf8'));
  } catch {
    throw new HttpError(400, 'body is not valid JSON');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new HttpError(400, 'body must be a JSON object');
  }
  return value;
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function decodeBase64(text, member) {
  if (typeof text !== 'string' || !BASE64.test(text)) {
    throw new HttpError(400, `${member} must be standard Base64 with padding`);
  }
  return Buffer.from(text, 'base64');
}

// Bytes given either as "<prefix>_base64" or as UTF-8 text in "<prefix>".
function bytesFrom(body, prefix) {
  if (body[`${prefix}_base64`] !== undefined) {
    return decodeBase64(body[`${prefix}_base64`], `${prefix}_base64`);
  }
  if (body[prefix] === undefined) return null;
  if (typeof body[prefix] !== 'string') throw new HttpError(400, `${prefix} must be a string`);
  return Buffer.from(body[prefix], 'utf8');
}

function optionalString(body, member) {
  const value = body[member];
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'string') throw new HttpError(400, `${member} must be a string`);
  return value;
}

function positiveNumber(value, member) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) {
    throw new HttpError(400, `${member} must be a positive number`);
  }
  return value;
}

function requiredString(body, member) {
  const value = body[member];
  if (typeof value !== 'string' || value.length === 0) {
    throw new HttpError(400, `${member} must be a non-empty string`);
  }
  return value;
}

function decodeUtf8(buffer) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(buffer);
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------
// Tickets and locks

function ticketOwner(req) {
  const header = req.headers.authorization;
  if (typeof header !== 'string') return null;
  const match = /^Bearer (.+)$/is.exec(header);
  if (!match) return null;
  const ticket = state.tickets.get(match[1]);
  if (!ticket || ticket.revoked) return null;
  if (ticket.expiresAt !== null && ticket.expiresAt <= now()) return null;
  return ticket.owner;
}

// An expired lock is forgotten the first time anybody looks at it.
function liveLock(file) {
  if (file.lock && file.lock.expiresAt <= now()) file.lock = null;
  return file.lock;
}

function lockTimeoutFor(file) {
  return file.lockTimeoutSeconds ?? state.defaultLockTimeoutSeconds;
}

function lockDocument(lock) {
  return { lock: lock.id, owner: lock.owner, timeout_seconds: lock.timeoutSeconds };
}

function holderDocument(lock) {
  return { owner: lock.owner, lock: lock.id };
}

function extendLock(lock, timeoutSeconds) {
  lock.timeoutSeconds = timeoutSeconds;
  lock.expiresAt = now() + timeoutSeconds * 1000;
}

// The same holder asking again gets its own lock back with a new expiry; the
// lock keeps the revision it was first taken on, so a server-side change made
// meanwhile still makes the holder's next upload fail with 412.
function acquireLock(file, owner, timeoutSeconds, force = false) {
  const current = liveLock(file);
  if (current && current.owner === owner) {
    extendLock(current, timeoutSeconds);
    return { lock: current };
  }
  if (current && !force) return { heldBy: current };
  file.lock = { id: crypto.randomUUID(), owner, baseRevision: file.revision };
  extendLock(file.lock, timeoutSeconds);
  return { lock: file.lock };
}

// ---------------------------------------------------------------------------
// Files

function storeContent(file, bytes) {
  const tmp = tmpPath();
  fs.writeFileSync(tmp, bytes);
  fs.renameSync(tmp, file.path);
  file.size = bytes.length;
}

function createFile(body) {
  const objectId = requiredString(body, 'object_id');
  if (!/^[A-Za-z0-9._~-]+$/.test(objectId)) {
    throw new HttpError(400, 'object_id may hold only letters, digits and ._~-');
  }
  if (state.files.has(objectId)) throw new HttpError(409, 'file already exists');
  const file = {
    objectId,
    name: optionalString(body, 'name') ?? objectId,
    contentType: optionalString(body, 'content_type') ?? 'application/octet-stream',
    lockTimeoutSeconds: null,
    revision: 1,
    etag: newEtag(1),
    size: 0,
    path: contentPath(objectId),
    lock: null,
  };
  if (body.lock_timeout_seconds !== undefined && body.lock_timeout_seconds !== null) {
    file.lockTimeoutSeconds = positiveNumber(body.lock_timeout_seconds, 'lock_timeout_seconds');
  }
  storeContent(file, bytesFrom(body, 'content') ?? Buffer.alloc(0));
  state.files.set(objectId, file);
  return file;
}

function changeFile(file, body) {
  const bytes = bytesFrom(body, 'content');
  if (bytes === null) throw new HttpError(400, 'content or content_base64 is required');
  file.contentType = optionalString(body, 'content_type') ?? file.contentType;
  file.name = optionalString(body, 'name') ?? file.name;
  storeContent(file, bytes);
  file.revision += 1;
  file.etag = newEtag(file.revision);
}

function fileUrl(objectId) {
  return `${serverOrigin}/local-edit/files/${objectId}`;
}

async function sha256Of(filePath) {
  const hash = crypto.createHash('sha256');
  await pipeline(fs.createReadStream(filePath), hash);
  return hash.digest('hex');
}

async function fileInfo(file) {
  const lock = liveLock(file);
  const info = {
    object_id: file.objectId,
    name: file.name,
    url: fileUrl(file.objectId),
    content_type: file.contentType,
    etag: file.etag,
    revision: file.revision,
    size: file.size,
    sha256: await sha256Of(file.path),
    lock_timeout_seconds: lockTimeoutFor(file),
    lock: lock && {
      lock: lock.id,
      owner: lock.owner,
      timeout_seconds: lock.timeoutSeconds,
      expires_at: new Date(lock.expiresAt).toISOString(),
      changed_since_lock: lock.baseRevision !== file.revision,
    },
    content_base64: null,
    content: null,
  };
  if (file.size <= MAX_INLINE_CONTENT) {
    const bytes = fs.readFileSync(file.path);
    info.content_base64 = bytes.toString('base64');
    info.content = decodeUtf8(bytes);
  }
  return info;
}

// ---------------------------------------------------------------------------
// Local-edit API

function requireFile(objectId) {
  const file = state.files.get(objectId);
  if (!file) throw new HttpError(404, 'no such file');
  return file;
}

function serveFile(req, res, file) {
  // Opening the content in the same tick as reading the ETag keeps the two
  // consistent even if an upload replaces the file while it is being sent.
  const fd = fs.openSync(file.path, 'r');
  const size = fs.fstatSync(fd).size;
  res.writeHead(200, {
    'Content-Type': file.contentType,
    'Content-Length': size,
    ETag: file.etag,
    'Cache-Control': 'no-store',
  });
  if (req.method === 'HEAD') {
    fs.closeSync(fd);
    res.end();
    return;
  }
  pipeline(fs.createReadStream(null, { fd }), res).catch(() => {});
}

// Whether the caller may act under the lock it names: 409 when it holds no
// current lock, 423 when another client holds the file.
function checkHolder(req, res, file, owner) {
  const lock = liveLock(file);
  if (lock && lock.owner !== owner) {
    sendJson(req, res, 423, holderDocument(lock));
    return null;
  }
  if (!lock || req.headers['x-korvanel-lock'] !== lock.id) {
    sendJson(req, res, 409, { error: lock ? 'lock does not match the current lock' : 'no lock is held on this file' });
    return null;
  }
  return lock;
}

async function putFile(req, res, ctx, file, owner) {
  const lock = checkHolder(req, res, file, owner);
  if (!lock) return;
  if (lock.baseRevision !== file.revision) {
    sendJson(req, res, 412, { error: 'the file changed on the server since the lock was taken' });
    return;
  }
  continueIfNeeded(req, res);
  const tmp = tmpPath();
  const out = fs.createWriteStream(tmp, { flags: 'wx' });
  try {
    await pipeline(req, out);
  } catch (err) {
    // Nothing is stored when the body did not arrive whole. A client that went
    // away gets no answer; a failure on the server's side (for instance a
    // reset removing the data directory) is reported.
    fs.rmSync(tmp, { force: true });
    ctx.entry.body_bytes = out.bytesWritten;
    if (!req.socket.destroyed && !res.headersSent) sendJson(req, res, 500, { error: err.message });
    return;
  }
  const received = out.bytesWritten;
  ctx.entry.body_bytes = received;
  // Everything may have changed while the body was arriving; the checks and
  // the rename run in one synchronous step so no other commit interleaves.
  if (state.files.get(file.objectId) !== file) {
    fs.rmSync(tmp, { force: true });
    sendJson(req, res, 404, { error: 'no such file' });
    return;
  }
  if (file.lock !== lock) {
    fs.rmSync(tmp, { force: true });
    const current = liveLock(file);
    if (current && current.owner !== owner) sendJson(req, res, 423, holderDocument(current));
    else sendJson(req, res, 409, { error: 'the lock was released during the upload' });
    return;
  }
  if (lock.baseRevision !== file.revision) {
    fs.rmSync(tmp, { force: true });
    sendJson(req, res, 412, { error: 'the file changed on the server during the upload' });
    return;
  }
  fs.renameSync(tmp, file.path);
  file.size = received;
  file.revision += 1;
  file.etag = newEtag(file.revision);
  lock.baseRevision = file.revision;
  sendEmpty(req, res, 200, { ETag: file.etag });
}

function lockFile(req, res, file, owner) {
  const result = acquireLock(file, owner, lockTimeoutFor(file));
  if (result.heldBy) sendJson(req, res, 423, holderDocument(result.heldBy));
  else sendJson(req, res, 200, lockDocument(result.lock));
}

function refreshLock(req, res, file, owner) {
  const lock = checkHolder(req, res, file, owner);
  if (!lock) return;
  extendLock(lock, lockTimeoutFor(file));
  sendJson(req, res, 200, lockDocument(lock));
}

function unlockFile(req, res, file, owner) {
  const lock = liveLock(file);
  if (!lock || lock.owner !== owner || req.headers['x-korvanel-lock'] !== lock.id) {
    sendJson(req, res, 409, { error: 'that lock is not the current lock of this file' });
    return;
  }
  file.lock = null;
  sendEmpty(req, res, 204);
}

async function handleFiles(req, res, ctx, rest) {
  const [objectId, ...tail] = rest;
  const action = tail.join('/');
  const routes = {
    '': ['GET', 'HEAD', 'PUT'],
    lock: ['POST'],
    'lock/refresh': ['POST'],
    unlock: ['POST'],
  };
  if (!objectId || tail.includes('') || !(action in routes)) throw new HttpError(404, 'not found');
  const owner = ticketOwner(req);
  if (owner === null) {
    sendJson(req, res, 401, { error: 'ticket missing, unknown or expired' }, { 'WWW-Authenticate': 'Bearer' });
    return;
  }
  const file = requireFile(objectId);
  if (!routes[action].includes(req.method)) {
    methodNotAllowed(req, res, routes[action]);
    return;
  }
  if (action === '' && req.method === 'PUT') await putFile(req, res, ctx, file, owner);
  else if (action === '') serveFile(req, res, file);
  else if (action === 'lock') lockFile(req, res, file, owner);
  else if (action === 'lock/refresh') refreshLock(req, res, file, owner);
  else unlockFile(req, res, file, owner);
}

function canonicalMessage(publicBaseUrl, issuedAt) {
  const base = publicBaseUrl.trim().replace(/^\/+|\/+$/g, '');
  return Buffer.from(`v1\n${base}\n${issuedAt}`, 'utf8');
}

// The document is signed anew for every request; an override set through the
// control API shapes the next documents (all of them when no count was given).
function originDocument() {
  const o = state.origin ?? {};
  if (state.origin && state.origin.remaining !== null) {
    state.origin.remaining -= 1;
    if (state.origin.remaining <= 0) state.origin = null;
  }
  const publicBaseUrl = o.public_base_url ?? opts['public-url'] ?? serverOrigin;
  const issuedAt =
    o.issued_at ?? new Date(now() + (o.issued_at_offset_seconds ?? 0) * 1000).toISOString();
  const sig = crypto.sign(null, canonicalMessage(publicBaseUrl, issuedAt), signingKey);
  if (o.bad_signature) sig[0] ^= 0x01;
  return { public_base_url: publicBaseUrl, issued_at: issuedAt, sig: o.sig ?? sig.toString('base64') };
}

const PAGE_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.htm': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.txt': 'text/plain; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

function servePage(req, res, rest) {
  if (!['GET', 'HEAD'].includes(req.method)) {
    methodNotAllowed(req, res, ['GET', 'HEAD']);
    return;
  }
  let segments;
  try {
    segments = rest.map((s) => decodeURIComponent(s));
  } catch {
    throw new HttpError(400, 'bad page name');
  }
  if (!pagesDir || segments.length === 0 || segments.some((s) => !s || s === '.' || s === '..' || s.includes('/'))) {
    throw new HttpError(404, 'no such page');
  }
  const file = path.join(pagesDir, ...segments);
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch {
    throw new HttpError(404, 'no such page');
  }
  res.writeHead(200, {
    'Content-Type': PAGE_TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream',
    'Content-Length': bytes.length,
    'Cache-Control': 'no-store',
  });
  res.end(req.method === 'HEAD' ? undefined : bytes);
}

// ---------------------------------------------------------------------------
// Faults

function takeFault(method, pathname) {
  const fault = state.faults.find(
    (f) => f.remaining > 0 && f.path === pathname && (f.method === null || f.method === method),
  );
  if (!fault) return null;
  fault.remaining -= 1;
  fault.hits += 1;
  if (fault.remaining === 0) state.faults = state.faults.filter((f) => f !== fault);
  return fault;
}

function parseFault(body) {
  const kind = requiredString(body, 'kind');
  if (!FAULT_KINDS.has(kind)) throw new HttpError(400, `kind must be one of ${[...FAULT_KINDS].join(', ')}`);
  const faultPath = requiredString(body, 'path');
  if (!faultPath.startsWith('/')) throw new HttpError(400, 'path must start with /');
  const count = body.count ?? 1;
  if (!Number.isInteger(count) || count < 1) throw new HttpError(400, 'count must be a positive integer');
  const status = body.status ?? (kind === 'drop' ? 200 : 500);
  if (!Number.isInteger(status) || status < 200 || status > 599) {
    throw new HttpError(400, 'status must be an integer from 200 to 599');
  }
  const headers = body.headers ?? {};
  if (typeof headers !== 'object' || Array.isArray(headers) || Object.values(headers).some((v) => typeof v !== 'string')) {
    throw new HttpError(400, 'headers must be an object of strings');
  }
  const delayMs = body.delay_ms ?? 0;
  if (typeof delayMs !== 'number' || delayMs < 0) throw new HttpError(400, 'delay_ms must be a number >= 0');
  const bytes = bytesFrom(body, 'body') ?? Buffer.alloc(0);
  const contentLength = body.content_length ?? bytes.length + 1024;
  if (!Number.isInteger(contentLength) || contentLength < 0) {
    throw new HttpError(400, 'content_length must be an integer >= 0');
  }
  return {
    id: state.nextFaultId++,
    kind,
    path: faultPath,
    method: optionalString(body, 'method')?.toUpperCase() ?? null,
    remaining: count,
    hits: 0,
    status,
    headers,
    body: bytes,
    delayMs,
    contentLength,
  };
}

function faultSummary(f) {
  return {
    id: f.id,
    kind: f.kind,
    path: f.path,
    method: f.method,
    remaining: f.remaining,
    status: f.status,
    delay_ms: f.delayMs,
  };
}

// Returns true when the fault answered (or deliberately did not answer) the
// request; false when the request should go on to its normal handler.
async function applyFault(req, res, ctx, fault) {
  ctx.entry.fault = fault.kind;
  switch (fault.kind) {
    case 'status':
      closeIfBodyPending(req, res);
      res.writeHead(fault.status, { ...fault.headers, 'Content-Length': fault.body.length });
      res.end(req.method === 'HEAD' ? undefined : fault.body);
      return true;
    case 'hang':
      state.hung.add(req.socket);
      req.socket.on('close', () => state.hung.delete(req.socket));
      return true;
    case 'delay':
      await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
      return false;
    case 'drop':
      res.writeHead(fault.status, { ...fault.headers, 'Content-Length': fault.contentLength });
      res.flushHeaders();
      res.write(fault.body, () => {
        req.socket.end();
        setTimeout(() => req.socket.destroy(), 1000).unref();
      });
      return true;
    case 'close':
      req.socket.destroy();
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Request log

const LOGGED_HEADERS = [
  ['user-agent', 'ua'],
  ['authorization', 'auth'],
  ['x-korvanel-lock', 'lock'],
  ['content-type', 'ct'],
  ['accept', 'accept'],
  ['if-match', 'if-match'],
];

function startEntry(req, pathname, query) {
  const entry = {
    seq: state.nextSeq++,
    time: new Date().toISOString(),
    method: req.method,
    path: pathname,
    query,
    headers: { ...req.headers },
    status: null,
    fault: null,
    aborted: false,
    body_bytes: null,
  };
  state.log.push(entry);
  if (state.log.length > MAX_LOG_ENTRIES) state.log.shift();
  return entry;
}

// The console line hides the ticket itself; the in-memory log keeps the exact
// header so tests can check what the agent sent.
function consoleLine(entry) {
  const parts = [entry.time, entry.method, entry.path + (entry.query ? `?${entry.query}` : ''), String(entry.status ?? '-')];
  if (entry.fault) parts.push(`fault=${entry.fault}`);
  if (entry.aborted) parts.push('aborted');
  for (const [name, label] of LOGGED_HEADERS) {
    let value = entry.headers[name];
    if (value === undefined) continue;
    if (name === 'authorization') value = value.replace(/^(\S+)\s.*$/s, '$1 <hidden>');
    parts.push(`${label}=${JSON.stringify(value)}`);
  }
  if (entry.body_bytes !== null) parts.push(`body_bytes=${entry.body_bytes}`);
  return parts.join(' ');
}

function trackEntry(res, entry) {
  const writeHead = res.writeHead;
  res.writeHead = function patchedWriteHead(...args) {
    const result = writeHead.apply(this, args);
    entry.status = this.statusCode;
    return result;
  };
  let finished = false;
  res.on('finish', () => {
    finished = true;
  });
  res.on('close', () => {
    entry.aborted = !finished;
    if (!opts.quiet) process.stdout.write(`${consoleLine(entry)}\n`);
  });
}

// ---------------------------------------------------------------------------
// Control API

async function handleControl(req, res, segments) {
  const route = `${req.method} ${segments.join('/')}`;
  const [area, id, action] = segments;
  if (route === 'GET health') return sendJson(req, res, 200, { ok: true, origin: serverOrigin });
  if (route === 'POST reset') {
    resetAll();
    return sendJson(req, res, 200, { ok: true });
  }
  if (area === 'files') return controlFiles(req, res, id, action, segments.length);
  if (route === 'POST lock-timeout') return controlLockTimeout(req, res, await readJson(req));
  if (route === 'POST tickets') return controlIssueTicket(req, res, await readJson(req));
  if (route === 'POST tickets/expire') return controlExpireTicket(req, res, await readJson(req));
  if (area === 'origin' && segments.length === 1) return controlOrigin(req, res);
  if (area === 'faults' && segments.length === 1) return controlFaults(req, res);
  if (route === 'GET log') {
    const since = Number(new URLSearchParams(req.query).get('since') ?? 0) || 0;
    return sendJson(req, res, 200, { entries: state.log.filter((e) => e.seq > since) });
  }
  if (route === 'DELETE log') {
    state.log = [];
    return sendEmpty(req, res, 204);
  }
  throw new HttpError(404, `no control endpoint ${route}`);
}

async function controlFiles(req, res, id, action, depth) {
  if (depth === 1) {
    if (req.method === 'POST') {
      const file = createFile(await readJson(req));
      return sendJson(req, res, 201, {
        object_id: file.objectId,
        url: fileUrl(file.objectId),
        etag: file.etag,
        revision: file.revision,
        size: file.size,
      });
    }
    if (req.method === 'GET') {
      const files = [...state.files.values()].map((f) => ({
        object_id: f.objectId,
        name: f.name,
        etag: f.etag,
        size: f.size,
      }));
      return sendJson(req, res, 200, { files });
    }
    return methodNotAllowed(req, res, ['GET', 'POST']);
  }
  const file = requireFile(id);
  const route = `${req.method} ${action ?? ''}`;
  if (depth === 2 && route === 'GET ') return sendJson(req, res, 200, await fileInfo(file));
  if (depth === 2 && route === 'PUT ') {
    changeFile(file, await readJson(req));
    return sendJson(req, res, 200, { object_id: file.objectId, etag: file.etag, revision: file.revision, size: file.size });
  }
  if (depth === 2 && route === 'DELETE ') {
    state.files.delete(file.objectId);
    fs.rmSync(file.path, { force: true });
    return sendEmpty(req, res, 204);
  }
  if (depth === 3 && route === 'GET content') return serveFile(req, res, file);
  if (depth === 3 && route === 'POST lock') {
    const body = await readJson(req);
    const owner = requiredString(body, 'owner');
    const timeout =
      body.timeout_seconds === undefined
        ? lockTimeoutFor(file)
        : positiveNumber(body.timeout_seconds, 'timeout_seconds');
    const result = acquireLock(file, owner, timeout, body.force === true);
    if (result.heldBy) return sendJson(req, res, 423, holderDocument(result.heldBy));
    const expiresAt = new Date(result.lock.expiresAt).toISOString();
    return sendJson(req, res, 200, { ...lockDocument(result.lock), expires_at: expiresAt });
  }
  if (depth === 3 && route === 'POST unlock') {
    const released = liveLock(file) !== null;
    file.lock = null;
    return sendJson(req, res, 200, { released });
  }
  if (depth === 3 && route === 'POST expire-lock') {
    const expired = liveLock(file) !== null;
    if (file.lock) file.lock.expiresAt = now();
    return sendJson(req, res, 200, { expired });
  }
  throw new HttpError(404, `no control endpoint ${route}`);
}

function controlLockTimeout(req, res, body) {
  const objectId = optionalString(body, 'object_id');
  if (objectId !== undefined) {
    const file = requireFile(objectId);
    file.lockTimeoutSeconds = body.seconds === null ? null : positiveNumber(body.seconds, 'seconds');
    return sendJson(req, res, 200, { object_id: objectId, seconds: lockTimeoutFor(file) });
  }
  state.defaultLockTimeoutSeconds = positiveNumber(body.seconds, 'seconds');
  return sendJson(req, res, 200, { seconds: state.defaultLockTimeoutSeconds });
}

function controlIssueTicket(req, res, body) {
  const owner = requiredString(body, 'owner');
  const ticket = optionalString(body, 'ticket') ?? `dev-${crypto.randomBytes(16).toString('hex')}`;
  const ttl =
    body.ttl_seconds === undefined || body.ttl_seconds === null
      ? null
      : positiveNumber(body.ttl_seconds, 'ttl_seconds');
  const expiresAt = ttl === null ? null : now() + ttl * 1000;
  state.tickets.set(ticket, { owner, expiresAt, revoked: false });
  return sendJson(req, res, 201, {
    ticket,
    owner,
    expires_at: expiresAt === null ? null : new Date(expiresAt).toISOString(),
  });
}

function controlExpireTicket(req, res, body) {
  const ticket = state.tickets.get(requiredString(body, 'ticket'));
  if (!ticket) throw new HttpError(404, 'no such ticket');
  ticket.revoked = true;
  return sendJson(req, res, 200, { expired: true });
}

async function controlOrigin(req, res) {
  if (req.method === 'GET') {
    return sendJson(req, res, 200, {
      public_key_base64: publicKeyBase64,
      default_public_base_url: opts['public-url'] ?? serverOrigin,
      override: state.origin,
    });
  }
  if (req.method === 'DELETE') {
    state.origin = null;
    return sendEmpty(req, res, 204);
  }
  if (req.method !== 'POST') return methodNotAllowed(req, res, ['GET', 'POST', 'DELETE']);
  const body = await readJson(req);
  const override = { remaining: null };
  for (const member of ['public_base_url', 'issued_at', 'sig']) {
    const value = optionalString(body, member);
    if (value !== undefined) override[member] = value;
  }
  if (body.issued_at_offset_seconds !== undefined) {
    if (typeof body.issued_at_offset_seconds !== 'number' || !Number.isFinite(body.issued_at_offset_seconds)) {
      throw new HttpError(400, 'issued_at_offset_seconds must be a number');
    }
    override.issued_at_offset_seconds = body.issued_at_offset_seconds;
  }
  if (body.bad_signature !== undefined) override.bad_signature = body.bad_signature === true;
  if (body.count !== undefined && body.count !== null) {
    if (!Number.isInteger(body.count) || body.count < 1) throw new HttpError(400, 'count must be a positive integer');
    override.remaining = body.count;
  }
  state.origin = override;
  return sendJson(req, res, 200, { override });
}

async function controlFaults(req, res) {
  if (req.method === 'GET') return sendJson(req, res, 200, { faults: state.faults.map(faultSummary) });
  if (req.method === 'DELETE') {
    state.faults = [];
    return sendEmpty(req, res, 204);
  }
  if (req.method !== 'POST') return methodNotAllowed(req, res, ['GET', 'POST', 'DELETE']);
  const fault = parseFault(await readJson(req));
  state.faults.push(fault);
  return sendJson(req, res, 201, faultSummary(fault));
}

// ---------------------------------------------------------------------------
// Dispatch

function splitPath(pathname) {
  return pathname.split('/').filter((s, i) => i > 0 || s !== '');
}

async function route(req, res, ctx, pathname) {
  const segments = splitPath(pathname);
  if (pathname === '/local-edit/origin') {
    if (!['GET', 'HEAD'].includes(req.method)) return methodNotAllowed(req, res, ['GET', 'HEAD']);
    return sendJson(req, res, 200, originDocument());
  }
  if (segments[0] === 'local-edit' && segments[1] === 'files') {
    return handleFiles(req, res, ctx, segments.slice(2));
  }
  if (segments[0] === '__pages') return servePage(req, res, segments.slice(1));
  throw new HttpError(404, 'not found');
}

async function handle(req, res, expectsContinue) {
  req.expectsContinue = expectsContinue;
  req.res = res;
  const [pathname, ...queryParts] = req.url.split('?');
  req.query = queryParts.join('?');
  try {
    if (pathname.startsWith('/__control/')) {
      await handleControl(req, res, splitPath(pathname).slice(1));
      return;
    }
    const ctx = { entry: startEntry(req, pathname, req.query) };
    trackEntry(res, ctx.entry);
    const fault = takeFault(req.method, pathname);
    if (fault && (await applyFault(req, res, ctx, fault))) return;
    await route(req, res, ctx, pathname);
  } catch (err) {
    if (res.headersSent) {
      res.destroy();
      return;
    }
    const status = err instanceof HttpError ? err.status : 500;
    if (status === 500) process.stderr.write(`devserver: ${err.stack ?? err}\n`);
    sendJson(req, res, status, { error: err.message });
  }
}

// ---------------------------------------------------------------------------
// Start and stop

function report(err) {
  process.stderr.write(`devserver: ${err.stack ?? err}\n`);
}

function hostForUrl(host) {
  if (host === '0.0.0.0') return '127.0.0.1';
  if (host === '::') return '[::1]';
  return host.includes(':') ? `[${host}]` : host;
}

function start() {
  resetAll();
  const tls = Boolean(opts['tls-cert']);
  const onRequest = (req, res) => handle(req, res, false).catch(report);
  // Large uploads must not be cut off by the default five-minute limit.
  const serverOptions = { requireHostHeader: false, requestTimeout: 0 };
  const server = tls
    ? https.createServer(
        { ...serverOptions, cert: fs.readFileSync(opts['tls-cert']), key: fs.readFileSync(opts['tls-key']) },
        onRequest,
      )
    : http.createServer(serverOptions, onRequest);
  // Uploads that ask "Expect: 100-continue" are checked before their body.
  server.on('checkContinue', (req, res) => handle(req, res, true).catch(report));
  server.on('clientError', (err, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    else socket.destroy();
  });
  server.on('error', (err) => {
    process.stderr.write(`devserver: ${err.message}\n`);
    process.exit(1);
  });
  server.listen(opts.port, opts.host, () => {
    const { port } = server.address();
    serverOrigin = `${tls ? 'https' : 'http'}://${hostForUrl(opts.host)}:${port}`;
    process.stdout.write(`devserver listening on ${serverOrigin}\n`);
  });
  const stop = () => {
    for (const socket of state.hung) socket.destroy();
    server.close(() => process.exit(0));
    server.closeAllConnections();
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

start();
