// The launcher page's behaviour: shows the back end's state, turns clicks into commands and
// repeats two cheap probes while the window stays open. Texts from the back end go into the
// page as text, never as markup.
"use strict";

const shell = window.__QHV__;
const invoke = shell.core.invoke;
const listen = shell.core.listen;
const openDialog = shell.dialog.open;
const openUrl = shell.opener.openUrl;
// The shell sends the window's native focus to its page under this name.
const FOCUS_EVENT = "window-focus";

// The four addresses the URL opener lets the page open; put in by the build.
const GOG_URL = "@QHV_GOG_URL@";
const STEAM_URL = "@QHV_STEAM_URL@";
const PRIVACY_URL = "@QHV_PRIVACY_URL@";
const DISCORD_URL = "@QHV_DISCORD_URL@";
const STORE_NAMES = new Map([
  ["gog", "GOG"],
  ["steam", "Steam"],
  ["folder", "your folder"],
]);
const LAUNCHER_RECHECK_MS = 3600000;
const RECHECK_MS = 600000;
const RECHECK_TICK_MS = 60000;

let owned = false;
let update = null;
let installedVersion = null;
let checkFailed = false;
let busy = false;
let lastLauncherCheck = 0;
let newsDigest = null;
let lastRecheck = 0;
let releaseHint;

const $ = (id) => document.getElementById(id);
const isSet = (value) => value !== undefined && value !== null && value !== "";
const drop = () => {};
// The shell rejects with an Error whose message is the back end's error text.
const errorText = (e) => (e && e.message !== undefined ? String(e.message) : String(e));

const canPlayOffline = () => update === null && checkFailed && isSet(installedVersion);
const nothingPublished = () => isSet(update) && !update.published;
const launcherRecheckDue = () => !busy && Date.now() - lastLauncherCheck >= LAUNCHER_RECHECK_MS;

// n / unit rounded to `decimals` places, a half up. Integer steps keep halves such as
// 1,005,000,000 bytes exact, where floating-point division would round them down.
function scaled(n, unit, decimals) {
  const places = 10 ** decimals;
  const step = unit / places;
  const shifted = n + step / 2;
  const count = (shifted - (shifted % step)) / step;
  const whole = Math.floor(count / places);
  if (decimals === 0) return String(whole);
  return `${whole}.${String(count % places).padStart(decimals, "0")}`;
}

function bytes(n) {
  if (n >= 1000000000) return `${scaled(n, 1000000000, 2)} GB`;
  if (n >= 1000000) return `${scaled(n, 1000000, 1)} MB`;
  if (n >= 1000) return `${scaled(n, 1000, 0)} KB`;
  return `${n} B`;
}

function showError(message) {
  const line = $("error");
  line.textContent = isSet(message) ? message : "";
  line.hidden = !isSet(message);
}

function setBusy(on) {
  busy = on;
  render();
}

function setPrimary(text, enabled) {
  const primary = $("primary");
  primary.textContent = text;
  primary.disabled = !enabled;
}

function render() {
  $("verify").disabled =
    busy || !owned || update === null || !isSet(update.installed_version) || nothingPublished();
  $("change-dir").disabled = busy;
  $("launcher-update").disabled = busy;
  const checkNowButton = $("check-now");
  checkNowButton.hidden = busy || !owned;
  checkNowButton.textContent = checkFailed ? "Try again" : "Check for updates";

  if (!owned) return setPrimary("Quorvalen required", false);
  if (busy) {
    $("primary").disabled = true;
    return;
  }
  if (update === null) return setPrimary(canPlayOffline() ? "Play" : "Check for updates", true);
  if (nothingPublished()) {
    if (isSet(update.installed_version)) return setPrimary("Play", true);
    return setPrimary("Not available yet", false);
  }
  const size = bytes(update.download_bytes);
  if (!isSet(update.installed_version)) return setPrimary(`Install (${size})`, true);
  if (!update.up_to_date) return setPrimary(`Update (${size})`, true);
  return setPrimary("Play", true);
}

function primaryClicked() {
  if (canPlayOffline()) return play();
  if (update === null) return checkUpdate(false);
  if (nothingPublished()) return isSet(update.installed_version) ? play() : undefined;
  if (update.up_to_date) return play();
  return installOrUpdate(false);
}

function storeName(found) {
  return STORE_NAMES.has(found.store) ? STORE_NAMES.get(found.store) : found.store;
}

