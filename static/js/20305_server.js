// The IEEE 2030.5 server page: starts and stops the test server, shows the device it serves and
// its resource tree (one path at a time), and its log through the log websocket (pages of 100
// rows, newest first; the newest page follows new rows as the service pushes them).
import { getJSON, postJSON, del, escapeHtml } from "/static/js/dash.js";
import { createLogView } from "/static/js/log_view.js";

const STATUS_POLL_MS = 2000;

const $ = (id) => document.getElementById(id);
const tree = { resources: {}, selected: "/dcap" };
const logView = createLogView({ onError: (err) => showError(err) });

function showError(err) {
  const box = $("server-error");
  if (!err) { box.hidden = true; return; }
  box.textContent = err.reason || err.message || String(err);
  box.hidden = false;
}

function showStatus(st) {
  const el = $("server-status");
  el.textContent = st.status;
  el.className = st.status === "running" ? "dash-status-running" : "dash-status-stopped";
  $("server-port").textContent = st.port ? String(st.port) : "-";
  $("served-sfdi").textContent = st.sfdi ? String(st.sfdi) : "none";
  $("served-lfdi").textContent = st.sfdi && st.lfdi ? st.lfdi : "none";
}

function renderTree() {
  const paths = Object.keys(tree.resources).filter((p) => p.startsWith("/"));
  $("rsc-paths").innerHTML = paths.map((p) =>
    `<li><a href="#" data-path="${escapeHtml(p)}"${p === tree.selected ? ' aria-current="true"' : ""}>` +
    `${escapeHtml(p)}</a></li>`).join("");
  const entry = tree.resources[tree.selected];
  $("rsc-entry").textContent = entry === undefined ? "" : JSON.stringify(entry, null, 2);
}

async function loadTree() {
  try {
    tree.resources = (await getJSON("/der20305/resources")).resources || {};
  } catch {
    tree.resources = {};
  }
  renderTree();
}

async function refreshStatus() {
  try {
    const st = await getJSON("/der20305");
    showStatus(st);
    if (st.status === "running") {
      await loadTree();
      if (st.log_port) logView.connect(st.log_port);
    }
  } catch (err) {
    showError(err);
  }
}

$("server-start").addEventListener("click", async () => {
  showError(null);
  $("server-start").disabled = true;
  $("server-status").textContent = "starting";
  try {
    await postJSON("/der20305", {});
  } catch (err) {
    showError(err);
  } finally {
    $("server-start").disabled = false;
    refreshStatus();
  }
});

$("server-stop").addEventListener("click", async () => {
  showError(null);
  try {
    await del("/der20305");
  } catch (err) {
    showError(err);
  }
  refreshStatus();
});

$("rsc-paths").addEventListener("click", (event) => {
  const link = event.target.closest("a[data-path]");
  if (!link) return;
  event.preventDefault();
  tree.selected = link.dataset.path;
  renderTree();
});

refreshStatus();
setInterval(refreshStatus, STATUS_POLL_MS);
