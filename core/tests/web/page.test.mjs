// The core's web page in headless Chromium against the built core on the simulated host.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, test } from 'node:test';

import { artifactPath, collectAlerts, launchBrowser, openContext } from './support/browser.mjs';
import { accepts, startCore, vlessLink } from './support/core.mjs';

let chromium;
let core;
let session;

before(async () => {
  chromium = await launchBrowser();
});

after(async () => {
  await chromium?.close();
});

beforeEach(async () => {
  core = await startCore();
});

afterEach(async () => {
  try {
    await closeBrowser();
  } finally {
    await core.stop();
  }
});

// Every test ends with no page error and no console error (a blocked inline script or style
// would show up here as a Content Security Policy violation).
async function closeBrowser() {
  if (!session) return;
  const { problems } = session;
  await session.close();
  session = undefined;
  assert.deepEqual(problems, [], 'the page logged errors');
}

async function importProfile(name, country, linkOptions) {
  const res = await core.request('POST', '/api/import', { url: vlessLink(name, linkOptions), name, country });
  assert.equal(res.status, 200, res.text);
  return res.json;
}

// Opens the page; `state` answers its status readings with that state instead of the core's,
// and `clock` stops the page's timers.
async function openPage({ width, height, state, clock } = {}) {
  session = await openContext(chromium, { width, height });
  const { page } = session;
  if (state) await fakeState(page, state);
  if (clock) {
    // The page's clock stands still; only runFor moves it.
    const start = new Date('2026-01-01T00:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
  }
  const stateRead = page.waitForResponse((r) => r.url().endsWith('/api/status'));
  const profilesRead = page.waitForResponse((r) => r.url().endsWith('/api/profiles'));
  await page.goto(core.url + '/');
  await Promise.all([stateRead, profilesRead]);
  return page;
}

const texts = (locator) => locator.evaluateAll((els) => els.map((e) => e.textContent));

// Answers the page's status requests with a state of the test's choosing; every other request
// still reaches the core.
async function fakeState(page, state) {
  await page.route('**/api/status', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ state }) }));
}

test('initial state: nothing selected, the button disabled, the presets listed', async () => {
  const page = await openPage();
  assert.equal(await page.title(), 'Zelk VPN');
  assert.equal(await page.locator('h1').textContent(), 'Zelk VPN');
  assert.equal(await page.locator('#state').textContent(), 'disconnected');
  assert.equal(await page.locator('#connectButton').textContent(), 'Connect');
  assert.equal(await page.locator('#connectButton').isDisabled(), true);
  assert.equal(await page.locator('#hint').textContent(), 'Select a country');
  assert.equal(await page.locator('#countryButton').textContent(), 'All');
  assert.equal(await page.locator('#activeValue').textContent(), 'None');
  const presets = (await core.request('GET', '/api/profiles')).json;
  assert.deepEqual(await texts(page.locator('.server-country')), presets.map((p) => p.country ?? 'Unknown'));
  assert.equal(await page.locator('.selected-mark').count(), 0);
  assert.equal(await page.locator('.star.on').count(), 0);

  // Clicking the disabled button sends nothing.
  let sent = 0;
  page.on('request', (r) => r.url().includes('/api/connect') && sent++);
  await page.locator('#connectButton').click({ force: true });
  assert.equal(sent, 0);
});

