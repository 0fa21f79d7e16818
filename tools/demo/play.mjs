// Plays the demo on a desktop of its own (run under xvfb-run and
// dbus-run-session by scripts/demo): a tray host, a notification server, the
// agent, headless Chromium on the demo page and a scripted editor, narrating
// each step as it happens. Exits 0 only when every step was seen.
//
// Environment: KORVANEL_DESK (the program), DEMO_WORK (an empty folder),
// DEMO_ORIGIN (the devserver), DEMO_TEXT_ID (the text file's object id), and
// DEMO_AUDIT=1 to check afterwards that no secret reached a log or a state
// file and that the state files are private, DEMO_KILL_RUN=1 to edit the file
// a second time and kill the editor by SIGKILL while it holds the file.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(path.join(ROOT, 'tests/browser/package.json'))('playwright-core');
const DESK = process.env.KORVANEL_DESK;
const WORK = process.env.DEMO_WORK;
const ORIGIN = process.env.DEMO_ORIGIN;
const TEXT_ID = process.env.DEMO_TEXT_ID;
const AGENT = 'http://127.0.0.1:17891';
// Bounds a single wait on a loaded machine; never a synchronisation.
const FAIL_SAFE_MS = 60000;

const started = Date.now();
function step(text) {
  const seconds = ((Date.now() - started) / 1000).toFixed(1).padStart(5);
  console.log(`[${seconds}s] ${text}`);
}

// ---- processes ---------------------------------------------------------------

