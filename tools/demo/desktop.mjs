// A private desktop for the benchmarks that drive the real korvanel-desk
// program (bench/e2e, bench/idle-agent): a HOME with its own XDG folders, a
// scripted editor made the default application for text/plain, the tray host
// and the notification server, a site allowed and paired by writing the trust
// files the agent reads at start, and the web page's two loopback calls.
// Run it under `xvfb-run -a dbus-run-session`.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const AGENT = 'http://127.0.0.1:17891';
// Bounds a single wait on a loaded machine; never a synchronisation.
export const FAIL_SAFE_MS = 60000;

// Checks `done` after each short tick until it returns a truthy value; throws
// when the fail-safe bound passes first.
export async function until(what, done, tickMs = 20) {
  const deadline = Date.now() + FAIL_SAFE_MS;
  for (;;) {
    const value = await done();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for: ${what}`);
    await new Promise((r) => setTimeout(r, tickMs));
  }
}

// Milliseconds since the epoch with microseconds, on the clock the editor's
// $EPOCHREALTIME reads.
export function wallMs() {
  return performance.timeOrigin + performance.now();
}

export class Desktop {
  constructor(work) {
    this.work = work;
    this.children = [];
    this.home = path.join(work, 'home');
    this.markers = path.join(work, 'editor');
    this.env = { ...process.env, HOME: this.home };
    for (const [name, dir] of [['XDG_CONFIG_HOME', 'config'], ['XDG_DATA_HOME', 'data'],
      ['XDG_STATE_HOME', 'state'], ['XDG_CACHE_HOME', 'cache'], ['XDG_RUNTIME_DIR', 'runtime'],
      ['XDG_CONFIG_DIRS', 'etc']]) {
      this.env[name] = path.join(this.home, dir);
      fs.mkdirSync(this.env[name], { recursive: true, mode: 0o700 });
    }
    delete this.env.XDG_CURRENT_DESKTOP;
    delete this.env.DESKTOP_SESSION;
    this.stateRoot = path.join(this.env.XDG_STATE_HOME, 'korvanel-desk');
    this.editor = path.join(work, 'bench-editor');
    fs.mkdirSync(this.markers, { recursive: true });
  }

  launch(command, args, logName) {
    const log = fs.openSync(path.join(this.work, logName), 'w', 0o600);
    const child = spawn(command, args, { stdio: ['ignore', log, log], env: this.env });
    fs.closeSync(log);
    child.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    this.children.push(child);
    return child;
  }

  async stopAll() {
    for (const pid of this.editorPids()) {
      try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
    }
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await Promise.race([child.exited, new Promise((r) => setTimeout(r, 10000).unref())]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    this.children = [];
  }

  // The editor records when its process began ($EPOCHREALTIME, the first
  // thing it does) in "started-PID", holds the file open and then waits
  // without waking until it is sent SIGTERM: `sleep` inherits the open file.
  installEditor() {
    fs.writeFileSync(this.editor, `#!/bin/bash
started=$EPOCHREALTIME
exec 3<"$1"
printf '%s %s\\n' "$started" "$1" > '${this.markers}/.started-'$$
mv '${this.markers}/.started-'$$ '${this.markers}/started-'$$
exec sleep infinity
`, { mode: 0o700 });
    const apps = path.join(this.env.XDG_DATA_HOME, 'applications');
    fs.mkdirSync(apps, { recursive: true });
    fs.writeFileSync(path.join(apps, 'korvanel-bench-editor.desktop'),
      `[Desktop Entry]\nType=Application\nName=Bench editor\nExec=${this.editor} %f\nMimeType=text/plain;\n`);
    fs.writeFileSync(path.join(this.env.XDG_CONFIG_HOME, 'mimeapps.list'),
      '[Default Applications]\ntext/plain=korvanel-bench-editor.desktop\n');
  }

  // The editors that recorded their start: [{pid, startedMs, file}].
  editors() {
    return fs.readdirSync(this.markers).filter((n) => n.startsWith('started-')).map((name) => {
      const [started, file] = fs.readFileSync(path.join(this.markers, name), 'utf8').trim().split(' ');
      return { pid: Number(name.slice('started-'.length)), startedMs: Number(started) * 1000, file, name };
    });
  }

  editorPids() {
    try { return this.editors().map((e) => e.pid); } catch { return []; }
  }

  // Ends an editor as a user closing it would, and forgets its marker.
  closeEditor(editor) {
    try { process.kill(editor.pid, 'SIGTERM'); } catch { /* already gone */ }
    fs.rmSync(path.join(this.markers, editor.name), { force: true });
  }

  async startShell() {
    this.launch('dunst', [], 'dunst.log');
    this.launch('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '160',
      '--height', '32', '--transparent', 'false', '--SetDockType', 'false'], 'trayer.log');
    const bus = spawnSync('gdbus', ['wait', '--session', '--timeout', '40', 'org.freedesktop.Notifications'],
      { env: this.env });
    if (bus.status !== 0) throw new Error('dunst did not start');
    await until('the tray host', () => spawnSync('xdotool', ['search', '--onlyvisible', '--class', 'trayer'],
      { encoding: 'utf8' }).stdout.trim() !== '', 100);
  }

  // Allows the site and pairs a fresh secret with it, as an accepted
  // enrolment leaves them; returns the secret.
  pair(origin) {
    const secret = crypto.randomBytes(32).toString('base64url');
    fs.mkdirSync(this.stateRoot, { recursive: true, mode: 0o700 });
    const write = (name, value) => fs.writeFileSync(path.join(this.stateRoot, name), JSON.stringify(value),
      { mode: 0o600 });
    write('origins-user.json', { promptUnknownOrigins: true, origins: [origin] });
    write('origins-pair.json', { secrets: { [origin]: [secret] } });
    return secret;
  }

  async startAgent(program) {
    this.agent = this.launch(program, [], 'agent.log');
    await until('the agent on 127.0.0.1:17891', async () => {
      if (this.agent.exitCode !== null) throw new Error(`the agent ended: ${this.read('agent.log')}`);
      try { await fetch(`${AGENT}/status`); return true; } catch { return false; }
    }, 100);
    return this.agent;
  }

  read(name) {
    try { return fs.readFileSync(path.join(this.work, name), 'utf8'); } catch { return ''; }
  }

  // Session folders under the state root.
  sessionFolders() {
    return fs.readdirSync(this.stateRoot, { withFileTypes: true }).filter((e) => e.isDirectory()).length;
  }
}

// What a page of the site does to have the agent open a file: GET /status
// with a challenge (the agent proves it holds the secret), then POST /open
// with a fresh challenge and the page's MAC over it. `beforeOpen` runs just
// before the open request is sent.
export class Page {
  constructor(origin, secret) {
    this.origin = origin;
    this.key = Buffer.from(secret, 'base64url');
  }

  mac(challenge) {
    return crypto.createHmac('sha256', this.key).update(`v1\n${this.origin}\n${challenge}`).digest('hex');
  }

  async status() {
    const challenge = crypto.randomBytes(24).toString('base64url');
    const answer = await fetch(`${AGENT}/status?c=${challenge}`, { headers: { Origin: this.origin } });
    const body = await answer.json();
    if (!(body.macs || []).includes(this.mac(challenge))) {
      throw new Error(`the agent did not prove the pairing: ${answer.status} ${JSON.stringify(body)}`);
    }
    return body;
  }

  async open({ objectId, filename, ticket }, beforeOpen = () => {}) {
    const challenge = crypto.randomBytes(24).toString('base64url');
    const request = {
      method: 'POST',
      headers: {
        Origin: this.origin, 'Content-Type': 'application/json',
        'X-Korvanel-Desk-Challenge': challenge, 'X-Korvanel-Desk-Mac': this.mac(challenge),
      },
      body: JSON.stringify({ origin: this.origin, objectId, filename, token: ticket, mode: 'edit' }),
    };
    const sent = beforeOpen();
    const answer = await fetch(`${AGENT}/open`, request);
    const text = await answer.text();
    if (answer.status !== 200) throw new Error(`open refused: ${answer.status} ${text}`);
    return sent;
  }
}

// The development web-application server on a free port; resolves to
// { origin, control(method, path, body), stop() }.
export async function startDevserver(root, work) {
  const child = spawn('node', [path.join(root, 'tools/devserver/server.mjs'), '--port', '0',
    '--data', path.join(work, 'server'), '--quiet'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0]);
    });
    child.on('exit', () => reject(new Error('the devserver did not start')));
  });
  const origin = line.split(' ').pop();
  const control = async (method, where, body) => {
    const answer = await fetch(`${origin}/__control/${where}`, {
      method, headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (answer.status >= 300) throw new Error(`${method} ${where}: ${answer.status} ${await answer.text()}`);
    return answer.headers.get('content-type')?.includes('json') ? answer.json() : answer.text();
  };
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null) { resolve(); return; }
    child.on('exit', resolve);
    child.kill('SIGTERM');
  });
  return { origin, control, stop };
}
