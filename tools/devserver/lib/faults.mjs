// Faults that tests queue for the next requests to a path: a status of their
// choosing, a hang, a delay, a hold until released, a cut-off answer or a
// closed connection.
import { bytesFrom, closeIfBodyPending, HttpError, optionalString, requiredString } from './http.mjs';

const FAULT_KINDS = new Set(['status', 'hang', 'delay', 'hold', 'drop', 'close']);

function parseFault(body, id) {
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
    id,
    kind,
    path: faultPath,
    method: optionalString(body, 'method')?.toUpperCase() ?? null,
    remaining: count,
    status,
    headers,
    body: bytes,
    delayMs,
    contentLength,
  };
}

export function faultSummary(f) {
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

export function createFaults() {
  let pending = [];
  let nextId = 1;
  const hung = new Set(); // sockets of requests that never get an answer
  const held = new Set(); // { faultId, socket, resolve } of requests waiting for release

  function add(body) {
    const fault = parseFault(body, nextId);
    nextId += 1;
    pending.push(fault);
    return fault;
  }

  // The first pending fault for this request, used up by one.
  function take(method, pathname) {
    const fault = pending.find((f) => f.path === pathname && (f.method === null || f.method === method));
    if (!fault) return null;
    fault.remaining -= 1;
    if (fault.remaining === 0) pending = pending.filter((f) => f !== fault);
    return fault;
  }

  // Resolves true when released, false when the connection went away first.
  function hold(fault, socket) {
    return new Promise((resolve) => {
      const entry = { faultId: fault.id, socket, resolve };
      held.add(entry);
      socket.on('close', () => {
        held.delete(entry);
        resolve(false);
      });
    });
  }

  // Lets the held requests (of one fault, or all) go on; returns how many.
  function release(faultId = null) {
    let released = 0;
    for (const entry of [...held]) {
      if (faultId !== null && entry.faultId !== faultId) continue;
      held.delete(entry);
      entry.resolve(true);
      released += 1;
    }
    return released;
  }

  // Returns true when the fault answered (or deliberately did not answer) the
  // request; false when the request should go on to its normal handler.
  async function apply(req, res, entry, fault) {
    entry.fault = fault.kind;
    switch (fault.kind) {
      case 'status':
        closeIfBodyPending(req, res);
        res.writeHead(fault.status, { ...fault.headers, 'Content-Length': fault.body.length });
        res.end(req.method === 'HEAD' ? undefined : fault.body);
        return true;
      case 'hang':
        hung.add(req.socket);
        req.socket.on('close', () => hung.delete(req.socket));
        return true;
      case 'delay':
        await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
        return false;
      case 'hold':
        return !(await hold(fault, req.socket));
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

  // Closes the connections of hung and held requests.
  function dropWaiting() {
    for (const socket of hung) socket.destroy();
    for (const entry of held) entry.socket.destroy();
  }

  function reset() {
    dropWaiting();
    pending = [];
    nextId = 1;
  }

  return {
    add,
    take,
    apply,
    release,
    dropWaiting,
    reset,
    pending: () => pending,
    clear: () => {
      pending = [];
    },
  };
}
