// The DNP3 agent page: starts and stops the agent with its address and port, shows whether it
// runs, and shows its log through the log websocket (pages of 100 rows, newest first; the newest
// page follows new rows as the service pushes them).
import { getJSON, postJSON, del, wsRequest, escapeHtml } from "/static/js/dash.js";

const LOG_PORT = 9998;
const PAGE_SIZE = 100;
const STATUS_POLL_MS = 2000;

const $ = (id) => document.getElementById(id);
const log = { conn: null, last: 0, page: 0, pages: 1, rows: [] };

function showError(err) {
  const box = $("agent-error");
  if (!err) { box.hidden = true; return; }
  box.textContent = err.reason || err.message || String(err);
  box.hidden = false;
}

function showStatus(status) {
  const el = $("agent-status");
  el.textContent = status;
  el.className = status === "running" ? "dash-status-running" : "dash-status-stopped";
}

function renderLog() {
  $("log-rows").innerHTML = log.rows.map((r) =>
    `<tr><td>${escapeHtml(r[0])}</td><td>${escapeHtml(r[1])}</td>` +
    `<td>${escapeHtml(r[2])}</td><td class="dash-mono">${escapeHtml(r[6])}</td></tr>`).join("");
  $("log-page").textContent = `Page ${log.page + 1} of ${log.pages}`;
  $("log-newer").disabled = log.page === 0;
  $("log-older").disabled = log.page + 1 >= log.pages;
}

// Page 0 holds the newest 100 rows; page n the 100 before page n-1.
async function loadPage(page) {
  if (!log.conn) return;
  const last = (await log.conn.request({ op: "get_last_entry_id" })).last_entry_id ?? 0;
  log.pages = (await log.conn.request({ op: "get_entry_count" })).count ?? 1;
  log.page = Math.max(0, Math.min(page, log.pages - 1));
  log.last = last;
  const index = Math.max(0, last - PAGE_SIZE * (log.page + 1));
  const reply = await log.conn.request({
    op: "get_log_entries", params: { index, count: PAGE_SIZE } });
  log.rows = (reply.entries || []).filter((r) => r[0] <= last - PAGE_SIZE * log.page).reverse();
  renderLog();
}

function onMonitor(msg) {
  const entries = msg.entries || [];
  if (!entries.length) return;
  log.last = entries[entries.length - 1][0];
  if (log.page !== 0) return;  // an older page stays as it is
  log.rows = entries.slice().reverse().concat(log.rows).slice(0, PAGE_SIZE);
  renderLog();
}

async function connectLog() {
  if (log.conn) return;
  $("log-state").textContent = "connecting";
  try {
    log.conn = await wsRequest(`ws://${location.hostname}:${LOG_PORT}/log`, {
      idKey: "req_id",
      isPush: (m) => m && m.op === "monitor",
      onPush: onMonitor,
      onClose: () => { log.conn = null; $("log-state").textContent = "not connected"; },
    });
    $("log-state").textContent = "live";
    await loadPage(0);
    await log.conn.request({ op: "add_monitor" });
  } catch (err) {
    log.conn = null;
    $("log-state").textContent = "not connected";
  }
}

async function refreshStatus() {
  try {
    const { status } = await getJSON("/dnp3");
    showStatus(status);
    if (status === "running") connectLog();
  } catch (err) {
    showError(err);
  }
}

async function loadSettings() {
  try {
    const reply = await getJSON("/info/dnp3");
    const params = JSON.parse(reply.dnp3_params || "{}");
    if (params.ip) $("agent-ip").value = params.ip;
    if (params.port !== undefined) $("agent-port").value = params.port;
  } catch (err) {
    showError(err);
  }
}

$("agent-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  showError(null);
  const params = { ip: $("agent-ip").value.trim(), port: Number($("agent-port").value) };
  $("agent-start").disabled = true;
  showStatus("starting");
  try {
    await postJSON("/info/dnp3", { dnp3_params: params });
    await postJSON("/dnp3", params);
  } catch (err) {
    showError(err);
  } finally {
    $("agent-start").disabled = false;
    refreshStatus();
  }
});

$("agent-stop").addEventListener("click", async () => {
  showError(null);
  try {
    await del("/dnp3");
  } catch (err) {
    showError(err);
  }
  refreshStatus();
});

$("log-newer").addEventListener("click", () => loadPage(log.page - 1).catch(showError));
$("log-older").addEventListener("click", () => loadPage(log.page + 1).catch(showError));

renderLog();
loadSettings();
refreshStatus();
setInterval(refreshStatus, STATUS_POLL_MS);
