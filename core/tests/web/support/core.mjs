// Starts the built zelkvpn-core.exe in a home of its own: APPDATA and the per-user key folder
// (XDG_DATA_HOME) point into a temporary folder, and app.json asks for port 0 so the core binds
// an ephemeral port and names it in its "listening" line. Never port 17333: several test runs
// share this machine.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const READY_TIMEOUT_MS = 15000;
const STOP_TIMEOUT_MS = 5000;
const LISTENING = /api: listening on http:\/\/127\.0\.0\.1:(\d+)\//;

export function coreExecutable() {
  const binDir = process.env.ZELK_BIN_DIR;
  if (!binDir) throw new Error('ZELK_BIN_DIR is not set (run through ctest)');
  return path.join(binDir, 'zelkvpn-core.exe');
}

export class Core {
  constructor(appData) {
    this.appData = appData;
    this.dataDir = path.join(appData, 'ZelkVPN');
    this.logsDir = path.join(this.dataDir, 'logs');
    this.output = '';
    this.child = null;
    this.exited = null;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // Sends one API request; resolves with { status, headers, text, json }.
  async request(method, pathAndQuery, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
    }
    const res = await fetch(this.url + pathAndQuery, init);
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch (_) {
      json = undefined;
    }
    return { status: res.status, headers: res.headers, text, json };
  }

  // The status of a request sent byte for byte, so a method keeps its case (fetch and
  // node:http upper-case "get" and "delete").
  async rawStatus(method, target) {
    const socket = net.connect(this.port, '127.0.0.1');
    socket.setEncoding('latin1');
    let reply = '';
    socket.on('data', (d) => (reply += d));
    await new Promise((resolve, reject) => {
      socket.once('error', reject);
      socket.once('connect', resolve);
    });
    socket.write(`${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:${this.port}\r\nConnection: close\r\n\r\n`);
    await new Promise((resolve) => {
      socket.on('data', () => reply.includes('\r\n') && resolve());
      socket.once('close', resolve);
    });
    socket.destroy();
    const match = /^HTTP\/1\.1 (\d{3})/.exec(reply);
    if (!match) throw new Error(`no status line in ${JSON.stringify(reply.slice(0, 80))}`);
    return Number(match[1]);
  }

  async launch() {
    fs.writeFileSync(path.join(this.dataDir, 'app.json'), JSON.stringify({ HTTPListen: '127.0.0.1:0' }));
    this.child = spawn(coreExecutable(), [], {
      cwd: this.appData,
      env: { ...process.env, APPDATA: this.appData, XDG_DATA_HOME: path.join(this.appData, 'keys') },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    this.port = await new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`zelkvpn-core.exe did not listen within ${READY_TIMEOUT_MS} ms:\n${this.output}`)),
        READY_TIMEOUT_MS);
      const take = (chunk) => {
        this.output += chunk;
        const match = LISTENING.exec(this.output);
        if (match) {
          clearTimeout(timer);
          resolve(Number(match[1]));
        }
      };
      this.child.stdout.on('data', take);
      this.child.stderr.on('data', take);
      this.exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`zelkvpn-core.exe ended (${code ?? signal}) before listening:\n${this.output}`));
      });
    });
  }

  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_TIMEOUT_MS);
      await this.exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.appData, { recursive: true, force: true });
  }
}

// A core on a fresh APPDATA folder. logFiles: { 'xray-access.log': text or Buffer, ... } are
// written into the data folder's logs/ before the start.
export async function startCore({ logFiles } = {}) {
  const appData = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-core-test-'));
  const core = new Core(appData);
  fs.mkdirSync(core.dataDir, { recursive: true });
  if (logFiles) {
    fs.mkdirSync(core.logsDir, { recursive: true });
    for (const [name, data] of Object.entries(logFiles)) fs.writeFileSync(path.join(core.logsDir, name), data);
  }
  try {
    await core.launch();
  } catch (err) {
    await core.stop();
    throw err;
  }
  return core;
}

// A share link the core imports (nothing in it is checked before a connect).
export function vlessLink(name, host = '127.0.0.1', port = 8443) {
  return `vless://11111111-2222-3333-4444-555555555555@${host}:${port}` +
    `?type=tcp&security=reality&pbk=${'A'.repeat(43)}&sid=abcdef&sni=localhost#${encodeURIComponent(name)}`;
}
