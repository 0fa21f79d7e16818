// Times, in one run, the path from a page's `POST /open` to the editor's
// start through the real korvanel-desk, against the peer: curl making the same
// two requests (lock, then GET of the file) on one connection and then
// starting the same editor. Run by bench/e2e/run under xvfb-run and
// dbus-run-session.
//
//   node bench/e2e/drive.mjs PROGRAM RUNS
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { AGENT, Desktop, FAIL_SAFE_MS, Page, startDevserver, until, wallMs } from '../../tools/demo/desktop.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const [program, runsText = '30'] = process.argv.slice(2);
const runs = Number(runsText);
const WARM_UP = 3;
const TARGET = 1.5;
const HOLD_MS = 2500;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvanel-bench-e2e-'));
const desktop = new Desktop(work);
let server = null;

const file = { objectId: '3b9d6a52-7c1e-4f0a-9d3b-5e8f2a1c4d70', filename: 'notes.txt' };
// A text file of a few pages: the agent's own costs, not the network's, show.
const content = 'Meeting notes: a line of a text file that a person would edit.\n'.repeat(300);

async function logMark() {
  const { entries } = await server.control('GET', 'log');
  return entries.length ? entries[entries.length - 1].seq : 0;
}

async function unlocked() {
  return until('the lock released', async () => (await server.control('GET', `files/${file.objectId}`)).lock === null);
}

async function ours(page) {
  await page.status();
  const since = await logMark();
  const sent = await page.open(file, wallMs);
  const [editor] = await until('the editor', () => desktop.editors()[0] && desktop.editors());
  // The agent reports a close only of a file it once saw held, and it looks
  // for holders on its watcher's one-second ticks; nothing outside tells
  // when it has looked, so the editor holds the file for a few ticks. The
  // time measured ended with the editor's start.
  await new Promise((r) => setTimeout(r, HOLD_MS));
  desktop.closeEditor(editor);
  // The session ends as after a close: unlock, folder removed, nothing open.
  const query = new URLSearchParams({ method: 'POST', path: `/local-edit/files/${file.objectId}/unlock`,
    since: String(since), timeout_ms: String(FAIL_SAFE_MS) });
  await server.control('GET', `log/wait?${query}`);
  await unlocked();
  await until('the session ended', async () => desktop.sessionFolders() === 0
    && (await (await fetch(`${AGENT}/status`, { headers: { Origin: server.origin } })).json()).open === 0);
  return editor.startedMs - sent;
}

function exited(child) {
  return new Promise((resolve, reject) => child.on('exit', (code) => (code === 0 ? resolve()
    : reject(new Error(`${child.spawnargs[0]} ended with ${code}`)))));
}

async function peer(ticket) {
  const target = path.join(work, 'peer', file.filename);
  fs.rmSync(path.dirname(target), { recursive: true, force: true });
  fs.mkdirSync(path.dirname(target), { mode: 0o700 });
  const url = `${server.origin}/local-edit/files/${file.objectId}`;
  const started = wallMs();
  const curl = spawn('curl', ['-sf', '-o', '/dev/null', '-X', 'POST', '-H', `Authorization: Bearer ${ticket}`,
    '-H', 'Accept: application/json', `${url}/lock`,
    '--next', '-sf', '-o', target, '-H', `Authorization: Bearer ${ticket}`, url], { stdio: 'ignore' });
  await exited(curl);
  spawn(desktop.editor, [target], { stdio: 'ignore', env: desktop.env, detached: true }).unref();
  const [editor] = await until('the editor', () => desktop.editors()[0] && desktop.editors());
  desktop.closeEditor(editor);
  if (fs.readFileSync(target, 'utf8') !== content) throw new Error('curl did not fetch the file');
  await server.control('POST', `files/${file.objectId}/unlock`);
  return editor.startedMs - started;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

async function main() {
  server = await startDevserver(ROOT, work);
  desktop.installEditor();
  await desktop.startShell();
  const page = new Page(server.origin, desktop.pair(server.origin));
  await desktop.startAgent(program);
  await server.control('POST', 'files', { object_id: file.objectId, name: file.filename,
    content_type: 'text/plain', content });
  const { ticket } = await server.control('POST', 'tickets', { owner: 'bench' });
  file.ticket = ticket;

  for (let i = 0; i < WARM_UP; ++i) {
    await ours(page);
    await peer(ticket);
  }
  const times = { ours: [], peer: [] };
  // Each pair runs in the other order than the one before, so that neither
  // side always follows the other.
  for (let i = 0; i < runs; ++i) {
    const order = i % 2 ? ['peer', 'ours'] : ['ours', 'peer'];
    for (const side of order) times[side].push(side === 'ours' ? await ours(page) : await peer(ticket));
  }
  const agent = median(times.ours);
  const curl = median(times.peer);
  const ratio = agent / curl;
  const spread = (v) => `${Math.min(...v).toFixed(1)}..${Math.max(...v).toFixed(1)}`;
  console.log(`POST /open to editor started, medians of ${runs} runs each (alternating):`);
  console.log(`  korvanel-desk       ${agent.toFixed(1)} ms (range ${spread(times.ours)} ms)`);
  console.log(`  curl lock+GET, exec ${curl.toFixed(1)} ms (range ${spread(times.peer)} ms)`);
  console.log(`  ratio ${ratio.toFixed(2)} (target: <= ${TARGET}: ${ratio <= TARGET ? 'met' : 'missed'})`);
}

let status = 0;
try {
  await main();
} catch (error) {
  status = 1;
  console.error(`bench/e2e failed: ${error.message}\n(logs in ${work})`);
  console.error(desktop.read('agent.log').split('\n').slice(-15).join('\n'));
}
await desktop.stopAll();
if (server) await server.stop();
if (status === 0) fs.rmSync(work, { recursive: true, force: true });
process.exit(status);
