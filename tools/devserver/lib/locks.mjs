// Tickets (who is asking) and the edit locks on files (who may write).
import crypto from 'node:crypto';

export const DEFAULT_LOCK_TIMEOUT_SECONDS = 600;

export function createTickets(now) {
  const tickets = new Map();

  function issue(owner, text, ttlSeconds) {
    const ticket = text ?? `dev-${crypto.randomBytes(16).toString('hex')}`;
    const expiresAt = ttlSeconds === null ? null : now() + ttlSeconds * 1000;
    tickets.set(ticket, { owner, expiresAt, revoked: false });
    return { ticket, owner, expiresAt };
  }

  // False when the ticket is unknown.
  function revoke(text) {
    const ticket = tickets.get(text);
    if (!ticket) return false;
    ticket.revoked = true;
    return true;
  }

  // The owner named by the request's bearer ticket; null when the ticket is
  // missing, unknown, revoked or expired.
  function ownerOf(req) {
    const header = req.headers.authorization;
    if (typeof header !== 'string') return null;
    const match = /^Bearer (.+)$/is.exec(header);
    if (!match) return null;
    const ticket = tickets.get(match[1]);
    if (!ticket || ticket.revoked) return null;
    if (ticket.expiresAt !== null && ticket.expiresAt <= now()) return null;
    return ticket.owner;
  }

  return { issue, revoke, ownerOf, reset: () => tickets.clear() };
}

export function createLocks(now) {
  let defaultTimeoutSeconds = DEFAULT_LOCK_TIMEOUT_SECONDS;

  // An expired lock is forgotten the first time anybody looks at it.
  function live(file) {
    if (file.lock && file.lock.expiresAt <= now()) file.lock = null;
    return file.lock;
  }

  function extend(lock, timeoutSeconds) {
    lock.timeoutSeconds = timeoutSeconds;
    lock.expiresAt = now() + timeoutSeconds * 1000;
  }

  // The same holder asking again gets its own lock back with a new expiry; the
  // lock keeps the revision it was first taken on, so a server-side change made
  // meanwhile still makes the holder's next upload fail with 412.
  function acquire(file, owner, timeoutSeconds, force = false) {
    const current = live(file);
    if (current && current.owner === owner) {
      extend(current, timeoutSeconds);
      return { lock: current };
    }
    if (current && !force) return { heldBy: current };
    file.lock = { id: crypto.randomUUID(), owner, baseRevision: file.revision };
    extend(file.lock, timeoutSeconds);
    return { lock: file.lock };
  }

  // Whether a live lock was dropped.
  function release(file) {
    const released = live(file) !== null;
    file.lock = null;
    return released;
  }

  // Whether a live lock now counts as timed out.
  function expireNow(file) {
    const expired = live(file) !== null;
    if (file.lock) file.lock.expiresAt = now();
    return expired;
  }

  return {
    live,
    extend,
    acquire,
    release,
    expireNow,
    timeoutFor: (file) => file.lockTimeoutSeconds ?? defaultTimeoutSeconds,
    defaultTimeout: () => defaultTimeoutSeconds,
    setDefaultTimeout: (seconds) => {
      defaultTimeoutSeconds = seconds;
    },
    reset: () => {
      defaultTimeoutSeconds = DEFAULT_LOCK_TIMEOUT_SECONDS;
    },
  };
}

export function lockDocument(lock) {
  return { lock: lock.id, owner: lock.owner, timeout_seconds: lock.timeoutSeconds };
}

export function holderDocument(lock) {
  return { owner: lock.owner, lock: lock.id };
}
