// The page files as the built core serves them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startCore } from './support/core.mjs';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../cmd/zelkvpn/ui');
let core;

before(async () => {
  core = await startCore();
});
after(async () => {
  await core?.stop();
});

test('"/", "/style.css" and "/app.js" answer the embedded files with their types and the CSP', async () => {
  const cases = [
    ['/', 'index.html', 'text/html; charset=utf-8'],
    ['/?x=1', 'index.html', 'text/html; charset=utf-8'],
    ['/style.css', 'style.css', 'text/css; charset=utf-8'],
    ['/app.js', 'app.js', 'text/javascript; charset=utf-8'],
  ];
  for (const [target, file, type] of cases) {
    const res = await core.request('GET', target);
    assert.equal(res.status, 200, target);
    assert.equal(res.headers.get('content-type'), type, target);
    assert.equal(res.headers.get('content-security-policy'), "default-src 'self'", target);
    assert.equal(res.text, fs.readFileSync(path.join(uiDir, file), 'utf8'), target);
  }
});

test('any other path outside the API routes is 404', async () => {
  for (const target of ['/index.html', '/ui/app.js', '/app.js/', '/favicon.ico', '/api/', '/api/nothing', '/STYLE.CSS']) {
    const res = await core.request('GET', target);
    assert.equal(res.status, 404, target);
  }
});
