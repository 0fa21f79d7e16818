// Helpers shared by every part of the server: errors that carry a status,
// answers in JSON, and reading request bodies and their members.

export const MAX_CONTROL_BODY = 256 * 1024 * 1024;

export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// A request that announced "Expect: 100-continue" and was not told to go on
// has not sent its body, so the connection cannot be reused after the answer.
export function continueIfNeeded(req, res) {
  if (req.expectsContinue && !req.continued) {
    req.continued = true;
    res.writeContinue();
  }
}

export function closeIfBodyPending(req, res) {
  if (req.expectsContinue && !req.continued && !res.headersSent) {
    res.setHeader('Connection', 'close');
  }
}

export function sendJson(req, res, status, value, headers = {}) {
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

export function sendEmpty(req, res, status, headers = {}) {
  closeIfBodyPending(req, res);
  res.writeHead(status, status === 204 ? headers : { 'Content-Length': 0, ...headers });
  res.end();
}

export function methodNotAllowed(req, res, allowed) {
  sendJson(req, res, 405, { error: 'method not allowed' }, { Allow: allowed.join(', ') });
}

export async function readBody(req, limit) {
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

export async function readJson(req) {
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

// Checked without a repeated group: backtracking through one group per four
// characters overflows the regular-expression stack for bodies of megabytes.
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

function decodeBase64(text, member) {
  if (typeof text !== 'string' || text.length % 4 !== 0 || !BASE64.test(text)) {
    throw new HttpError(400, `${member} must be standard Base64 with padding`);
  }
  return Buffer.from(text, 'base64');
}

// Bytes given either as "<prefix>_base64" or as UTF-8 text in "<prefix>".
export function bytesFrom(body, prefix) {
  if (body[`${prefix}_base64`] !== undefined) {
    return decodeBase64(body[`${prefix}_base64`], `${prefix}_base64`);
  }
  if (body[prefix] === undefined) return null;
  if (typeof body[prefix] !== 'string') throw new HttpError(400, `${prefix} must be a string`);
  return Buffer.from(body[prefix], 'utf8');
}

export function optionalString(body, member) {
  const value = body[member];
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'string') throw new HttpError(400, `${member} must be a string`);
  return value;
}

export function positiveNumber(value, member) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) {
    throw new HttpError(400, `${member} must be a positive number`);
  }
  return value;
}

export function requiredString(body, member) {
  const value = body[member];
  if (typeof value !== 'string' || value.length === 0) {
    throw new HttpError(400, `${member} must be a non-empty string`);
  }
  return value;
}

export function decodeUtf8(buffer) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(buffer);
  } catch {
    return null;
  }
}

export function splitPath(pathname) {
  return pathname.split('/').filter((s, i) => i > 0 || s !== '');
}
