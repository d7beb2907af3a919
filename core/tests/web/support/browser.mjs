// Debian's chromium driven by playwright-core: never a downloaded browser, nothing that reaches
// off the machine. Playwright starts it on a fresh --user-data-dir of its own (and removes it
// afterwards); every test then takes a new context, so no storage passes between tests.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// A new context with one page. Page errors and console errors (a Content Security Policy
// violation among them) are collected in `problems`; Chromium's note on every answer outside
// 2xx ("Failed to load resource") is not one, since the tests provoke those.
export async function openContext(browser, { width = 1280, height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) {
      problems.push(`console: ${msg.text()}`);
    }
  });
  return { context, page, problems, close: () => context.close() };
}

// Collects every alert text the page shows, accepting each.
export function collectAlerts(page) {
  const alerts = [];
  page.on('dialog', (dialog) => {
    alerts.push(dialog.message());
    // The page may be closing when the last alert comes; that is no failure of the page.
    dialog.accept().catch(() => {});
  });
  return alerts;
}

export function artifactPath(name) {
  const dir = process.env.ZELK_ARTIFACT_DIR ?? path.join(os.tmpdir(), 'zelk-test-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}
