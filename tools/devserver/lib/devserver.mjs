// Builds one development server from its parts. Nothing is read or started
// before `createDevServer` is called, and each server keeps its own state.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createControl } from './control.mjs';
import { createFaults } from './faults.mjs';
import { createFileApi } from './file-api.mjs';
import { createFileStore } from './file-store.mjs';
import { HttpError, methodNotAllowed, sendJson, splitPath } from './http.mjs';
import { createLocks, createTickets } from './locks.mjs';
import { createOriginDocuments } from './origin.mjs';
import { createPages } from './pages.mjs';
import { createRequestLog } from './request-log.mjs';

export const DEFAULT_SIGNING_KEY = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'dev-ed25519-key.pem');

function hostForUrl(host) {
  if (host === '0.0.0.0') return '127.0.0.1';
  if (host === '::') return '[::1]';
  return host.includes(':') ? `[${host}]` : host;
}

// Options: `dataDir` (required), `port` (0: a free one), `host`
// ("127.0.0.1"), `publicUrl`, `tlsCert` and `tlsKey` (PEM files), `pagesDir`,
// `signingKeyFile` (an Ed25519 PKCS#8 PEM), `printRequest(line)` (called
// once per ended request; absent prints nothing), `reportError(text)`
// (default: stderr), `now()` (default: Date.now).
//
// Returns { listen() → Promise<origin>, close() → Promise, origin() }.
export function createDevServer(options) {
  const now = options.now ?? Date.now;
  const reportError = options.reportError ?? ((text) => process.stderr.write(`devserver: ${text}\n`));
  const host = options.host ?? '127.0.0.1';
  const tls = Boolean(options.tlsCert);
  let serverOrigin = '';

  const parts = {
    files: createFileStore(path.resolve(options.dataDir)),
    tickets: createTickets(now),
    locks: createLocks(now),
    faults: createFaults(),
    log: createRequestLog(options.printRequest ?? null),
    origins: createOriginDocuments(
      crypto.createPrivateKey(fs.readFileSync(options.signingKeyFile ?? DEFAULT_SIGNING_KEY)),
      () => options.publicUrl ?? serverOrigin,
      now,
    ),
  };
  const servePage = createPages(options.pagesDir ? path.resolve(options.pagesDir) : null);
  const handleFiles = createFileApi(parts);

  // Forgets files, tickets, locks, faults, log and the origin override, and
  // closes the connections of requests left hanging or held.
  function reset() {
    parts.faults.reset();
    parts.files.reset();
    parts.tickets.reset();
    parts.locks.reset();
    parts.log.reset();
    parts.origins.clearOverride();
  }

  const handleControl = createControl({
    ...parts,
    reset,
    origin: () => serverOrigin,
    defaultBaseUrl: () => options.publicUrl ?? serverOrigin,
    fileUrl: (objectId) => `${serverOrigin}/local-edit/files/${objectId}`,
  });

  async function route(req, res, entry, pathname) {
    const segments = splitPath(pathname);
    if (pathname === '/local-edit/origin') {
      if (!['GET', 'HEAD'].includes(req.method)) return methodNotAllowed(req, res, ['GET', 'HEAD']);
      return sendJson(req, res, 200, parts.origins.next());
    }
    if (segments[0] === 'local-edit' && segments[1] === 'files') {
      return handleFiles(req, res, entry, segments.slice(2));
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
      // Control requests are neither logged nor subject to faults.
      if (pathname.startsWith('/__control/')) {
        await handleControl(req, res, splitPath(pathname).slice(1));
        return;
      }
      const entry = parts.log.start(req, pathname, req.query);
      parts.log.track(res, entry);
      const fault = parts.faults.take(req.method, pathname);
      if (fault && (await parts.faults.apply(req, res, entry, fault))) return;
      await route(req, res, entry, pathname);
    } catch (err) {
      if (res.headersSent) {
        res.destroy();
        return;
      }
      const status = err instanceof HttpError ? err.status : 500;
      if (status === 500) reportError(err.stack ?? String(err));
      sendJson(req, res, status, { error: err.message });
    }
  }

  const report = (err) => reportError(err.stack ?? String(err));
  // Large uploads must not be cut off by the default five-minute limit.
  const serverOptions = { requireHostHeader: false, requestTimeout: 0 };
  const onRequest = (req, res) => handle(req, res, false).catch(report);
  const server = tls
    ? https.createServer(
        { ...serverOptions, cert: fs.readFileSync(options.tlsCert), key: fs.readFileSync(options.tlsKey) },
        onRequest,
      )
    : http.createServer(serverOptions, onRequest);
  // Uploads that ask "Expect: 100-continue" are checked before their body.
  server.on('checkContinue', (req, res) => handle(req, res, true).catch(report));
  server.on('clientError', (err, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    else socket.destroy();
  });

  function listen() {
    reset();
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(options.port ?? 0, host, () => {
        server.off('error', reject);
        serverOrigin = `${tls ? 'https' : 'http'}://${hostForUrl(host)}:${server.address().port}`;
        resolve(serverOrigin);
      });
    });
  }

  // Stops listening and closes every connection, hanging and held ones too.
  function close() {
    parts.faults.dropWaiting();
    const closed = new Promise((resolve) => server.close(() => resolve()));
    server.closeAllConnections();
    return closed;
  }

  return { listen, close, origin: () => serverOrigin };
}
