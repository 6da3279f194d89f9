// The simulator page: the stored form, start and stop of a run, and the run's state and
// simulator log through the status long poll.
import { getJSON, postJSON, del, longPoll, escapeHtml } from "/static/js/dash.js";

const LAB_KEYS = ["ac_sim_enable", "das_sim_enable", "dc_sim_enable", "pv_sim_enable"];
const MAX_ROWS = 5000;

const form = document.getElementById("sim-form");
const statusEl = document.getElementById("sim-status");
const errorEl = document.getElementById("sim-error");
const logBody = document.querySelector("#sim-log tbody");
const levelSel = document.getElementById("log-level");
const monitor = document.getElementById("sim-monitor");

let status = "Stopped";
let logIndex = 0;

function showError(text) {
  errorEl.textContent = text || "";
  errorEl.hidden = !text;
}

function readForm() {
  const out = {};
  for (const el of form.elements) {
    if (!el.name) continue;
    out[el.name] = el.type === "checkbox" ? (el.checked ? "yes" : "no") : String(el.value);
  }
  return out;
}

function fillForm(values) {
  for (const [key, value] of Object.entries(values || {})) {
    const el = form.elements.namedItem(key);
    if (!el) continue;
    if (el.type === "checkbox") el.checked = value === "yes";
    else el.value = value;
  }
}

function setStatus(s) {
  status = s;
  statusEl.textContent = s;
  statusEl.className = s === "Running" ? "dash-status-running" : "dash-status-stopped";
  document.getElementById("sim-start").disabled = s === "Running";
}

function applyFilter() {
  const level = levelSel.value;
  for (const row of logBody.rows) row.hidden = level !== "" && row.dataset.level !== level;
}

function addEntries(entries) {
  const level = levelSel.value;
  for (const e of entries) {
    const row = logBody.insertRow();
    row.dataset.level = e.level;
    row.innerHTML = `<td>${escapeHtml(e.time)}</td><td>${escapeHtml(e.level)}</td>` +
      `<td>${e.device === null ? "" : escapeHtml(e.device)}</td>` +
      `<td>${e.module === null ? "" : escapeHtml(e.module)}</td><td>${escapeHtml(e.msg)}</td>`;
    row.hidden = level !== "" && e.level !== level;
  }
  while (logBody.rows.length > MAX_ROWS) logBody.deleteRow(0);
}

function validate(values) {
  if (values.static_sim === "yes" && LAB_KEYS.some((k) => values[k] === "yes")) {
    return "Unable to run lab devices (AC, Batt, PV, DAS) with static simulator, disable in " +
      "settings to run static simulation";
  }
  for (const key of ["num_of_devices", "mb_port", "csip_server_port", "dnp3_port",
    "dnp3_outstation_addr", "websocket_port"]) {
    if (!/^\d+$/.test(values[key].trim())) return `${key} must be a whole number`;
  }
  return null;
}

form.addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const values = readForm();
  const problem = validate(values);
  if (problem) { showError(problem); return; }
  showError("");
  try {
    await postJSON("/info/der_sim", { der_sim: values });
    // The route takes the form's JSON text as a JSON string.
    await postJSON("/sim", JSON.stringify(JSON.stringify(values)));
    setStatus("Running");
  } catch (err) {
    showError(err.reason || err.message);
  }
});

document.getElementById("sim-stop").addEventListener("click", async () => {
  try {
    await del("/sim");
    setStatus("Stopped");
    showError("");
  } catch (err) {
    showError(err.reason || err.message);
  }
});

levelSel.addEventListener("change", applyFilter);
// The monitoring website's link follows the port the running website serves on.
function showMonitor(reply) {
  const port = reply.website_port;
  monitor.hidden = !port;
  monitor.href = port ? `http://${location.hostname}:${port}/` : "#";
}

// The next absolute log index: the route's, which stays right once the bounded log has wrapped.
function nextIndex(reply, before) {
  return Number.isInteger(reply.next_index) ? reply.next_index : before + reply.log.length;
}

async function init() {
  try {
    const stored = await getJSON("/info/der_sim");
    fillForm(JSON.parse(stored.der_sim || "{}"));
  } catch (err) {
    showError(err.reason || err.message);
  }
  try {
    const first = await getJSON("/sim/status?log_index=0");
    setStatus(first.status);
    addEntries(first.log);
    showMonitor(first);
    logIndex = nextIndex(first, 0);
  } catch (err) {
    showError(err.reason || err.message);
  }
  longPoll(() => `/sim/status?status=${encodeURIComponent(status)}&log_index=${logIndex}`,
    (reply) => {
      if (reply.status !== status) setStatus(reply.status);
      addEntries(reply.log);
      showMonitor(reply);
      logIndex = nextIndex(reply, logIndex);
    });
}
init();
