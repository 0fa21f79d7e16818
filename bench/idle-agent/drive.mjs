// What the real korvanel-desk costs while it waits: over a window of SECONDS
// with no session, then with 10 watched sessions (opened through the loopback
// API, each file held by an editor), its proportional memory, its CPU time
// and its wake-ups. Run by bench/idle-agent/run under xvfb-run and
// dbus-run-session.
//
//   node bench/idle-agent/drive.mjs PROGRAM SECONDS
//
// Everything is read from /proc from outside, so measuring never wakes the
// agent:
// - PSS: "Pss:" of /proc/PID/smaps_rollup at the end of the window;
// - CPU: the run time of every thread (/proc/PID/task/TID/schedstat, in
//   nanoseconds) over the window, as a share of one core;
// - wake-ups: the voluntary context switches of every thread
//   (/proc/PID/task/TID/status). A thread switches voluntarily each time it
//   blocks, and each block ends in exactly one wake-up, so their count over
//   the window is the number of wake-ups; involuntary switches (preemption of
//   a running thread) are printed apart and wake nothing. Sampled once a
//   second, so that the seconds in which wake-ups happened can be named: the
//   heartbeat (every 120 s after start) may tick, nothing else may while no
//   session is open.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { AGENT, Desktop, Page, startDevserver, until } from '../../tools/demo/desktop.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const [program, secondsText = '60'] = process.argv.slice(2);
const SECONDS = Number(secondsText);
const SESSIONS = 10;
const HEARTBEAT_S = 120;
// Start-up work (the first start registers the scheme, the tray icon
// embeds, a fresh session's first upload check) is over by then.
const SETTLE_MS = 5000;
const TARGETS = { pssMiB: 40, cpuPercent: 0.1 };
const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvanel-bench-idle-'));
const desktop = new Desktop(work);
let server = null;

function readProc(file) {
  try { return fs.readFileSync(file, 'utf8'); } catch { return null; }
}

function field(text, name) {
  const match = text?.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'));
  return match ? Number(match[1]) : 0;
}

// Per thread: name, run time (ns), voluntary and involuntary switches.
function sample(pid) {
  const threads = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    const status = readProc(`/proc/${pid}/task/${tid}/status`);
    const schedstat = readProc(`/proc/${pid}/task/${tid}/schedstat`);
    if (!status || !schedstat) continue; // ended between the listing and the read
    threads.set(tid, {
      name: status.match(/^Name:\s+(.*)$/m)[1],
      runNs: Number(schedstat.split(' ')[0]),
      voluntary: field(status, 'voluntary_ctxt_switches'),
      involuntary: field(status, 'nonvoluntary_ctxt_switches'),
    });
  }
  return { at: performance.now(), threads };
}

function difference(before, after) {
  const out = { runNs: 0, voluntary: 0, involuntary: 0, byThread: new Map() };
  for (const [tid, now] of after.threads) {
    const then = before.threads.get(tid) ?? { runNs: 0, voluntary: 0, involuntary: 0 };
    const d = { runNs: now.runNs - then.runNs, voluntary: now.voluntary - then.voluntary,
      involuntary: now.involuntary - then.involuntary };
    out.runNs += d.runNs;
    out.voluntary += d.voluntary;
    out.involuntary += d.involuntary;
    const key = now.name;
    const sum = out.byThread.get(key) ?? { voluntary: 0, runNs: 0 };
    sum.voluntary += d.voluntary;
    sum.runNs += d.runNs;
    out.byThread.set(key, sum);
  }
  return out;
}

// Seconds since the agent's process began, from its start time in
// /proc/PID/stat (clock ticks after boot) and the system's uptime.
function agentAgeSeconds(pid) {
  const stat = readProc(`/proc/${pid}/stat`);
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const uptime = Number(readProc('/proc/uptime').split(' ')[0]);
  return uptime - startTicks / CLOCK_TICKS;
}

