#!/usr/bin/env node
// Development web-application server for the desktop agent's tests: the
// command line. The server itself is built by lib/devserver.mjs.
//
// It serves the local-edit file API, the signed origin document, static test
// pages and a control API under /__control/ through which tests prepare files,
// tickets and locks, change files behind the agent's back, inject faults and
// read the request log. Only Node's built-in modules are used.

import { parseArgs } from 'node:util';
import { createDevServer, DEFAULT_SIGNING_KEY } from './lib/devserver.mjs';

const USAGE =
  'usage: node server.mjs --port P --data DIR [--host H] [--public-url URL]\n' +
  '       [--tls-cert CERT --tls-key KEY] [--pages DIR] [--signing-key PEM] [--quiet]\n';

function fail(message) {
  process.stderr.write(`devserver: ${message}\n${USAGE}`);
  process.exit(2);
}

function readOptions(args) {
  let values;
  try {
    ({ values } = parseArgs({
      args,
      options: {
        port: { type: 'string' },
        data: { type: 'string' },
        host: { type: 'string', default: '127.0.0.1' },
        'public-url': { type: 'string' },
        'tls-cert': { type: 'string' },
        'tls-key': { type: 'string' },
        pages: { type: 'string' },
        'signing-key': { type: 'string', default: DEFAULT_SIGNING_KEY },
        quiet: { type: 'boolean', default: false },
      },
      strict: true,
    }));
  } catch (err) {
    fail(err.message);
  }
  const port = Number(values.port);
  if (values.port === undefined || !Number.isInteger(port) || port < 0 || port > 65535) {
    fail('--port must be an integer from 0 to 65535');
  }
  if (!values.data) fail('--data is required');
  if (Boolean(values['tls-cert']) !== Boolean(values['tls-key'])) {
    fail('--tls-cert and --tls-key go together');
  }
  return {
    port,
    host: values.host,
    dataDir: values.data,
    publicUrl: values['public-url'],
    tlsCert: values['tls-cert'],
    tlsKey: values['tls-key'],
    pagesDir: values.pages,
    signingKeyFile: values['signing-key'],
    // Pipe writes are synchronous on Linux: a parent that stops reading
    // stdout must pass --quiet, or a full pipe stalls the server.
    printRequest: values.quiet ? undefined : (line) => process.stdout.write(`${line}\n`),
  };
}

async function main() {
  const server = createDevServer(readOptions(process.argv.slice(2)));
  // Set before the listening line goes out: a parent may signal as soon as
  // it reads that line.
  const stop = () => {
    server.close().then(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  let origin;
  try {
    origin = await server.listen();
  } catch (err) {
    process.stderr.write(`devserver: ${err.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`devserver listening on ${origin}\n`);
}

main();
