// Starts the built zelkvpn-core.exe in a home of its own: APPDATA and the per-user key folder
// (XDG_DATA_HOME) point into a temporary folder, and app.json asks for port 0 so the core binds
// an ephemeral port and names it in its "listening" line. Never port 17333: several test runs
// share this machine. The SOCKS port a connect opens is a free one too, never the default 10808.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const READY_TIMEOUT_MS = 15000;
const STOP_TIMEOUT_MS = 5000;
const LISTENING = /api: listening on http:\/\/127\.0\.0\.1:(\d+)\//;

// A loopback port the system picked and nobody listens on now.
async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Whether something accepts connections on a loopback port.
export function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// The processes whose parent is `pid`, as { pid, name } from /proc (the name is the kernel's
// "comm", the program file's name cut to 15 characters).
function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
    } catch (_) {
      continue;  // ended while we looked
    }
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so split after the last ')'.
    const close = stat.lastIndexOf(')');
    const ppid = Number(stat.slice(close + 2).split(' ')[1]);
    if (ppid === pid) found.push({ pid: Number(entry), name: stat.slice(stat.indexOf('(') + 1, close) });
  }
  return found;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (_) {
    return false;
  }
}

export function coreExecutable() {
  const binDir = process.env.ZELK_BIN_DIR;
  if (!binDir) throw new Error('ZELK_BIN_DIR is not set (run through ctest)');
  return path.join(binDir, 'zelkvpn-core.exe');
}

export class Core {
  constructor(appData) {
    this.appData = appData;
    this.dataDir = path.join(appData, 'ZelkVPN');
    // The machine folder of this core alone; its user's folder holds the core's files and logs.
    this.programData = path.join(appData, 'programdata');
    this.coreDir = path.join(this.programData, 'ZelkVPN', 'users', String(process.geteuid()));
    this.logsDir = path.join(this.coreDir, 'logs');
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

  // The programs the core runs now (the stand-in xray.exe and tun2socks.exe while connected).
  children() {
    return this.child && this.child.exitCode === null ? childrenOf(this.child.pid) : [];
  }

  async launch() {
    this.socksPort = await freePort();
    fs.writeFileSync(path.join(this.dataDir, 'app.json'),
      JSON.stringify({ HTTPListen: '127.0.0.1:0', LocalSocksPort: this.socksPort }));
    this.child = spawn(coreExecutable(), [], {
      cwd: this.appData,
      env: {
        ...process.env,
        APPDATA: this.appData,
        PROGRAMDATA: this.programData,
        XDG_DATA_HOME: path.join(this.appData, 'keys'),
      },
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

  // Ends the core and whatever it still runs. Its programs receive SIGKILL when the core dies
  // (parent-death signal); one that is still there after the wait is ended here by its id.
  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      const left = this.children();
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_TIMEOUT_MS);
      await this.exited;
      clearTimeout(timer);
      const deadline = Date.now() + STOP_TIMEOUT_MS;
      while (left.some((c) => alive(c.pid)) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      for (const c of left.filter((c) => alive(c.pid))) process.kill(c.pid, 'SIGKILL');
    }
    fs.rmSync(this.appData, { recursive: true, force: true });
  }
}

// A core on a fresh APPDATA folder. logFiles: { 'xray-access.log': text or Buffer, ... } are
// written into the core's logs/ (its folder in the machine folder) before the start.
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

// A share link the core imports. Without a fingerprint the core refuses to connect with it;
// with one (such as "chrome") it connects on this machine's simulated host.
export function vlessLink(name, { fingerprint } = {}) {
  const fp = fingerprint ? `&fp=${fingerprint}` : '';
  return 'vless://11111111-2222-3333-4444-555555555555@127.0.0.1:8443' +
    `?type=tcp&security=reality&pbk=${'A'.repeat(43)}&sid=abcdef&sni=localhost${fp}#${encodeURIComponent(name)}`;
}
