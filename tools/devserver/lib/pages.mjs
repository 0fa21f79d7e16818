// Static test pages under /__pages/, served from one directory and nowhere else.
import fs from 'node:fs';
import path from 'node:path';
import { HttpError, methodNotAllowed } from './http.mjs';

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

// `pagesDir` null serves nothing.
export function createPages(pagesDir) {
  return function servePage(req, res, rest) {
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
  };
}
