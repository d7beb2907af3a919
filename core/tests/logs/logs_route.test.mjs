// GET and DELETE /api/logs against the built core, with prepared proxy logs in the core's logs/
// (its folder in the machine folder).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import { startCore } from '../web/support/core.mjs';

const MiB = 1024 * 1024;
let core;

afterEach(async () => {
  await core?.stop();
  core = undefined;
});

async function getLogs(query = '') {
  const res = await core.request('GET', '/api/logs' + query);
  assert.equal(res.status, 200, res.text);
  assert.equal(res.headers.get('content-type'), 'application/json');
  return res.json.logs;
}

const lines = (n, prefix) => Array.from({ length: n }, (_, i) => `${prefix} ${i}`).join('\n') + '\n';

test('no log files: an empty list', async () => {
  core = await startCore();
  const res = await core.request('GET', '/api/logs');
  assert.equal(res.status, 200);
  assert.equal(res.text, '{"logs":[]}\n');
});

test('limit: up to limit lines of each file, 200 for a missing or unusable value', async () => {
  core = await startCore({ logFiles: { 'xray-access.log': lines(250, 'a'), 'xray-error.log': lines(230, 'e') } });
  const cases = [
    ['', 200], ['?limit=abc', 200], ['?limit=0', 200], ['?limit=-5', 200], ['?limit=', 200],
    ['?limit=10', 10], ['?limit=%31%30', 10], ['?limit=3&limit=50', 3], ['?limit=1000', 250],
  ];
  for (const [query, perFile] of cases) {
    const logs = await getLogs(query);
    const access = logs.filter((e) => e.source === 'xray-access');
    const error = logs.filter((e) => e.source === 'xray-error');
    assert.equal(access.length, perFile, query);
    assert.equal(error.length, Math.min(perFile, 230), query);
    // The access log's entries come first, each file's newest last.
    assert.deepEqual(logs, [...access, ...error], query);
    assert.equal(access.at(-1).line, 'a 249', query);
    assert.equal(error.at(-1).line, 'e 229', query);
  }
});

test('entries: times, levels, carriage returns and blank lines', async () => {
  const access = [
    'old line that falls outside the limit',
    '2024/01/02 03:04:05.123456 [Info] accepted tcp:example.org:443',
    '',
    '2024-05-06T07:08:09+03:00 [Warning] slow handshake',
    '   ',
    '2024-05-06 07:08:09 plain dashes',
    'no time: an error and a warning',
    '',
    '[Debug] dns query',
    'last line\r',
  ].join('\n') + '\n';
  const error = 'failed to read something\r\n2024/01/02 03:04:05 [Error] boom\r\n';
  core = await startCore({ logFiles: { 'xray-access.log': access, 'xray-error.log': error } });

  // The last nine lines include three blank ones: six entries.
  const logs = await getLogs('?limit=9');
  assert.deepEqual(logs, [
    { source: 'xray-access', line: '[Info] accepted tcp:example.org:443', level: 'info', timestamp: '2024-01-02T03:04:05Z' },
    { source: 'xray-access', line: '[Warning] slow handshake', level: 'warning', timestamp: '2024-05-06T07:08:09+03:00' },
    { source: 'xray-access', line: 'plain dashes', level: 'info', timestamp: '2024-05-06T07:08:09Z' },
    { source: 'xray-access', line: 'no time: an error and a warning', level: 'error' },
    { source: 'xray-access', line: '[Debug] dns query', level: 'debug' },
    { source: 'xray-access', line: 'last line', level: 'info' },
    { source: 'xray-error', line: 'failed to read something', level: 'warning' },
    { source: 'xray-error', line: '[Error] boom', level: 'error', timestamp: '2024-01-02T03:04:05Z' },
  ]);

  fs.writeFileSync(path.join(core.logsDir, 'xray-error.log'), 'dial tcp refused\n');
  fs.writeFileSync(path.join(core.logsDir, 'xray-access.log'), 'dial tcp refused\n');
  assert.deepEqual((await getLogs()).map((e) => e.level), ['info', 'warning']);
});

test('a log over 5 MiB is cut to its last 5 MiB; a request reads whole lines of its last MiB', async () => {
  // Two-byte characters throughout, and a final line padded so that the cut 5 MiB before the
  // end falls inside one of them. Long lines keep the tail within the most lines one request
  // gets.
  const parts = [];
  const word = 'é'.repeat(500);
  for (let i = 0, size = 0; size < 6 * MiB; i++) {
    parts.push(`line ${i} ${word}\n`);
    size += Buffer.byteLength(parts.at(-1));
  }
  const body = parts.join('');
  let data;
  for (let pad = ''; ; pad += '-') {
    data = Buffer.from(`${body}end${pad}\n`);
    if (data[data.length - 5 * MiB] === 0xa9) break;
  }
  core = await startCore({ logFiles: { 'xray-access.log': data } });

  const logs = await getLogs('?limit=2');
  const file = path.join(core.logsDir, 'xray-access.log');
  assert.equal(fs.statSync(file).size, 5 * MiB);
  assert.ok(fs.readFileSync(file).equals(data.subarray(data.length - 5 * MiB)));
  assert.deepEqual(logs.map((e) => e.line.slice(0, 3)), ['lin', 'end']);

  // Whatever limit it names, a request reads the lines within the file's last MiB, the piece of
  // one that the MiB begins inside left out.
  const all = await getLogs('?limit=100000000');
  assert.ok(all[0].line.startsWith('line '), all[0].line.slice(0, 20));
  const read = all.reduce((n, e) => n + Buffer.byteLength(e.line) + 1, 0);
  assert.ok(read <= MiB && read > MiB - Buffer.byteLength(parts[0]) - 20, `${read}`);
  assert.equal(all.at(-1).line.slice(0, 3), 'end');
});

test('DELETE empties both logs and creates none', async () => {
  core = await startCore({ logFiles: { 'xray-access.log': 'a\n', 'xray-error.log': 'e\n' } });
  let res = await core.request('DELETE', '/api/logs');
  assert.equal(res.status, 200);
  assert.equal(res.text, '{"status":"cleared"}\n');
  assert.equal(fs.statSync(path.join(core.logsDir, 'xray-access.log')).size, 0);
  assert.equal(fs.statSync(path.join(core.logsDir, 'xray-error.log')).size, 0);

  fs.rmSync(core.logsDir, { recursive: true });
  fs.mkdirSync(core.logsDir);
  res = await core.request('DELETE', '/api/logs');
  assert.equal(res.text, '{"status":"cleared"}\n');
  assert.deepEqual(fs.readdirSync(core.logsDir), []);
});

test('other methods: 405 and nothing touched', async () => {
  core = await startCore({ logFiles: { 'xray-access.log': 'a\n' } });
  for (const method of ['POST', 'PUT', 'PATCH']) {
    const res = await core.request(method, '/api/logs');
    assert.equal(res.status, 405, method);
    assert.equal(res.text, '{"error":"method not allowed"}\n', method);
  }
  // Method names are compared exactly: HEAD, and GET or DELETE in lower case, are refused.
  for (const method of ['HEAD', 'get', 'delete']) {
    assert.equal(await core.rawStatus(method, '/api/logs'), 405, method);
  }
  assert.equal(fs.readFileSync(path.join(core.logsDir, 'xray-access.log'), 'utf8'), 'a\n');
});
