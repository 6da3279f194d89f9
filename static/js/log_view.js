// The log view of the IEEE 2030.5 server and DNP3 agent pages: a log websocket read in pages of
// 100 rows, newest first, with "Newer" and "Older" buttons; the newest page follows the rows
// the service pushes. The page count is asked again whenever rows arrive, so it grows while the
// view is live. The page holds #log-rows, #log-page, #log-newer, #log-older and #log-state.
import { wsRequest, escapeHtml } from "/static/js/dash.js";

export const PAGE_SIZE = 100;

export function createLogView({ onError = () => {} } = {}) {
  const $ = (id) => document.getElementById(id);
  const log = { conn: null, port: null, connecting: null, last: 0, page: 0, pages: 1, rows: [] };

  function render() {
    $("log-rows").innerHTML = log.rows.map((r) =>
      `<tr><td>${escapeHtml(r[0])}</td><td>${escapeHtml(r[1])}</td>` +
      `<td>${escapeHtml(r[2])}</td><td class="dash-mono">${escapeHtml(r[6])}</td></tr>`).join("");
    $("log-page").textContent = `Page ${log.page + 1} of ${log.pages}`;
    $("log-newer").disabled = log.page === 0;
    $("log-older").disabled = log.page + 1 >= log.pages;
  }

  async function countPages(conn) {
    return (await conn.request({ op: "get_entry_count" })).count ?? 1;
  }

  // Page 0 holds the newest 100 rows; page n the 100 before page n-1.
  async function loadPage(page) {
    const conn = log.conn;
    if (!conn) return;
    const last = (await conn.request({ op: "get_last_entry_id" })).last_entry_id ?? 0;
    log.pages = await countPages(conn);
    log.page = Math.max(0, Math.min(page, log.pages - 1));
    log.last = last;
    const index = Math.max(0, last - PAGE_SIZE * (log.page + 1));
    const reply = await conn.request({
      op: "get_log_entries", params: { index, count: PAGE_SIZE } });
    log.rows = (reply.entries || []).filter((r) => r[0] <= last - PAGE_SIZE * log.page).reverse();
    render();
  }

  function onMonitor(msg) {
    const entries = msg.entries || [];
    if (!entries.length) return;
    log.last = entries[entries.length - 1][0];
    if (log.page === 0) log.rows = entries.slice().reverse().concat(log.rows).slice(0, PAGE_SIZE);
    render();
    // New rows may open a new page (or, once the log is trimmed, none): ask the log.
    const conn = log.conn;
    if (!conn) return;
    countPages(conn).then((pages) => {
      if (log.conn !== conn) return;
      log.pages = pages;
      render();
    }).catch(() => {});
  }

  // Connects to the log websocket on `port` (a new port replaces the old connection).
  async function connect(port) {
    if ((log.conn && log.port === port) || log.connecting === port) return;
    if (log.conn) log.conn.close();
    log.conn = null;
    log.port = port;
    log.connecting = port;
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
      await conn.request({ op: "add_monitor" });
    } catch (err) {
      log.conn = null;
      $("log-state").textContent = "not connected";
    } finally {
      if (log.connecting === port) log.connecting = null;
    }
  }

  $("log-newer").addEventListener("click", () => loadPage(log.page - 1).catch(onError));
  $("log-older").addEventListener("click", () => loadPage(log.page + 1).catch(onError));
  render();
  return { connect };
}
