// The control API under /__control/ through which tests prepare files,
// tickets and locks, change files behind the agent's back, inject faults and
// read or wait for the request log.
import crypto from 'node:crypto';
import { faultSummary } from './faults.mjs';
import { serveFile } from './file-api.mjs';
import { holderDocument, lockDocument } from './locks.mjs';
import {
  HttpError,
  methodNotAllowed,
  optionalString,
  positiveNumber,
  readJson,
  requiredString,
  sendEmpty,
  sendJson,
} from './http.mjs';

const DEFAULT_WAIT_MS = 30000;
const MAX_WAIT_MS = 600000;

// `server` holds the parts the factory built and `origin()`, `fileUrl(id)`,
// `defaultBaseUrl()` and `reset()`.
export function createControl(server) {
  const { files, tickets, locks, origins, faults, log } = server;

  function fileSummary(file) {
    return { object_id: file.objectId, etag: file.etag, revision: file.revision, size: file.size };
  }

  async function fileInfo(file) {
    const lock = locks.live(file);
    const content = await files.contentInfo(file);
    return {
      object_id: file.objectId,
      name: file.name,
      url: server.fileUrl(file.objectId),
      content_type: file.contentType,
      etag: file.etag,
      revision: file.revision,
      size: content.size,
      sha256: content.sha256,
      lock_timeout_seconds: locks.timeoutFor(file),
      lock: lock && {
        lock: lock.id,
        owner: lock.owner,
        timeout_seconds: lock.timeoutSeconds,
        expires_at: new Date(lock.expiresAt).toISOString(),
        changed_since_lock: lock.baseRevision !== file.revision,
      },
      content_base64: content.content_base64,
      content: content.content,
    };
  }

  async function createFile(req, res) {
    const file = files.create(await readJson(req));
    const { object_id: objectId, ...rest } = fileSummary(file);
    sendJson(req, res, 201, { object_id: objectId, url: server.fileUrl(objectId), ...rest });
  }

  function listFiles(req, res) {
    const list = files.all().map((f) => ({ object_id: f.objectId, name: f.name, etag: f.etag, size: f.size }));
    sendJson(req, res, 200, { files: list });
  }

  async function changeFile(req, res, file) {
    files.change(file, await readJson(req));
    sendJson(req, res, 200, fileSummary(file));
  }

  async function lockFile(req, res, file) {
    const body = await readJson(req);
    const owner = requiredString(body, 'owner');
    const timeout =
      body.timeout_seconds === undefined ? locks.timeoutFor(file) : positiveNumber(body.timeout_seconds, 'timeout_seconds');
    const result = locks.acquire(file, owner, timeout, body.force === true);
    if (result.heldBy) return sendJson(req, res, 423, holderDocument(result.heldBy));
    const expiresAt = new Date(result.lock.expiresAt).toISOString();
    return sendJson(req, res, 200, { ...lockDocument(result.lock), expires_at: expiresAt });
  }

  async function setLockTimeout(req, res) {
    const body = await readJson(req);
    const objectId = optionalString(body, 'object_id');
    if (objectId !== undefined) {
      const file = files.existing(objectId);
      file.lockTimeoutSeconds = body.seconds === null ? null : positiveNumber(body.seconds, 'seconds');
      return sendJson(req, res, 200, { object_id: objectId, seconds: locks.timeoutFor(file) });
    }
    locks.setDefaultTimeout(positiveNumber(body.seconds, 'seconds'));
    return sendJson(req, res, 200, { seconds: locks.defaultTimeout() });
  }

  async function issueTicket(req, res) {
    const body = await readJson(req);
    const owner = requiredString(body, 'owner');
    const ttl =
      body.ttl_seconds === undefined || body.ttl_seconds === null ? null : positiveNumber(body.ttl_seconds, 'ttl_seconds');
    const issued = tickets.issue(owner, optionalString(body, 'ticket'), ttl);
    sendJson(req, res, 201, {
      ticket: issued.ticket,
      owner,
      expires_at: issued.expiresAt === null ? null : new Date(issued.expiresAt).toISOString(),
    });
  }

  async function expireTicket(req, res) {
    const body = await readJson(req);
    if (!tickets.revoke(requiredString(body, 'ticket'))) throw new HttpError(404, 'no such ticket');
    sendJson(req, res, 200, { expired: true });
  }

  function showOrigin(req, res) {
    sendJson(req, res, 200, {
      public_key_base64: origins.publicKeyBase64,
      default_public_base_url: server.defaultBaseUrl(),
      override: origins.override(),
    });
  }

  async function addFault(req, res) {
    const fault = faults.add(await readJson(req));
    sendJson(req, res, 201, faultSummary(fault));
  }

  async function releaseHeld(req, res) {
    const body = await readJson(req);
    if (body.id !== undefined && !Number.isInteger(body.id)) throw new HttpError(400, 'id must be an integer');
    sendJson(req, res, 200, { released: faults.release(body.id ?? null) });
  }

  function sinceOf(params) {
    return Number(params.get('since') ?? 0) || 0;
  }

  // Long poll: answers once the log holds `count` entries that match, or 408
  // after `timeout_ms`.
  async function waitForLog(req, res) {
    const params = new URLSearchParams(req.query);
    const count = Number(params.get('count') ?? 1);
    const timeoutMs = Number(params.get('timeout_ms') ?? DEFAULT_WAIT_MS);
    if (!Number.isInteger(count) || count < 1) throw new HttpError(400, 'count must be a positive integer');
    if (!Number.isFinite(timeoutMs) || timeoutMs < 0 || timeoutMs > MAX_WAIT_MS) {
      throw new HttpError(400, `timeout_ms must be a number from 0 to ${MAX_WAIT_MS}`);
    }
    const query = {
      method: params.get('method')?.toUpperCase() ?? null,
      path: params.get('path'),
      since: sinceOf(params),
      count,
    };
    const gone = new Promise((resolve) => res.on('close', resolve));
    const entries = await log.waitFor(query, timeoutMs, gone);
    if (res.destroyed) return undefined;
    if (entries === null) {
      throw new HttpError(408, `the log did not reach ${count} matching entries in ${timeoutMs} ms`);
    }
    return sendJson(req, res, 200, { entries });
  }

  const withFile = (handler) => (req, res, params) => handler(req, res, files.existing(params.id));

  // Path pattern (":id" takes one segment) → method → handler.
  const routes = [
    ['health', { GET: (req, res) => sendJson(req, res, 200, { ok: true, origin: server.origin() }) }],
    [
      'reset',
      {
        POST: (req, res) => {
          server.reset();
          sendJson(req, res, 200, { ok: true });
        },
      },
    ],
    ['files', { GET: listFiles, POST: createFile }],
    [
      'files/:id',
      {
        GET: withFile(async (req, res, file) => sendJson(req, res, 200, await fileInfo(file))),
        PUT: withFile(changeFile),
        DELETE: withFile((req, res, file) => {
          files.remove(file);
          sendEmpty(req, res, 204);
        }),
      },
    ],
    ['files/:id/content', { GET: withFile(serveFile) }],
    ['files/:id/lock', { POST: withFile(lockFile) }],
    ['files/:id/unlock', { POST: withFile((req, res, file) => sendJson(req, res, 200, { released: locks.release(file) })) }],
    ['files/:id/expire-lock', { POST: withFile((req, res, file) => sendJson(req, res, 200, { expired: locks.expireNow(file) })) }],
    ['lock-timeout', { POST: setLockTimeout }],
    ['tickets', { POST: issueTicket }],
    ['tickets/expire', { POST: expireTicket }],
    [
      'origin',
      {
        GET: showOrigin,
        POST: async (req, res) => sendJson(req, res, 200, { override: origins.setOverride(await readJson(req)) }),
        DELETE: (req, res) => {
          origins.clearOverride();
          sendEmpty(req, res, 204);
        },
      },
    ],
    [
      'faults',
      {
        GET: (req, res) => sendJson(req, res, 200, { faults: faults.pending().map(faultSummary) }),
        POST: addFault,
        DELETE: (req, res) => {
          faults.clear();
          sendEmpty(req, res, 204);
        },
      },
    ],
    ['faults/release', { POST: releaseHeld }],
    [
      'log',
      {
        GET: (req, res) => sendJson(req, res, 200, { entries: log.since(sinceOf(new URLSearchParams(req.query))) }),
        DELETE: (req, res) => {
          log.clear();
          sendEmpty(req, res, 204);
        },
      },
    ],
    ['log/wait', { GET: waitForLog }],
  ].map(([pattern, methods]) => ({ pattern: pattern.split('/'), methods }));

  function match(pattern, segments) {
    if (pattern.length !== segments.length) return null;
    const params = {};
    for (let i = 0; i < pattern.length; i += 1) {
      if (pattern[i].startsWith(':')) params[pattern[i].slice(1)] = segments[i];
      else if (pattern[i] !== segments[i]) return null;
    }
    return params;
  }

  // `segments` is the path after /__control/.
  return async function handleControl(req, res, segments) {
    for (const route of routes) {
      const params = match(route.pattern, segments);
      if (!params) continue;
      const handler = route.methods[req.method];
      if (!handler) return methodNotAllowed(req, res, Object.keys(route.methods));
      return handler(req, res, params);
    }
    throw new HttpError(404, `no control endpoint ${req.method} ${segments.join('/')}`);
  };
}
