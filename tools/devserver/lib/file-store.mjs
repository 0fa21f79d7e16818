// The files themselves: their bytes under <data>/files (one file per object,
// replaced by rename), their names, types, revisions and ETags in memory.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { bytesFrom, decodeUtf8, HttpError, optionalString, positiveNumber, requiredString } from './http.mjs';

const MAX_INLINE_CONTENT = 16 * 1024 * 1024;

function newEtag(revision) {
  return `"${revision}-${crypto.randomBytes(6).toString('hex')}"`;
}

async function sha256Of(filePath) {
  const hash = crypto.createHash('sha256');
  await pipeline(fs.createReadStream(filePath), hash);
  return hash.digest('hex');
}

export function createFileStore(dataDir) {
  const filesDir = path.join(dataDir, 'files');
  const tmpDir = path.join(dataDir, 'tmp');
  const files = new Map();

  function reset() {
    files.clear();
    fs.rmSync(filesDir, { recursive: true, force: true });
    fs.rmSync(tmpDir, { recursive: true, force: true });
    fs.mkdirSync(filesDir, { recursive: true });
    fs.mkdirSync(tmpDir, { recursive: true });
  }

  function tmpPath() {
    return path.join(tmpDir, crypto.randomUUID());
  }

  function storeContent(file, bytes) {
    const tmp = tmpPath();
    fs.writeFileSync(tmp, bytes);
    fs.renameSync(tmp, file.path);
    file.size = bytes.length;
  }

  function create(body) {
    const objectId = requiredString(body, 'object_id');
    if (!/^[A-Za-z0-9._~-]+$/.test(objectId)) {
      throw new HttpError(400, 'object_id may hold only letters, digits and ._~-');
    }
    if (files.has(objectId)) throw new HttpError(409, 'file already exists');
    const file = {
      objectId,
      name: optionalString(body, 'name') ?? objectId,
      contentType: optionalString(body, 'content_type') ?? 'application/octet-stream',
      lockTimeoutSeconds: null,
      revision: 1,
      etag: newEtag(1),
      size: 0,
      path: path.join(filesDir, crypto.createHash('sha256').update(objectId).digest('hex')),
      lock: null,
    };
    if (body.lock_timeout_seconds !== undefined && body.lock_timeout_seconds !== null) {
      file.lockTimeoutSeconds = positiveNumber(body.lock_timeout_seconds, 'lock_timeout_seconds');
    }
    storeContent(file, bytesFrom(body, 'content') ?? Buffer.alloc(0));
    files.set(objectId, file);
    return file;
  }

  // A change made on the server's side, behind the lock holder's back.
  function change(file, body) {
    const bytes = bytesFrom(body, 'content');
    if (bytes === null) throw new HttpError(400, 'content or content_base64 is required');
    file.contentType = optionalString(body, 'content_type') ?? file.contentType;
    file.name = optionalString(body, 'name') ?? file.name;
    storeContent(file, bytes);
    bumpRevision(file);
  }

  function bumpRevision(file) {
    file.revision += 1;
    file.etag = newEtag(file.revision);
  }

  function remove(file) {
    files.delete(file.objectId);
    fs.rmSync(file.path, { force: true });
  }

  function existing(objectId) {
    const file = files.get(objectId);
    if (!file) throw new HttpError(404, 'no such file');
    return file;
  }

  // Size, digest and (up to 16 MiB) the content of a file.
  async function contentInfo(file) {
    const info = { size: file.size, sha256: await sha256Of(file.path), content_base64: null, content: null };
    if (file.size <= MAX_INLINE_CONTENT) {
      const bytes = fs.readFileSync(file.path);
      info.content_base64 = bytes.toString('base64');
      info.content = decodeUtf8(bytes);
    }
    return info;
  }

  return {
    reset,
    tmpPath,
    create,
    change,
    bumpRevision,
    remove,
    existing,
    contentInfo,
    get: (objectId) => files.get(objectId),
    all: () => [...files.values()],
  };
}