async function measure(label, pid) {
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  const ageAtStart = agentAgeSeconds(pid);
  const first = sample(pid);
  const seconds = [];
  let previous = first;
  for (let s = 0; s < SECONDS; ++s) {
    await new Promise((r) => setTimeout(r, first.at + (s + 1) * 1000 - performance.now()));
    const now = sample(pid);
    const d = difference(previous, now);
    if (d.voluntary > 0) seconds.push({ second: s, wakeUps: d.voluntary, age: ageAtStart + s });
    previous = now;
  }
  const total = difference(first, previous);
  const elapsed = (previous.at - first.at) / 1000;
  const pssKiB = field(readProc(`/proc/${pid}/smaps_rollup`), 'Pss');
  // A second holds a heartbeat tick when the agent's age crosses a multiple
  // of the interval in it (a second's slack either side for the start-up).
  const heartbeat = (age) => {
    const k = Math.round((age + 0.5) / HEARTBEAT_S);
    return k > 0 && Math.abs(age + 0.5 - k * HEARTBEAT_S) <= 1.5;
  };
  const outside = seconds.filter((s) => !heartbeat(s.age));
  return { label, elapsed, pssKiB, total, seconds, outside };
}

function report(result, { noSession }) {
  const { label, elapsed, pssKiB, total, seconds, outside } = result;
  const pssMiB = pssKiB / 1024;
  const cpu = (total.runNs / 1e9 / elapsed) * 100;
  const verdict = (ok) => (ok ? 'met' : 'missed');
  console.log(`${label}, ${elapsed.toFixed(0)} s:`);
  console.log(`  PSS       ${pssMiB.toFixed(1)} MiB (target <= ${TARGETS.pssMiB} MiB: ${verdict(pssMiB <= TARGETS.pssMiB)})`);
  console.log(`  CPU       ${(total.runNs / 1e6).toFixed(1)} ms = ${cpu.toFixed(4)} % of one core `
    + `(target < ${TARGETS.cpuPercent} %: ${verdict(cpu < TARGETS.cpuPercent)})`);
  console.log(`  wake-ups  ${(total.voluntary / elapsed).toFixed(2)}/s (${total.voluntary} in ${seconds.length} `
    + `of ${elapsed.toFixed(0)} seconds; ${total.involuntary} preemptions)`);
  const busy = [...total.byThread].filter(([, t]) => t.voluntary > 0)
    .map(([name, t]) => `${name} ${t.voluntary}`).join(', ');
  if (busy) console.log(`  by thread ${busy}`);
  if (noSession) {
    const beats = seconds.length - outside.length;
    console.log(`  wake-ups outside the heartbeat's seconds: ${outside.reduce((n, s) => n + s.wakeUps, 0)}`
      + `${beats ? ` (heartbeat ticked in ${beats} second(s))` : ''} `
      + `(target 0: ${verdict(outside.length === 0)})`);
    if (outside.length) {
      console.log(`  seconds with wake-ups: ${outside.map((s) => `${s.second}s:${s.wakeUps}`).join(' ')}`);
    }
  }
}

async function main() {
  server = await startDevserver(ROOT, work);
  desktop.installEditor();
  await desktop.startShell();
  const page = new Page(server.origin, desktop.pair(server.origin));
  const agent = await desktop.startAgent(program);
  report(await measure('no session', agent.pid), { noSession: true });

  const { ticket } = await server.control('POST', 'tickets', { owner: 'bench' });
  for (let i = 0; i < SESSIONS; ++i) {
    const objectId = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    const filename = `notes-${i}.txt`;
    await server.control('POST', 'files', { object_id: objectId, name: filename, content_type: 'text/plain',
      content: `Session ${i}\n`.repeat(100) });
    await page.status();
    await page.open({ objectId, filename, ticket });
    await until(`editor ${i + 1}`, () => desktop.editors().length === i + 1);
  }
  await until(`${SESSIONS} open files`, async () => (await (await fetch(`${AGENT}/status`,
    { headers: { Origin: server.origin } })).json()).open === SESSIONS);
  report(await measure(`${SESSIONS} watched sessions`, agent.pid), { noSession: false });
  if (agent.exitCode !== null) throw new Error('the agent ended during the measurement');
}

let status = 0;
try {
  await main();
} catch (error) {
  status = 1;
  console.error(`bench/idle-agent failed: ${error.message}\n(logs in ${work})`);
  console.error(desktop.read('agent.log').split('\n').slice(-15).join('\n'));
}
await desktop.stopAll();
if (server) await server.stop();
if (status === 0) fs.rmSync(work, { recursive: true, force: true });
process.exit(status);
