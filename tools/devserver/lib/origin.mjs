// The signed origin document at /local-edit/origin, and the overrides through
// which tests make it stale, wrong or badly signed.
import crypto from 'node:crypto';
import { HttpError, optionalString } from './http.mjs';

function canonicalMessage(publicBaseUrl, issuedAt) {
  const base = publicBaseUrl.trim().replace(/^\/+|\/+$/g, '');
  return Buffer.from(`v1\n${base}\n${issuedAt}`, 'utf8');
}

// `signingKey` is a private KeyObject; `defaultBaseUrl()` names the base URL
// sent when no override gives one.
export function createOriginDocuments(signingKey, defaultBaseUrl, now) {
  const publicKeyBase64 = Buffer.from(
    crypto.createPublicKey(signingKey).export({ format: 'jwk' }).x,
    'base64url',
  ).toString('base64');
  let override = null;

  // The document is signed anew for every request; an override shapes the
  // next documents (all of them when no count was given).
  function next() {
    const o = override ?? {};
    if (override && override.remaining !== null) {
      override.remaining -= 1;
      if (override.remaining <= 0) override = null;
    }
    const publicBaseUrl = o.public_base_url ?? defaultBaseUrl();
    const issuedAt = o.issued_at ?? new Date(now() + (o.issued_at_offset_seconds ?? 0) * 1000).toISOString();
    const sig = crypto.sign(null, canonicalMessage(publicBaseUrl, issuedAt), signingKey);
    if (o.bad_signature) sig[0] ^= 0x01;
    return { public_base_url: publicBaseUrl, issued_at: issuedAt, sig: o.sig ?? sig.toString('base64') };
  }

  // Replaces any previous override with the one the control body describes.
  function setOverride(body) {
    const value = { remaining: null };
    for (const member of ['public_base_url', 'issued_at', 'sig']) {
      const text = optionalString(body, member);
      if (text !== undefined) value[member] = text;
    }
    if (body.issued_at_offset_seconds !== undefined) {
      if (typeof body.issued_at_offset_seconds !== 'number' || !Number.isFinite(body.issued_at_offset_seconds)) {
        throw new HttpError(400, 'issued_at_offset_seconds must be a number');
      }
      value.issued_at_offset_seconds = body.issued_at_offset_seconds;
    }
    if (body.bad_signature !== undefined) value.bad_signature = body.bad_signature === true;
    if (body.count !== undefined && body.count !== null) {
      if (!Number.isInteger(body.count) || body.count < 1) throw new HttpError(400, 'count must be a positive integer');
      value.remaining = body.count;
    }
    override = value;
    return value;
  }

  return {
    publicKeyBase64,
    next,
    setOverride,
    override: () => override,
    clearOverride: () => {
      override = null;
    },
  };
}
