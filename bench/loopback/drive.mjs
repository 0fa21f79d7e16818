// Sends an exact number of requests to the loopback host, so that a count of
// instructions can be divided by it. One mode per run:
//   keep-alive  GET /status one after the other on one connection
//   close       GET /status with "Connection: close", a connection each
//   macs        GET /status?c=... (the MAC path) on one connection
//   preflight   OPTIONS /status on one connection
//   pipelined   GET /status in batches of 16 sent in one write
// Fails when an answer is not a 2xx.
//   node drive.mjs PORT ORIGIN MODE COUNT
import net from 'node:net';

const [portText, origin, mode, countText] = process.argv.slice(2);
const port = Number(portText);
const count = Number(countText);
const batch = mode === 'pipelined' ? 16 : 1;

const requestFor = {
  'keep-alive': `GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ${origin}\r\n\r\n`,
  close: `GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ${origin}\r\nConnection: close\r\n\r\n`,
  macs: `GET /status?c=Y2hhbGxlbmdlLTEyMzQ1Ni14eXo HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ${origin}\r\n\r\n`,
  preflight: `OPTIONS /status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ${origin}\r\n` +
    `Access-Control-Request-Method: GET\r\n\r\n`,
  pipelined: `GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ${origin}\r\n\r\n`,
}[mode];
if (!requestFor) {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}

function connect() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
    socket.setNoDelay(true);
    socket.on('error', reject);
  });
}

// Answers complete in `buffer`: each is a head and a Content-Length body.
function completeAnswers(buffer) {
  let offset = 0;
  const statuses = [];
  for (;;) {
    const end = buffer.indexOf('\r\n\r\n', offset);
    if (end < 0) break;
    const head = buffer.subarray(offset, end).toString('latin1');
    const length = Number(/content-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
    if (buffer.length < end + 4 + length) break;
    statuses.push(Number(head.slice(9, 12)));
    offset = end + 4 + length;
  }
  return { statuses, rest: buffer.subarray(offset) };
}

// Sends `n` requests in one write and waits for their `n` answers.
function exchange(socket, n) {
  return new Promise((resolve, reject) => {
    let buffer = Buffer.alloc(0);
    let seen = 0;
    const onData = (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      const { statuses, rest } = completeAnswers(buffer);
      buffer = rest;
      for (const status of statuses) {
        if (status < 200 || status > 299) {
          reject(new Error(`answer ${status}`));
        }
      }
      seen += statuses.length;
      if (seen >= n) {
        socket.off('data', onData);
        resolve();
      }
    };
    socket.on('data', onData);
    socket.write(requestFor.repeat(n));
  });
}

let socket = mode === 'close' ? null : await connect();
for (let sent = 0; sent < count; sent += batch) {
  if (mode === 'close') {
    socket = await connect();
  }
  await exchange(socket, Math.min(batch, count - sent));
  if (mode === 'close') {
    socket.destroy();
  }
}
if (socket) socket.destroy();
