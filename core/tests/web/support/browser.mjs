// Debian's chromium driven by playwright-core: never a downloaded browser, a fresh profile
// folder for every context, and nothing that reaches off the machine.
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

// A browser context on its own --user-data-dir. Page errors and console errors (a Content
// Security Policy violation among them) are collected in `problems`; Chromium's note on every
// answer outside 2xx ("Failed to load resource") is not one, since the tests provoke those.
export async function openBrowser({ width = 1280, height = 900 } = {}) {
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-chromium-'));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width, height },
  });
  const problems = [];
  const watch = (page) => {
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) {
        problems.push(`console: ${msg.text()}`);
      }
    });
  };
  context.on('page', watch);
  const page = context.pages()[0] ?? (await context.newPage());
  watch(page);
  return {
    context,
    page,
    problems,
    async close() {
      await context.close();
      fs.rmSync(profileDir, { recursive: true, force: true });
    },
  };
}

// Collects every alert text the page shows, accepting each.
export function collectAlerts(page) {
  const alerts = [];
  page.on('dialog', async (dialog) => {
    alerts.push(dialog.message());
    await dialog.accept();
  });
  return alerts;
}

export function artifactPath(name) {
  const dir = process.env.ZELK_ARTIFACT_DIR ?? path.join(os.tmpdir(), 'zelk-test-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}