test('country menu: "All" first, then sorted by character codes, "Unknown" for none', async () => {
  const evil = '<img src=x onerror="window.__injected=1">';
  await importProfile('fr-1', 'France');
  await importProfile('fr-2', 'France');
  await importProfile('lower', 'austria');
  await importProfile('evil', evil);
  await importProfile('nowhere', '');
  const page = await openPage();

  await page.locator('#countryButton').click();
  assert.equal(await page.locator('#countryPanel').isVisible(), true);
  assert.deepEqual(await texts(page.locator('#countryPanel .menu-item')),
    ['All', evil, 'France', 'Germany', 'Netherlands', 'Unknown', 'austria']);

  // Texts from the API are text, never markup: no element was made from them, nothing ran.
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.ok((await texts(page.locator('.server-country'))).includes(evil));

  await page.locator('#countryPanel .menu-item', { hasText: /^France$/ }).click();
  assert.equal(await page.locator('#countryPanel').isVisible(), false);
  assert.equal(await page.locator('#countryButton').textContent(), 'France');
  assert.deepEqual(await texts(page.locator('.server-name')), ['fr-1', 'fr-2']);

  await page.locator('#countryButton').click();
  await page.locator('#countryPanel .menu-item', { hasText: 'Unknown' }).click();
  assert.deepEqual(await texts(page.locator('.server-country')), ['Unknown']);

  // A click outside an open menu closes it.
  await page.locator('#countryButton').click();
  await page.locator('h1').click();
  assert.equal(await page.locator('#countryPanel').isVisible(), false);
});

test('favourites: a star toggles, survives a reload, and an unreadable value gives none', async () => {
  const page = await openPage();
  const stored = () => page.evaluate(() => window.localStorage.getItem('zelkvpn_favorites'));
  const ids = (await core.request('GET', '/api/profiles')).json.map((p) => p.id);

  await page.locator('.star').nth(1).click();
  assert.deepEqual(await texts(page.locator('.star')), ['\u2606', '\u2605']);
  assert.deepEqual(JSON.parse(await stored()), [ids[1]]);
  // A star changes nothing but the star: the row is not selected.
  assert.equal(await page.locator('.selected-mark').count(), 0);
  assert.equal(await page.locator('#hint').textContent(), 'Select a country');

  await page.reload();
  await page.locator('.server').first().waitFor();
  assert.deepEqual(await texts(page.locator('.star')), ['\u2606', '\u2605']);
  await page.locator('.star').nth(1).click();
  assert.deepEqual(JSON.parse(await stored()), []);

  await page.evaluate(() => window.localStorage.setItem('zelkvpn_favorites', '{not json'));
  await page.reload();
  await page.locator('.server').first().waitFor();
  assert.equal(await page.locator('.star.on').count(), 0);
  await page.locator('.star').first().click();
  assert.deepEqual(JSON.parse(await stored()), [ids[0]]);
});

test('connect: selecting enables the button; a click posts the id and alerts the core\'s refusal', async () => {
  const profile = await importProfile('mine', 'Iceland');
  const page = await openPage();
  const alerts = collectAlerts(page);

  await page.locator('.server-main', { hasText: 'Iceland' }).click();
  assert.equal(await page.locator('#connectButton').isEnabled(), true);
  assert.equal(await page.locator('#hint').textContent(), 'Iceland');
  assert.equal(await page.locator('#activeValue').textContent(), 'Iceland');
  assert.equal(await page.locator('.server.selected .selected-mark').textContent(), 'Selected');

  const [request, response] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/connect')),
    page.waitForResponse((r) => r.url().endsWith('/api/connect')),
    page.locator('#connectButton').click(),
  ]);
  assert.equal(request.method(), 'POST');
  assert.equal(request.headers()['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(request.postData()), { id: profile.id });
  // The link has no fingerprint: the core refuses the connect, and the alert shows its text.
  assert.equal(response.status(), 400);
  await expectAlerts(alerts, ['profile.server.reality.fingerprint is required']);
  await eventually(() => page.locator('#connectButton').isEnabled());
  assert.equal(await page.locator('#connectButton').isEnabled(), true);
  assert.deepEqual(core.children(), []);
});

