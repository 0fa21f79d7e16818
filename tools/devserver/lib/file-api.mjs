// The local-edit file API under /local-edit/files/<objectId>: download,
// upload under the lock, lock, refresh and unlock.
import fs from 'node:fs';
import { pipeline } from 'node:stream/promises';
import { holderDocument, lockDocument } from './locks.mjs';
import { continueIfNeeded, HttpError, methodNotAllowed, sendEmpty, sendJson } from './http.mjs';

export function serveFile(req, res, file) {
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

export function createFileApi({ files, tickets, locks }) {
  // Whether the caller may act under the lock it names: 409 when it holds no
  // current lock, 423 when another client holds the file.
  function checkHolder(req, res, file, owner) {
    const lock = locks.live(file);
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

  // Everything may have changed while the body was arriving: the file gone,
  // the lock released or taken over, the file changed on the server. Answers
  // and returns false when the upload may no longer be stored.
  function stillCommittable(req, res, file, lock, owner) {
    if (files.get(file.objectId) !== file) {
      sendJson(req, res, 404, { error: 'no such file' });
      return false;
    }
    if (file.lock !== lock) {
      const current = locks.live(file);
      if (current && current.owner !== owner) sendJson(req, res, 423, holderDocument(current));
      else sendJson(req, res, 409, { error: 'the lock was released during the upload' });
      return false;
    }
    if (lock.baseRevision !== file.revision) {
      sendJson(req, res, 412, { error: 'the file changed on the server during the upload' });
      return false;
    }
    return true;
  }

  async function putFile(req, res, entry, file, owner) {
    const lock = checkHolder(req, res, file, owner);
    if (!lock) return;
    if (lock.baseRevision !== file.revision) {
      sendJson(req, res, 412, { error: 'the file changed on the server since the lock was taken' });
      return;
    }
    continueIfNeeded(req, res);
    const tmp = files.tmpPath();
    const out = fs.createWriteStream(tmp, { flags: 'wx' });
    try {
      await pipeline(req, out);
    } catch (err) {
      // Nothing is stored when the body did not arrive whole. A client that went
      // away gets no answer; a failure on the server's side (for instance a
      // reset removing the data directory) is reported.
      fs.rmSync(tmp, { force: true });
      entry.body_bytes = out.bytesWritten;
      if (!req.socket.destroyed && !res.headersSent) sendJson(req, res, 500, { error: err.message });
      return;
    }
    const received = out.bytesWritten;
    entry.body_bytes = received;
    // The checks and the rename run in one synchronous step so no other
    // commit interleaves.
    if (!stillCommittable(req, res, file, lock, owner)) {
      fs.rmSync(tmp, { force: true });
      return;
    }
    fs.renameSync(tmp, file.path);
    file.size = received;
    files.bumpRevision(file);
    lock.baseRevision = file.revision;
    sendEmpty(req, res, 200, { ETag: file.etag });
  }

  function lockFile(req, res, entry, file, owner) {
    const result = locks.acquire(file, owner, locks.timeoutFor(file));
    if (result.heldBy) sendJson(req, res, 423, holderDocument(result.heldBy));
    else sendJson(req, res, 200, lockDocument(result.lock));
  }

  function refreshLock(req, res, entry, file, owner) {
    const lock = checkHolder(req, res, file, owner);
    if (!lock) return;
    locks.extend(lock, locks.timeoutFor(file));
    sendJson(req, res, 200, lockDocument(lock));
  }

  function unlockFile(req, res, entry, file, owner) {
    const lock = locks.live(file);
    if (!lock || lock.owner !== owner || req.headers['x-korvanel-lock'] !== lock.id) {
      sendJson(req, res, 409, { error: 'that lock is not the current lock of this file' });
      return;
    }
    file.lock = null;
    sendEmpty(req, res, 204);
  }

  // Action after the object id → method → handler.
  const routes = {
    '': {
      GET: (req, res, entry, file) => serveFile(req, res, file),
      HEAD: (req, res, entry, file) => serveFile(req, res, file),
      PUT: putFile,
    },
    lock: { POST: lockFile },
    'lock/refresh': { POST: refreshLock },
    unlock: { POST: unlockFile },
  };

  // `rest` is the path after /local-edit/files/. Checks run in the order the
  // README gives: path shape, ticket, file, method, then the endpoint's own.
  return async function handleFiles(req, res, entry, rest) {
    const [objectId, ...tail] = rest;
    const action = tail.join('/');
    if (!objectId || tail.includes('') || !Object.hasOwn(routes, action)) throw new HttpError(404, 'not found');
    const owner = tickets.ownerOf(req);
    if (owner === null) {
      sendJson(req, res, 401, { error: 'ticket missing, unknown or expired' }, { 'WWW-Authenticate': 'Bearer' });
      return;
    }
    const file = files.existing(objectId);
    const handler = routes[action][req.method];
    if (!handler) {
      methodNotAllowed(req, res, Object.keys(routes[action]));
      return;
    }
    await handler(req, res, entry, file, owner);
  };
}