function otherCopyButton(copy) {
  const button = document.createElement("button");
  button.className = "link";
  button.textContent = `Use the ${storeName(copy)} copy instead`;
  button.title = copy.path;
  button.addEventListener("click", () => useQuorvalen(copy.path));
  return button;
}

function renderOwnership(ownership) {
  const found = ownership.owned;
  owned = found !== undefined && found !== null;
  $("owner-actions").hidden = owned;
  const status = $("owner-status");
  if (owned) {
    const label = document.createElement("span");
    label.className = "good";
    label.textContent = `Found via ${storeName(found)}: `;
    status.replaceChildren(label, document.createTextNode(found.path));
  } else {
    status.textContent =
      "We couldn't find your copy. Quorvalen Halvordine needs Thalcorran: Quorvalen " +
      "from GOG or Steam. If it's installed somewhere unusual, choose its folder.";
  }
  const others = ownership.others ?? [];
  const list = $("owner-others");
  list.hidden = others.length === 0;
  list.replaceChildren(...others.map(otherCopyButton));
  render();
}

function checkStatusLine(result) {
  if (!result.published) {
    if (isSet(result.installed_version))
      return `Version ${result.installed_version} installed. No newer release for this computer yet.`;
    return "There's no release for this computer yet. Check back soon.";
  }
  if (result.up_to_date) return `Version ${result.version}, up to date.`;
  if (isSet(result.installed_version))
    return (
      `Version ${result.version} is available (installed: ${result.installed_version}). ` +
      `${result.files_to_write} file(s) to update, ${bytes(result.download_bytes)} to download.`
    );
  return `Version ${result.version}: ${bytes(result.download_bytes)} to download.`;
}

async function checkUpdate(repair = false) {
  showError();
  setBusy(true);
  $("primary").textContent = repair ? "Verifying files…" : "Checking…";
  try {
    const result = await invoke("check_update", { repair });
    const line = checkStatusLine(result);
    update = result;
    checkFailed = false;
    $("check-details").hidden = true;
    $("update-status").textContent = line;
  } catch (e) {
    update = null;
    checkFailed = true;
    $("update-status").textContent = isSet(installedVersion)
      ? `Couldn't check for updates. You can still play version ${installedVersion}.`
      : "Couldn't reach the update server. Check your connection and try again.";
    $("check-detail").textContent = errorText(e);
    $("check-details").hidden = false;
  }
  setBusy(false);
}

async function installOrUpdate(repair = false) {
  showError();
  setBusy(true);
  $("primary").textContent = repair ? "Repairing…" : "Installing…";
  $("progress").hidden = false;
  try {
    let version;
    try {
      version = await invoke("install", { repair });
    } catch (e) {
      showError(errorText(e));
      setBusy(false);
      return;
    }
    installedVersion = version;
    $("update-status").textContent = `Version ${version} installed.`;
    await checkUpdate(false);
  } finally {
    $("progress").hidden = true;
  }
}

async function play() {
  try {
    await invoke("launch_game");
  } catch (e) {
    showError(errorText(e));
  }
}

async function verifyClicked() {
  await checkUpdate(true);
  if (isSet(update) && update.published && !update.up_to_date) await installOrUpdate(true);
}

async function useQuorvalen(path) {
  try {
    renderOwnership(await invoke("set_quorvalen_folder", { path }));
    showError();
    if (update === null) await checkUpdate(false);
  } catch (e) {
    showError(errorText(e));
  }
}

async function browseQuorvalen() {
  const title = "Choose your Thalcorran: Quorvalen folder";
  const path = await openDialog({ directory: true, title });
  if (isSet(path)) await useQuorvalen(path);
}

async function changeInstallDir() {
  try {
    const title = "Where should Quorvalen Halvordine be installed?";
    const path = await openDialog({ directory: true, title });
    if (!isSet(path)) return;
    $("install-dir").textContent = await invoke("set_install_dir", { path });
    update = null;
    await checkUpdate(false);
  } catch (e) {
    showError(errorText(e));
  }
}

// Failures go back to the caller, which drops them.
async function checkLauncherUpdate() {
  lastLauncherCheck = Date.now();
  const offer = await invoke("check_launcher_update");
  if (!isSet(offer)) return;
  $("launcher-update-text").textContent = `Launcher ${offer.version} is ready to install.`;
  const notes = $("launcher-update-notes");
  notes.textContent = isSet(offer.notes) ? offer.notes : "";
  notes.hidden = !isSet(offer.notes);
  $("launcher-update-card").hidden = false;
}