test('connect and disconnect through the button: the page reads the core\'s state at once after each', async () => {
  const profile = await importProfile('reachable', 'Iceland', { fingerprint: 'chrome' });
  const page = await openPage({ clock: true });
  const alerts = collectAlerts(page);
  const button = page.locator('#connectButton');
  const state = page.locator('#state');
  await page.locator('.server-main', { hasText: 'Iceland' }).click();

  // The button stays disabled while the connect is under way.
  let disabledWhileSent;
  await page.route('**/api/connect', async (route) => {
    disabledWhileSent = await button.isDisabled();
    await route.continue();
  });
  // The page's clock stands still: no poll comes, only the reading the click itself makes.
  const [request, response, reading] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/connect')),
    page.waitForResponse((r) => r.url().endsWith('/api/connect')),
    page.waitForResponse((r) => r.url().endsWith('/api/status')),
    button.click(),
  ]);
  assert.equal(request.method(), 'POST');
  assert.deepEqual(JSON.parse(request.postData()), { id: profile.id });
  assert.equal(response.status(), 200);
  assert.deepEqual(await response.json(), { status: 'connected' });
  assert.equal(disabledWhileSent, true);
  // The core names the connection's profile, whichever client made it.
  assert.deepEqual(await reading.json(), { state: 'connected', profileId: profile.id });
  await state.filter({ hasText: /^connected$/ }).waitFor();
  assert.equal(await button.isEnabled(), true);

  // The core runs the proxy program and the bridge, and its SOCKS port is open.
  assert.deepEqual(core.children().map((c) => c.name).sort(), ['tun2socks.exe', 'xray.exe']);
  assert.equal(await accepts(core.socksPort), true);
  assert.equal(await button.textContent(), 'Connected');
  assert.match(await button.getAttribute('class'), /is-connected/);
  assert.equal(await page.locator('#hint').textContent(), 'Tap to disconnect');
  assert.equal(await page.locator('#activeValue').textContent(), 'Iceland');
  // The pointer still rests on the button after the click: its label stays legible there.
  await button.hover();
  await eventually(async () => (await buttonContrast(button)) >= 4.5);
  assert.ok((await buttonContrast(button)) >= 4.5, 'the connected button\'s label is legible under the pointer');
  await page.screenshot({ path: artifactPath('core-web-page-connected.png'), fullPage: true, animations: 'disabled' });

  const [stop, stopped, after] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/disconnect')),
    page.waitForResponse((r) => r.url().endsWith('/api/disconnect')),
    page.waitForResponse((r) => r.url().endsWith('/api/status')),
    button.click(),
  ]);
  assert.equal(stop.method(), 'POST');
  assert.equal(stopped.status(), 200);
  assert.deepEqual(await stopped.json(), { status: 'disconnected' });
  assert.deepEqual(await after.json(), { state: 'disconnected' });
  // The "Active" row lives in the closed profile panel.
  await page.locator('#activeValue', { hasText: /^None$/ }).waitFor({ state: 'attached' });
  await state.filter({ hasText: /^disconnected$/ }).waitFor();
  assert.deepEqual(core.children(), []);
  assert.equal(await accepts(core.socksPort), false);
  assert.equal(await button.textContent(), 'Connect');
  assert.doesNotMatch(await button.getAttribute('class'), /is-connected/);
  assert.equal(await button.isEnabled(), true);
  // The selection outlasts the connection.
  assert.equal(await page.locator('#hint').textContent(), 'Iceland');

  // A connect made elsewhere (the app, another client) shows at the next poll, and the page's
  // button ends it.
  assert.equal((await core.request('POST', '/api/connect', { id: profile.id })).status, 200);
  assert.equal(await state.textContent(), 'disconnected');
  assert.deepEqual(await nextStateReading(page), { state: 'connected', profileId: profile.id });
  await state.filter({ hasText: /^connected$/ }).waitFor();
  assert.equal(await button.textContent(), 'Connected');
  assert.equal(await page.locator('#hint').textContent(), 'Tap to disconnect');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/disconnect')), button.click()]);
  await state.filter({ hasText: /^disconnected$/ }).waitFor();
  assert.deepEqual(core.children(), []);

  // A disconnect made elsewhere (the app, another client) shows at the next poll.
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/status')), button.click()]);
  await state.filter({ hasText: /^connected$/ }).waitFor();
  assert.equal((await core.request('POST', '/api/disconnect')).status, 200);
  assert.equal(await state.textContent(), 'connected');
  assert.deepEqual(await nextStateReading(page), { state: 'disconnected' });
  await state.filter({ hasText: /^disconnected$/ }).waitFor();
  assert.equal(await button.textContent(), 'Connect');
  assert.deepEqual(alerts, []);
});

