// Opens idle connections to the loopback host and reports how much its
// resident memory grew per connection.
//   node idle.mjs PORT PID COUNT
import fs from 'node:fs';
import net from 'node:net';

const [port, pid, count] = process.argv.slice(2).map(Number);
const resident = () =>
  Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const fds = () => fs.readdirSync(`/proc/${pid}/fd`).length;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const beforeKiB = resident();
const beforeFds = fds();
const sockets = [];
for (let i = 0; i < count; i++) {
  sockets.push(await new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
    socket.on('error', reject);
  }));
}
for (let i = 0; i < 300 && fds() < beforeFds + count; i++) await sleep(20);
await sleep(200);
const withKiB = resident();
const perConnection = ((withKiB - beforeKiB) * 1024) / count;
console.log(`idle connections: ${count}, host resident ${beforeKiB} KiB -> ${withKiB} KiB, ` +
  `${perConnection.toFixed(0)} bytes per idle connection (user space; kernel socket buffers not counted)`);
for (const socket of sockets) socket.destroy();
for (let i = 0; i < 300 && fds() > beforeFds; i++) await sleep(20);
console.log(`descriptors after the clients left: ${fds()} (before: ${beforeFds})`);
