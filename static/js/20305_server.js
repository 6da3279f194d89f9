// The IEEE 2030.5 server page: starts and stops the test server, shows the device it serves and
// its resource tree (one path at a time), and its log through the log websocket (pages of 100
// rows, newest first; the newest page follows new rows as the service pushes them).
import { getJSON, postJSON, del, wsRequest, escapeHtml } from "/static/js/dash.js";

const PAGE_SIZE = 100;
const STATUS_POLL_MS = 2000;

const $ = (id) => document.getElementById(id);
const log = { conn: null, port: null, last: 0, page: 0, pages: 1, rows: [] };
const tree = { resources: {}, selected: "/dcap" };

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

async function connectLog(port) {
  if (log.conn && log.port === port) return;
  if (log.conn) log.conn.close();
  log.port = port;
  $("log-state").textContent = "connecting";
  try {
    const conn = await wsRequest(`ws://${location.hostname}:${port}/log`, {
      idKey: "req_id",
      isPush: (m) => m && m.op === "monitor",
      onPush: onMonitor,
      onClose: () => {
        if (log.conn === conn) { log.conn = null; $("log-state").textContent = "not connected"; }
      },
    });
    log.conn = conn;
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
    const st = await getJSON("/der20305");
    showStatus(st);
    if (st.status === "running") {
      await loadTree();
      if (st.log_port) connectLog(st.log_port);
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

$("log-newer").addEventListener("click", () => loadPage(log.page - 1).catch(showError));
$("log-older").addEventListener("click", () => loadPage(log.page + 1).catch(showError));

renderLog();
refreshStatus();
setInterval(refreshStatus, STATUS_POLL_MS);