test('connected: the button disconnects, once for a double click, and the core\'s refusal is alerted', async () => {
  const page = await openPage({ state: 'connected' });
  const alerts = collectAlerts(page);

  // Even with nothing selected (a reload while connected), the connection can be ended.
  const button = page.locator('#connectButton');
  assert.equal(await button.textContent(), 'Connected');
  assert.equal(await button.isEnabled(), true);
  assert.match(await button.getAttribute('class'), /is-connected/);
  assert.equal(await page.locator('#hint').textContent(), 'Tap to disconnect');
  assert.equal(await page.locator('#state').textContent(), 'connected');

  const sent = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/disconnect')) sent.push(r.method());
  });
  const [request, response] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/disconnect')),
    page.waitForResponse((r) => r.url().endsWith('/api/disconnect')),
    button.dblclick(),
  ]);
  assert.equal(request.method(), 'POST');
  assert.equal(response.status(), 400);
  await expectAlerts(alerts, ['not connected']);
  assert.deepEqual(sent, ['POST']);
  // Only a successful disconnect clears the "Active" row.
  assert.equal(await page.locator('#activeValue').textContent(), 'None');
});

test('connecting: "Please wait", and a click still sends a connect', async () => {
  const profile = await importProfile('busy', 'Chile');
  const page = await openPage({ state: 'connecting' });
  const alerts = collectAlerts(page);
  await page.locator('.server-main', { hasText: 'Chile' }).click();
  const button = page.locator('#connectButton');
  assert.equal(await button.textContent(), 'Connecting');
  assert.match(await button.getAttribute('class'), /is-connecting/);
  assert.equal(await page.locator('#hint').textContent(), 'Please wait');

  const [request, response] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/connect')),
    page.waitForResponse((r) => r.url().endsWith('/api/connect')),
    button.click(),
  ]);
  assert.deepEqual(JSON.parse(request.postData()), { id: profile.id });
  await expectAlerts(alerts, [(await response.json()).error]);
});

test('the state is read every 5 s; a failed reading shows "error" and keeps the last state', async () => {
  const page = await openPage({ state: 'connected', clock: true });
  let readings = 0;
  page.on('request', (r) => r.url().endsWith('/api/status') && readings++);
  for (let window = 1; window <= 3; window++) {
    await page.clock.runFor(5000);
    await eventually(() => readings >= window);
    assert.equal(readings, window, 'one reading in each 5 s');
  }
  await page.locator('#state', { hasText: 'connected' }).waitFor();

  await page.unroute('**/api/status');
  await page.route('**/api/status', (route) => route.abort());
  await page.clock.runFor(5000);
  await page.locator('#state', { hasText: 'error' }).waitFor();
  assert.equal(await page.locator('#connectButton').textContent(), 'Connected');
  assert.equal(await page.locator('#hint').textContent(), 'Tap to disconnect');
});