const children = [];
function launch(command, args, logName, env = process.env) {
  const log = fs.openSync(path.join(WORK, logName), 'w', 0o600);
  const child = spawn(command, args, { stdio: ['ignore', log, log], env });
  fs.closeSync(log);
  child.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  children.push(child);
  return child;
}
async function stopAll() {
  // The agent starts the editor through the desktop's launcher, in a session
  // of its own, so it is stopped by the pid it wrote.
  const editor = Number(read(path.join(markers, 'pid')));
  if (editor > 0) {
    try { process.kill(editor, 'SIGTERM'); } catch { /* already gone */ }
  }
  for (const child of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await Promise.race([child.exited, new Promise((r) => setTimeout(r, 10000).unref())]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => { stopAll().finally(() => process.exit(130)); });
}

function run(command, args) {
  return spawnSync(command, args, { encoding: 'utf8' });
}

// Checks `done` after each short tick until it returns a truthy value; throws
// when the fail-safe bound passes first.
async function until(what, done) {
  const deadline = Date.now() + FAIL_SAFE_MS;
  for (;;) {
    const value = await done();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The devserver's request log: resolves when the request reached the server.
async function serverSaw(method, requestPath, since = 0) {
  const query = new URLSearchParams({ method, path: requestPath, since: String(since),
    timeout_ms: String(FAIL_SAFE_MS) });
  const answer = await fetch(`${ORIGIN}/__control/log/wait?${query}`);
  if (answer.status !== 200) throw new Error(`the server never saw ${method} ${requestPath}`);
  const { entries } = await answer.json();
  return entries[0];
}

// A log entry once the server has answered it.
async function finished(entry) {
  const { entries } = await (await fetch(`${ORIGIN}/__control/log?since=${entry.seq - 1}`)).json();
  return entries.find((e) => e.seq === entry.seq) ?? entry;
}

function read(file) {
  try { return fs.readFileSync(file, 'utf8'); } catch { return ''; }
}

function screenshot(name, window = 'root') {
  const file = path.join(WORK, 'screenshots', `${name}.png`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  if (run('import', ['-window', window, file]).status !== 0) throw new Error(`no screenshot ${name}`);
  return file;
}

function visibleWindows(...args) {
  const found = run('xdotool', ['search', '--onlyvisible', ...args]);
  return found.status === 0 ? found.stdout.split('\n').filter(Boolean) : [];
}

// ---- the private desktop -------------------------------------------------------

const home = path.join(WORK, 'home');
const markers = path.join(WORK, 'editor');
const env = { ...process.env, HOME: home };
for (const [name, dir] of [['XDG_CONFIG_HOME', 'config'], ['XDG_DATA_HOME', 'data'],
  ['XDG_STATE_HOME', 'state'], ['XDG_CACHE_HOME', 'cache'], ['XDG_RUNTIME_DIR', 'runtime'],
  ['XDG_CONFIG_DIRS', 'etc']]) {
  env[name] = path.join(home, dir);
  fs.mkdirSync(env[name], { recursive: true, mode: 0o700 });
}
delete env.XDG_CURRENT_DESKTOP;
delete env.DESKTOP_SESSION;
const stateRoot = path.join(env.XDG_STATE_HOME, 'korvanel-desk');
const deskLog = path.join(stateRoot, 'desk.log');
let agent = null;

// The scripted editor: keeps the file open and saves twice, the second time
// the line the demo sends through one FIFO; it exits when the demo writes to
// another (or kills it). Two FIFOs, because a reader that opens the same FIFO
// again while the demo has not yet closed its end would see its end of file.
function installEditor() {
  fs.mkdirSync(markers, { recursive: true });
  run('mkfifo', [path.join(markers, 'edit.fifo'), path.join(markers, 'close.fifo')]);
  const editor = path.join(WORK, 'demo-editor');
  fs.writeFileSync(editor, `#!/bin/sh
m='${markers}'
echo $$ > "$m/pid"
printf '%s\\n' "$1" > "$m/started"
exec 3<"$1"
printf 'Edited in the demo editor.\\n' >> "$1"
: > "$m/saved"
read line < "$m/edit.fifo"
printf '%s\\n' "$line" >> "$1"
: > "$m/saved2"
read go < "$m/close.fifo"
`, { mode: 0o700 });
  const apps = path.join(env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'korvanel-demo-editor.desktop'),
    `[Desktop Entry]\nType=Application\nName=Demo editor\nExec=${editor} %f\nMimeType=text/plain;\n`);
  fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\ntext/plain=korvanel-demo-editor.desktop\n');
}

// The newest entry of the server's request log: later waits count only the
// requests made after it.
async function logMark() {
  const { entries } = await (await fetch(`${ORIGIN}/__control/log`)).json();
  return entries.length ? entries[entries.length - 1].seq : 0;
}

function occurrences(text, needle) {
  return text.split(needle).length - 1;
}

// The notification of the open file and the tray menu, as screenshots.
async function trayAndNotification() {
  await until('the notification', () => Number(run('dunstctl', ['count', 'displayed']).stdout) > 0);
  const notification = screenshot('notification');
  const [icon] = await until('the tray icon', () => visibleWindows('--class', 'korvanel-desk')
    .filter((w) => { const g = run('xdotool', ['getwindowgeometry', w]).stdout; return /Geometry: (\d|[1-3]\d)x/.test(g); }));
  run('xdotool', ['mousemove', '--window', icon, '8', '8', 'click', '1']);
  const menu = await until('the tray menu', () => {
    const menus = visibleWindows('--class', 'korvanel-desk').filter((w) => w !== icon);
    return menus.length > 0 && screenshot('tray-menu');
  });
  run('xdotool', ['key', 'Escape']);
  return { notification, menu };
}

// One editing session of notes.txt, from the page's button to the cleaned
// session folder; returns the server's copy, which must equal what the editor
// last saved. With `kill`, the editor is killed by SIGKILL right after its
// second save reached the disk, while it still holds the file: the agent must
// notice that nobody holds it any more and end the session as after a close.
async function editSession(page, { kill = false, screenshots = null } = {}) {
  const marker = (name) => path.join(markers, name);
  for (const name of ['pid', 'started', 'saved', 'saved2']) fs.rmSync(marker(name), { force: true });
  const since = await logMark();
  const before = read(deskLog);
  await page.evaluate(() => { document.getElementById('log').textContent = ''; });

  step('click "Edit locally" on notes.txt');
  await page.click(`button[data-object-id="${TEXT_ID}"]`);
  const pageLog = await page.waitForFunction(() => {
    const text = document.getElementById('log').textContent;
    return text.includes('open ') && text;
  }).then((h) => h.jsonValue());
  if (!pageLog.includes('status: 200, agent proven: true')) throw new Error(`status failed: ${pageLog}`);
  step('status read: the agent answered GET /status with the MAC the page expected');
  if (!pageLog.includes('200 {"ok":true}')) throw new Error(`open refused: ${pageLog}`);
  step('open accepted: POST /open answered {"ok":true}');

  const filePath = `/local-edit/files/${TEXT_ID}`;
  const lock = await serverSaw('POST', `${filePath}/lock`, since);
  step(`lock taken (server answered ${(await finished(lock)).status})`);
  const download = await serverSaw('GET', filePath, since);
  step(`file downloaded (server answered ${(await finished(download)).status})`);
  const opened = await until('the editor', () => read(marker('started')).trim());
  step(`editor started on ${opened}`);
  const during = await agentStatus();
  if (during.open !== 1) throw new Error(`the agent counts ${during.open} open files, not 1`);
  if (screenshots) await screenshots();

  await until('the edit', () => fs.existsSync(marker('saved')));
  step('edit saved by the editor');
  const put = await serverSaw('PUT', filePath, since);
  const uploads = occurrences(before, 'uploaded ');
  await until('the upload', () => occurrences(read(deskLog), 'uploaded ') > uploads);
  step(`uploaded (PUT answered ${(await finished(put)).status})`);

  const line = kill ? 'Saved just before the editor was killed.' : 'Edited again before closing.';
  fs.writeFileSync(marker('edit.fifo'), `${line}\n`);
  await until('the second edit', () => fs.existsSync(marker('saved2')));
  const onDisk = read(opened);
  step('second edit saved by the editor');
  if (kill) {
    process.kill(Number(read(marker('pid'))), 'SIGKILL');
    fs.rmSync(marker('pid'), { force: true });
    step('editor killed with SIGKILL while it still holds the file');
  } else {
    const second = await serverSaw('PUT', filePath, put.seq);
    await until('the second upload', () => occurrences(read(deskLog), 'uploaded ') > uploads + 1);
    step(`uploaded again (PUT answered ${(await finished(second)).status})`);
    fs.writeFileSync(marker('close.fifo'), 'close\n');
  }
  const closes = occurrences(before, 'closed ');
  await until('the close', () => occurrences(read(deskLog), 'closed ') > closes);
  step(kill ? 'the agent saw that no process holds the file any more' : 'editor closed');
  const unlock = await serverSaw('POST', `${filePath}/unlock`, since);
  step(`unlocked (server answered ${(await finished(unlock)).status})`);
  await until('the session folder removed', () => fs.readdirSync(stateRoot, { withFileTypes: true })
    .every((entry) => !entry.isDirectory()));
  step('session cleaned: no session folder is left under the state root');

  const counts = await agentStatus();
  if (counts.open !== 0 || counts.recovery !== 0) {
    throw new Error(`the agent still counts ${counts.open} open and ${counts.recovery} to recover`);
  }
  step('the agent counts no open file again');

  const copy = await (await fetch(`${ORIGIN}/__control/files/${TEXT_ID}`)).json();
  if (copy.content !== onDisk || copy.lock !== null) {
    throw new Error(`the server's copy is not the editor's last save or is still locked: ${JSON.stringify(copy)}\n`
      + `the editor's last save:\n${onDisk}`);
  }
  step(`the server's copy equals the editor's last save (${Buffer.byteLength(onDisk)} bytes) and is unlocked`);
  return copy;
}

async function main() {
  step(`setting: a private X server (${process.env.DISPLAY}), session bus, HOME=${home}`);
  installEditor();
  step('setting: the scripted editor is the default application for text/plain');

  launch('dunst', [], 'dunst.log', env);
  launch('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '160',
    '--height', '32', '--transparent', 'false', '--tint', '0xd0d0d0', '--SetDockType', 'false'],
  'trayer.log', env);
  if (run('gdbus', ['wait', '--session', '--timeout', '40', 'org.freedesktop.Notifications']).status !== 0) {
    throw new Error('dunst did not start');
  }
  await until('the tray host', () => visibleWindows('--class', 'trayer').length > 0);
  step('setting: trayer is the tray host, dunst the notification server');

  agent = launch(DESK, [], 'agent.log', env);
  await until('the agent on 127.0.0.1:17891', async () => {
    try { await fetch(`${AGENT}/status`); return true; } catch { return false; }
  });
  step(`the agent runs (pid ${agent.pid}) and answers on ${AGENT}`);

  const profile = path.join(WORK, 'chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, timeout: FAIL_SAFE_MS,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  children.push({ exitCode: null, signalCode: null, kill: () => context.close().catch(() => {}),
    exited: Promise.resolve() });
  const page = await context.newPage();
  page.setDefaultTimeout(FAIL_SAFE_MS);
  await page.goto(`${ORIGIN}/__pages/index.html`);
  await page.waitForSelector('body[data-ready="yes"]');
  step('Chromium (headless) shows the demo page');

  // A browser hands a launch URL of another scheme to its handler program.
  const launchUrl = await page.getAttribute('#enrol', 'href');
  step('click "Enrol this computer": the browser starts korvanel-desk with the launch URL');
  const before = new Set(visibleWindows('--name', '^Korvanel Desk$'));
  const second = launch(DESK, [launchUrl], 'enrol.log', env);
  if ((await second.exited) !== 0) throw new Error(`the second start failed: ${read(path.join(WORK, 'enrol.log'))}`);
  await until('the allow question', () => read(deskLog).includes(`setup prompt origin=${ORIGIN}`));
  const [alert] = await until('the allow dialog', () => {
    const fresh = visibleWindows('--name', '^Korvanel Desk$').filter((w) => !before.has(w));
    return fresh.length > 0 && fresh;
  });
  const alertShot = screenshot('allow-dialog');
  // Deny is the default button; Tab moves to Allow and Space presses it.
  run('xdotool', ['windowfocus', '--sync', alert, 'key', 'Tab', 'space']);
  await until('the site allowed', () => read(deskLog).includes(`allowlist add ${ORIGIN}`));
  step('enrolled: the allow dialog was answered "Allow" through the real window (xdotool)');

  let shots = {};
  const copy = await editSession(page, {
    screenshots: async () => { shots = await trayAndNotification(); },
  });
  console.log(`\nThe server's copy of ${copy.name} (revision ${copy.revision}):\n${copy.content}`);
  console.log(`Screenshots:\n  tray menu:    ${shots.menu}\n  notification: ${shots.notification}\n  allow dialog: ${alertShot}`);
  if (process.env.DEMO_KILL_RUN === '1') {
    step('again, and this time the editor is killed while it holds the file');
    await editSession(page, { kill: true });
  }
  const seen = await page.evaluate(() => ({ ...window.demoSeen,
    pairing: localStorage.getItem('korvanel-desk-pairing') }));
  await context.close();
  return seen;
}

// What the loopback API says about open files (asked from the page's origin,
// as the page would).
async function agentStatus() {
  const answer = await fetch(`${AGENT}/status`, { headers: { Origin: ORIGIN } });
  return answer.json();
}

// The pairing secret may only live in the pairing store; tickets, MACs and the
// secret appear nowhere else: not in the log, the state files or the agent's
// output. Every state file is 0600 and every folder 0700.
function audit(seen) {
  const faults = [];
  if (agent.exitCode !== 0) {
    faults.push(`the agent ended with ${agent.exitCode ?? agent.signalCode}:\n${read(path.join(WORK, 'agent.log'))}`);
  }
  const secrets = [...seen.macs.map((m) => ['a MAC', m]), ...seen.tickets.map((t) => ['the ticket', t]),
    ['the pairing secret', seen.pairing]];
  if (seen.macs.length < 3 || seen.tickets.length < 1 || !seen.pairing) {
    faults.push(`too little was recorded to audit: ${JSON.stringify(seen)}`);
  }
  const files = [path.join(WORK, 'agent.log'), path.join(WORK, 'enrol.log')];
  const walk = (dir) => {
    const mode = fs.statSync(dir).mode & 0o777;
    if (mode !== 0o700) faults.push(`${dir} has mode ${mode.toString(8)}, not 700`);
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        walk(full);
        continue;
      }
      const fileMode = fs.statSync(full).mode & 0o777;
      if (fileMode !== 0o600) faults.push(`${full} has mode ${fileMode.toString(8)}, not 600`);
      files.push(full);
    }
  };
  walk(stateRoot);
  for (const file of files) {
    const text = fs.readFileSync(file, 'latin1');
    for (const [what, secret] of secrets) {
      if (what === 'the pairing secret' && path.basename(file) === 'origins-pair.json') continue;
      if (secret && text.includes(secret)) faults.push(`${what} appears in ${file}`);
    }
  }
  if (faults.length) throw new Error(`secrets audit failed:\n  ${faults.join('\n  ')}`);
  step(`secrets audit: ${secrets.length} secrets absent from ${files.length} files; modes 0600/0700`);
}

let status = 0;
try {
  const seen = await main();
  await stopAll();
  if (process.env.DEMO_AUDIT === '1') audit(seen);
  step('the demo passed');
} catch (error) {
  status = 1;
  console.error(`demo failed: ${error.message}\n(logs in ${WORK})`);
  console.error(read(deskLog).split('\n').slice(-15).join('\n'));
}
await stopAll();
process.exit(status);