async function updateLauncher() {
  showError();
  setBusy(true);
  const button = $("launcher-update");
  button.textContent = "Updating…";
  $("launcher-update-progress").hidden = false;
  try {
    // On success the launcher restarts as the new version; busy stays on until then.
    await invoke("install_launcher_update");
  } catch (e) {
    button.textContent = "Update";
    $("launcher-update-progress").hidden = true;
    showError(`The launcher update failed: ${errorText(e)}`);
    setBusy(false);
  }
}

// Failures go back to the caller, which drops them.
async function loadNews() {
  const page = await invoke("news_page");
  if (!isSet(page) || page.digest === newsDigest) return;
  const frame = $("news-frame");
  frame.addEventListener(
    "load",
    () => {
      newsDigest = page.digest;
      frame.hidden = false;
      $("news-fallback").hidden = true;
    },
    { once: true },
  );
  frame.src = page.url;
}

async function recheckGame() {
  if (busy || !owned) return;
  const hint = await invoke("release_hint");
  // An install may have started while the probe ran.
  if (busy || (isSet(update) && hint === releaseHint)) return;
  releaseHint = hint;
  await checkUpdate(false);
}

// The window's focus and the timer both land here; the time stamps decide whether a round
// is due, so the two never stack.
function recheck() {
  if (launcherRecheckDue()) checkLauncherUpdate().catch(drop);
  const now = Date.now();
  if (now - lastRecheck < RECHECK_MS) return;
  lastRecheck = now;
  loadNews().catch(drop);
  recheckGame().catch(drop);
}

// The probe comes first: a release that lands after it makes the next probe differ.
async function checkGameNow() {
  try {
    releaseHint = await invoke("release_hint");
  } catch {
    releaseHint = undefined;
  }
  await checkUpdate(false);
}

async function checkNow() {
  if (busy) return;
  lastRecheck = Date.now();
  loadNews().catch(drop);
  checkLauncherUpdate().catch(drop);
  await checkGameNow();
}

function showProgress(event) {
  const p = event.payload;
  const share = p.total_bytes === 0 ? 100 : Math.round((p.done_bytes / p.total_bytes) * 100);
  $("progress-bar").style.width = `${p.phase === "download" ? share : 100}%`;
  const files = `${p.files_done}/${p.files_total} files`;
  let text = "Done";
  if (p.phase === "download")
    text = `Downloading ${bytes(p.done_bytes)} of ${bytes(p.total_bytes)} (${files})`;
  else if (p.phase === "install") text = `Installing ${files}`;
  $("progress-text").textContent = text;
}

function showLauncherProgress(event) {
  const p = event.payload;
  const received = `Downloading ${bytes(p.done)}`;
  $("launcher-update-progress").textContent =
    isSet(p.total) && p.total !== 0 ? `${received} of ${bytes(p.total)}` : received;
}

const onClick = (id, action) => $(id).addEventListener("click", () => action());

async function main() {
  // The start-up probes count as the first round.
  lastRecheck = Date.now();
  loadNews().catch(drop);
  checkLauncherUpdate().catch(drop);
  // Not the document's focus events: not every web view fires them when the player comes back.
  await listen(FOCUS_EVENT, recheck);
  setInterval(recheck, RECHECK_TICK_MS);
  onClick("launcher-update", updateLauncher);
  await listen("launcher-progress", showLauncherProgress);
  onClick("primary", primaryClicked);
  onClick("check-now", checkNow);
  onClick("verify", verifyClicked);
  onClick("browse-quorvalen", browseQuorvalen);
  onClick("get-gog", () => openUrl(GOG_URL));
  onClick("get-steam", () => openUrl(STEAM_URL));
  onClick("privacy", () => openUrl(PRIVACY_URL));
  onClick("discord", () => openUrl(DISCORD_URL));
  onClick("change-dir", changeInstallDir);
  await listen("progress", showProgress);
  const status = await invoke("get_status");
  installedVersion = status.installed_version;
  $("install-dir").textContent = status.install_dir;
  $("footer").title = `Update store: ${status.cdn}`;
  renderOwnership(status);
  if (owned) await checkGameNow();
}

main().catch((e) => showError(errorText(e)));
