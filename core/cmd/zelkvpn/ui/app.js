// The core's own page: pick a server, connect and disconnect, watch the state, import a link.
// Served with "Content-Security-Policy: default-src 'self'", so nothing here is inline, and
// every text that comes from the API is set with textContent, never parsed as markup.
'use strict';

const FAVORITES_KEY = 'zelkvpn_favorites';
const STATE_POLL_MS = 5000;
const PANEL_MARGIN = 10;

const page = {
  selected: null,
  profiles: [],
  activeCountry: 'All',
  favorites: loadFavorites(),
  currentState: 'disconnected',
  connecting: false,
};

const $ = (id) => document.getElementById(id);

// --- API ------------------------------------------------------------------------------------

// Sends one request; resolves with the decoded answer, rejects with an Error whose message is
// the answer's "error" text (or "Request failed") for any status outside 200..299.
async function api(method, path, body) {
  const init = { method, headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch(path, init);
  const data = await res.json();
  if (!res.ok) {
    const text = data && typeof data.error === 'string' && data.error ? data.error : 'Request failed';
    throw new Error(text);
  }
  return data;
}

function showError(err) {
  window.alert(err && err.message ? err.message : String(err));
}

// --- Favourites -----------------------------------------------------------------------------

function loadFavorites() {
  try {
    const stored = JSON.parse(window.localStorage.getItem(FAVORITES_KEY));
    if (Array.isArray(stored)) return new Set(stored.filter((id) => typeof id === 'string'));
  } catch (_) {
    // An unreadable value counts as no favourites; the next change replaces it.
  }
  return new Set();
}

function saveFavorites() {
  try {
    window.localStorage.setItem(FAVORITES_KEY, JSON.stringify([...page.favorites]));
  } catch (_) {
    // Storage may be unavailable (private mode); the stars still work for this visit.
  }
}

function toggleFavorite(id) {
  if (page.favorites.has(id)) page.favorites.delete(id);
  else page.favorites.add(id);
  saveFavorites();
  renderServers();
}

// --- Profiles and the country menu ----------------------------------------------------------

function countryOf(profile) {
  return profile && typeof profile.country === 'string' && profile.country ? profile.country : 'Unknown';
}

async function loadProfiles(reportErrors) {
  try {
    const list = await api('GET', '/api/profiles');
    page.profiles = Array.isArray(list) ? list : [];
  } catch (err) {
    if (reportErrors) showError(err);
    return;
  }
  renderCountryMenu();
  renderServers();
}

function renderCountryMenu() {
  // Sorted by UTF-16 code units, so capitals come before lower case.
  const countries = [...new Set(page.profiles.map(countryOf))].sort();
  const panel = $('countryPanel');
  panel.replaceChildren();
  for (const country of ['All', ...countries]) {
    const item = document.createElement('li');
    const option = document.createElement('button');
    option.type = 'button';
    option.className = 'menu-item';
    option.setAttribute('role', 'menuitem');
    if (country === page.activeCountry) option.classList.add('current');
    option.textContent = country;
    option.addEventListener('click', () => chooseCountry(country));
    item.append(option);
    panel.append(item);
  }
}

function chooseCountry(country) {
  page.activeCountry = country;
  $('countryButton').textContent = country;
  closePanel('country');
  renderCountryMenu();
  renderServers();
}

function visibleProfiles() {
  if (page.activeCountry === 'All') return page.profiles;
  return page.profiles.filter((p) => countryOf(p) === page.activeCountry);
}

function renderServers() {
  const list = $('serverList');
  list.replaceChildren();
  for (const profile of visibleProfiles()) list.append(serverRow(profile));
}

function serverRow(profile) {
  const isSelected = page.selected !== null && page.selected.id === profile.id;
  const isFavorite = page.favorites.has(profile.id);

  const row = document.createElement('li');
  row.className = 'server';
  if (isSelected) row.classList.add('selected');

  const main = document.createElement('button');
  main.type = 'button';
  main.className = 'server-main';
  main.setAttribute('aria-pressed', String(isSelected));
  main.addEventListener('click', () => selectProfile(profile));

  const flag = document.createElement('span');
  flag.className = countryOf(profile) === 'Netherlands' ? 'flag flag-nl' : 'flag flag-neutral';
  flag.setAttribute('aria-hidden', 'true');

  const text = document.createElement('span');
  text.className = 'server-text';
  const country = document.createElement('span');
  country.className = 'server-country';
  country.textContent = countryOf(profile);
  text.append(country);
  if (typeof profile.name === 'string' && profile.name) {
    const name = document.createElement('span');
    name.className = 'server-name';
    name.textContent = profile.name;
    text.append(name);
  }
  main.append(flag, text);
  if (isSelected) {
    const mark = document.createElement('span');
    mark.className = 'selected-mark';
    mark.textContent = 'Selected';
    main.append(mark);
  }

  const star = document.createElement('button');
  star.type = 'button';
  star.className = isFavorite ? 'star on' : 'star';
  star.textContent = isFavorite ? '\u2605' : '\u2606';
  star.setAttribute('aria-label', isFavorite ? 'Remove from favourites' : 'Add to favourites');
  star.setAttribute('aria-pressed', String(isFavorite));
  star.addEventListener('click', (ev) => {
    ev.stopPropagation();
    toggleFavorite(profile.id);
  });

  row.append(main, star);
  return row;
}

function selectProfile(profile) {
  page.selected = profile;
  $('activeValue').textContent = countryOf(profile);
  renderButton();
  renderServers();
}

// --- State and the connect button -----------------------------------------------------------

// Readings may overlap (the poll beside the one after a click); an answer older than one
// already shown is dropped, so the page never steps back to a state the core has left.
let readingsSent = 0;
let readingShown = 0;

async function readState() {
  const reading = ++readingsSent;
  let status;
  try {
    status = await api('GET', '/api/status');
  } catch (_) {
    if (reading < readingShown) return;
    readingShown = reading;
    setStateText('error');
    return;
  }
  if (reading < readingShown) return;
  readingShown = reading;
  const state = status && typeof status.state === 'string' ? status.state : '';
  page.currentState = state;
  setStateText(state);
  renderButton();
}

function setStateText(text) {
  const el = $('state');
  el.textContent = text;
  // Only known states pick a colour; anything else looks neutral.
  el.className = 'state';
  if (['connected', 'connecting', 'failed', 'error'].includes(text)) el.classList.add('state-' + text);
}

function renderButton() {
  const button = $('connectButton');
  const hint = $('hint');
  button.classList.remove('is-connected', 'is-connecting');
  if (page.currentState === 'connected') {
    button.textContent = 'Connected';
    button.classList.add('is-connected');
    hint.textContent = 'Tap to disconnect';
  } else if (page.currentState === 'connecting') {
    button.textContent = 'Connecting';
    button.classList.add('is-connecting');
    hint.textContent = 'Please wait';
  } else {
    button.textContent = 'Connect';
    hint.textContent = page.selected ? countryOf(page.selected) : 'Select a country';
  }
  // A connection can always be ended, even after a reload that lost the selection.
  button.disabled = page.connecting || (page.selected === null && page.currentState !== 'connected');
}

async function onConnectClick() {
  if (page.currentState === 'connected') {
    // Busy while the request is out, so a double click sends one disconnect, not a second
    // that the core refuses with "not connected".
    page.connecting = true;
    renderButton();
    try {
      await api('POST', '/api/disconnect');
      $('activeValue').textContent = 'None';
    } catch (err) {
      showError(err);
    } finally {
      page.connecting = false;
      renderButton();
    }
    // The page's own click shows its outcome at once, not at the next poll.
    await readState();
    return;
  }
  if (page.selected === null) return;
  page.connecting = true;
  renderButton();
  try {
    await api('POST', '/api/connect', { id: page.selected.id });
  } catch (err) {
    showError(err);
  } finally {
    page.connecting = false;
    renderButton();
  }
  await readState();
}

// --- Import ---------------------------------------------------------------------------------

async function onImport(ev) {
  ev.preventDefault();
  const url = $('importUrl').value.trim();
  const name = $('importName').value.trim();
  const country = $('importCountry').value.trim();
  if (!url) {
    window.alert('Enter a VLESS URL');
    return;
  }
  const button = $('importButton');
  button.disabled = true;
  try {
    await api('POST', '/api/import', { url, name, country });
  } catch (err) {
    showError(err);
    return;
  } finally {
    button.disabled = false;
  }
  $('importUrl').value = '';
  $('importName').value = '';
  $('importCountry').value = '';
  await loadProfiles(true);
}

// --- Menus ----------------------------------------------------------------------------------

const menus = {
  profile: { button: 'profileButton', panel: 'profilePanel', place: placeProfilePanel },
  country: { button: 'countryButton', panel: 'countryPanel', place: () => {} },
};

function openPanel(key) {
  const menu = menus[key];
  $(menu.panel).hidden = false;
  $(menu.button).setAttribute('aria-expanded', 'true');
  menu.place();
}

function closePanel(key) {
  const menu = menus[key];
  $(menu.panel).hidden = true;
  $(menu.button).setAttribute('aria-expanded', 'false');
}

function togglePanel(key) {
  if ($(menus[key].panel).hidden) openPanel(key);
  else closePanel(key);
}

// Below the button and right-aligned with it, at least PANEL_MARGIN inside the window on every
// side; above the button when it does not fit below.
function placeProfilePanel() {
  const panel = $('profilePanel');
  const anchor = $('profileButton').getBoundingClientRect();
  const width = panel.offsetWidth;
  const height = panel.offsetHeight;
  const maxLeft = window.innerWidth - PANEL_MARGIN - width;
  const left = Math.max(PANEL_MARGIN, Math.min(anchor.right - width, maxLeft));
  let top = anchor.bottom + 8;
  if (top + height > window.innerHeight - PANEL_MARGIN) top = anchor.top - 8 - height;
  top = Math.max(PANEL_MARGIN, top);
  panel.style.left = `${left}px`;
  panel.style.top = `${top}px`;
}

function onDocumentClick(ev) {
  for (const key of Object.keys(menus)) {
    const panel = $(menus[key].panel);
    if (panel.hidden) continue;
    if (panel.contains(ev.target) || $(menus[key].button).contains(ev.target)) continue;
    closePanel(key);
  }
}

// --- Start ----------------------------------------------------------------------------------

function start() {
  $('connectButton').addEventListener('click', onConnectClick);
  $('importForm').addEventListener('submit', onImport);
  $('profileButton').addEventListener('click', () => togglePanel('profile'));
  $('countryButton').addEventListener('click', () => togglePanel('country'));
  document.addEventListener('click', onDocumentClick);
  window.addEventListener('resize', () => {
    if (!$('profilePanel').hidden) placeProfilePanel();
  });

  renderCountryMenu();
  renderButton();
  loadProfiles(false);
  readState();
  window.setInterval(readState, STATE_POLL_MS);
}

document.addEventListener('DOMContentLoaded', start);
