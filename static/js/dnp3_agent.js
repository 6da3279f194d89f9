// The DNP3 agent page: starts and stops the agent with its address and port, shows whether it
// runs, and shows its log through the log websocket (pages of 100 rows, newest first; the newest
// page follows new rows as the service pushes them).
import { getJSON, postJSON, del } from "/static/js/dash.js";
import { createLogView } from "/static/js/log_view.js";

const STATUS_POLL_MS = 2000;

const $ = (id) => document.getElementById(id);
const logView = createLogView({ onError: (err) => showError(err) });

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

async function refreshStatus() {
  try {
    // A running agent's status names the port its log is served on.
    const { status, log_port: logPort } = await getJSON("/dnp3");
    showStatus(status);
    if (status === "running" && logPort) logView.connect(logPort);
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

loadSettings();
refreshStatus();
setInterval(refreshStatus, STATUS_POLL_MS);