test('import: an empty link is refused locally, a bad one keeps the fields, a good one lists', async () => {
  const page = await openPage();
  const alerts = collectAlerts(page);
  let imports = 0;
  page.on('request', (r) => r.url().endsWith('/api/import') && imports++);

  await page.locator('#importName').fill('  only a name ');
  await page.locator('#importButton').click();
  await expectAlerts(alerts, ['Enter a VLESS URL']);
  assert.equal(imports, 0);

  await page.locator('#importUrl').fill('https://example.invalid/x');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/import')), page.locator('#importButton').click()]);
  await expectAlerts(alerts, ['Enter a VLESS URL', 'invalid scheme: expected vless']);
  assert.equal(await page.locator('#importUrl').inputValue(), 'https://example.invalid/x');
  assert.equal(await page.locator('#importName').inputValue(), '  only a name ');

  await page.locator('#importUrl').fill(`  ${vlessLink('x')}  `);
  await page.locator('#importCountry').fill(' Kenya ');
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/import')),
    page.waitForResponse((r) => r.url().endsWith('/api/profiles')),
    page.locator('#importButton').click(),
  ]);
  assert.deepEqual(JSON.parse(request.postData()), { url: vlessLink('x'), name: 'only a name', country: 'Kenya' });
  await page.locator('.server-country', { hasText: 'Kenya' }).waitFor();
  for (const field of ['#importUrl', '#importName', '#importCountry']) {
    assert.equal(await page.locator(field).inputValue(), '');
  }
  await page.locator('#countryButton').click();
  assert.ok((await texts(page.locator('#countryPanel .menu-item'))).includes('Kenya'));
  assert.equal(alerts.length, 2);
});

test('profile menu: below its button, right-aligned, inside the window, closed by a click outside', async () => {
  const page = await openPage({ width: 1280, height: 700 });
  for (const width of [1280, 360]) {
    await page.setViewportSize({ width, height: 700 });
    await page.locator('#profileButton').click();
    const panel = await page.locator('#profilePanel').boundingBox();
    const button = await page.locator('#profileButton').boundingBox();
    assert.ok(panel.y >= button.y + button.height, `${width}px: below the button`);
    assert.ok(Math.abs(panel.x + panel.width - (button.x + button.width)) <= 1, `${width}px: right-aligned`);
    assert.ok(panel.x >= 10 && panel.x + panel.width <= width - 10, `${width}px: inside the window`);
    assert.deepEqual(await texts(page.locator('#profilePanel .panel-row')), ['UserLocal', 'ActiveNone']);
    await page.locator('#profileButton').click();
    assert.equal(await page.locator('#profilePanel').isVisible(), false);
    await page.locator('#profileButton').click();
    await page.locator('main').click({ position: { x: 5, y: 5 } });
    assert.equal(await page.locator('#profilePanel').isVisible(), false);
  }
});

test('layout: one column up to 860 px, two from 861 px; a screenshot of each width', async () => {
  await importProfile('long', 'A country with a rather long name to test wrapping');
  const page = await openPage();
  await page.locator('.server-main').first().click();
  for (const width of [360, 860, 861, 1280]) {
    await page.setViewportSize({ width, height: 900 });
    const servers = await page.locator('section.servers').boundingBox();
    const control = await page.locator('section.control').boundingBox();
    if (width <= 860) {
      assert.ok(control.y >= servers.y + servers.height, `${width}px: one column`);
    } else {
      assert.equal(control.y, servers.y, `${width}px: two columns`);
      assert.ok(control.x >= servers.x + servers.width, `${width}px: side by side`);
    }
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${width}px: no sideways scrolling`);
    await page.screenshot({ path: artifactPath(`core-web-page-${width}.png`), fullPage: true, animations: 'disabled' });
  }
});

// Waits up to 5 s for a condition (a value or a promise of one) the page reaches asynchronously.
async function eventually(condition) {
  const deadline = Date.now() + 5000;
  while (!(await condition()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
}

// The contrast ratio (WCAG 2 relative luminance) between a button's text colour and its solid
// background colour; 1 when the background is a picture (a gradient), which has no one colour.
function buttonContrast(button) {
  return button.evaluate((el) => {
    const style = getComputedStyle(el);
    if (style.backgroundImage !== 'none') return 1;
    const luminance = (css) => {
      const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
        const c = Number(v) / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [hi, lo] = [luminance(style.color), luminance(style.backgroundColor)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
  });
}

// Moves the page's stopped clock on to its next state reading; gives what the core answered.
async function nextStateReading(page) {
  const [reading] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/status')),
    page.clock.runFor(5000),
  ]);
  return reading.json();
}

async function expectAlerts(alerts, expected) {
  await eventually(() => alerts.length >= expected.length);
  assert.deepEqual(alerts, expected);
}
