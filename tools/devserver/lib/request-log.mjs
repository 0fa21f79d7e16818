// The log of every request outside the control API: one entry appended when
// the request arrives and completed when its answer ends, and waits for
// entries to arrive so that a test can act while an answer is held back.

const MAX_LOG_ENTRIES = 20000;

const LOGGED_HEADERS = [
  ['user-agent', 'ua'],
  ['authorization', 'auth'],
  ['x-korvanel-lock', 'lock'],
  ['content-type', 'ct'],
  ['accept', 'accept'],
  ['if-match', 'if-match'],
];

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

// `print` receives one line per ended request; null prints nothing.
export function createRequestLog(print) {
  let entries = [];
  let nextSeq = 1;
  const waiters = new Set();

  function matching(query) {
    return entries.filter(
      (e) =>
        e.seq > query.since &&
        (query.method === null || e.method === query.method) &&
        (query.path === null || e.path === query.path),
    );
  }

  function wakeWaiters() {
    for (const waiter of [...waiters]) {
      const found = matching(waiter.query);
      if (found.length >= waiter.query.count) {
        waiters.delete(waiter);
        waiter.resolve(found);
      }
    }
  }

  function start(req, pathname, query) {
    const entry = {
      seq: nextSeq++,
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
    entries.push(entry);
    if (entries.length > MAX_LOG_ENTRIES) entries.shift();
    wakeWaiters();
    return entry;
  }

  // Completes the entry with the answer's status and whether it was cut off.
  function track(res, entry) {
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
      print?.(consoleLine(entry));
    });
  }

  // Resolves with the matching entries once at least `query.count` are in the
  // log ({method, path, since, count}; null method or path match any), or
  // with null after `timeoutMs` or when `cancelled` fires first.
  function waitFor(query, timeoutMs, cancelled) {
    return new Promise((resolve) => {
      const found = matching(query);
      if (found.length >= query.count) {
        resolve(found);
        return;
      }
      const waiter = { query, resolve: null };
      const timer = setTimeout(() => finish(null), timeoutMs);
      function finish(value) {
        clearTimeout(timer);
        waiters.delete(waiter);
        resolve(value);
      }
      waiter.resolve = finish;
      waiters.add(waiter);
      cancelled.then(() => finish(null));
    });
  }

  return {
    start,
    track,
    waitFor,
    since: (seq) => entries.filter((e) => e.seq > seq),
    clear: () => {
      entries = [];
    },
    reset: () => {
      entries = [];
      nextSeq = 1;
    },
  };
}
