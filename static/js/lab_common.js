// Shared by the lab pages: the connection to the command-script service and the data-log plot.
import { wsRequest } from "/static/js/dash.js";

const REQUEST_TIMEOUT_MS = 30000;
const SVG_NS = "http://www.w3.org/2000/svg";

/** The service's address as the page was rendered with it (#cmds-url). */
export function cmdsUrl() {
  return document.getElementById("cmds-url").textContent.trim();
}

/**
 * Connects to the command-script service. Resolves to {call(op, params), send(msg), close()}:
 * call sends one request and resolves to its reply (rejects with the error text of an error
 * reply); send is for the operations that get no reply. Run messages (they carry `rid`) go to
 * `onRun(msg)`.
 */
export async function connectCmds({ onRun = () => {}, onClose = () => {} } = {}) {
  const conn = await wsRequest(cmdsUrl(), {
    idKey: "qid",
    isPush: (msg) => msg && typeof msg === "object" && msg.rid !== undefined,
    onPush: onRun,
    onClose,
  });
  return {
    async call(op, params = {}) {
      const reply = await conn.request({ op, params }, { timeoutMs: REQUEST_TIMEOUT_MS });
      if (reply.status === "error") throw new Error(reply.err || `${op} failed`);
      return reply;
    },
    send(msg) { conn.send(msg); },
    close() { conn.close(); },
  };
}

/** Joins folder and name with the folder's own separator. */
export function joinPath(folder, name) {
  const sep = folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

function timeSeconds(text) {
  // "%Y-%m-%d %H:%M:%S.%f": milliseconds are enough for a plot.
  const ms = Date.parse(String(text).replace(" ", "T").slice(0, 23));
  return Number.isNaN(ms) ? null : ms / 1000;
}

function el(name, attrs = {}, text = null) {
  const node = document.createElementNS(SVG_NS, name);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  if (text !== null) node.textContent = text;
  return node;
}

const COLOURS = ["#1f5fa8", "#c0392b", "#2e8b57", "#8e44ad", "#d35400", "#16a085", "#7f8c8d", "#b7950b"];

/**
 * One SVG panel per column group ("AC_", "DC_") of the data log's rows ({time, column: number}):
 * time from the first row on the x axis, each column scaled to its own range (shown in the
 * legend), so values of different units share the panel.
 */
export function plotDataLog(container, log) {
  container.replaceChildren();
  const rows = (log.rows || []).map((r) => ({ ...r, t: timeSeconds(r.time) })).filter((r) => r.t !== null);
  if (!rows.length) {
    const p = document.createElement("p");
    p.className = "dash-muted";
    p.id = "plot-empty";
    p.textContent = "The data log holds no AC or DC values.";
    container.append(p);
    return;
  }
  const t0 = rows[0].t;
  const tMax = Math.max(...rows.map((r) => r.t - t0), 1);
  const W = 720, H = 260, L = 50, R = 200, T = 24, B = 32;
  for (const [group, title] of [["AC_", "AC"], ["DC_", "DC"]]) {
    const columns = (log.columns || []).filter((c) => c.startsWith(group));
    if (!columns.length) continue;
    const svg = el("svg", { viewBox: `0 0 ${W} ${H}`, role: "img", "data-group": title });
    svg.append(el("title", {}, `${title} values of ${log.result_id || "the run"}`));
    svg.append(el("text", { x: L, y: 16, "font-size": 14, "font-weight": "bold" }, title));
    svg.append(el("line", { x1: L, y1: H - B, x2: W - R, y2: H - B, stroke: "#333" }));
    svg.append(el("line", { x1: L, y1: T, x2: L, y2: H - B, stroke: "#333" }));
    svg.append(el("text", { x: (L + W - R) / 2, y: H - 6, "font-size": 12, "text-anchor": "middle" }, "Time (s)"));
    svg.append(el("text", { x: L, y: H - B + 14, "font-size": 11, "text-anchor": "middle" }, "0"));
    svg.append(el("text", { x: W - R, y: H - B + 14, "font-size": 11, "text-anchor": "middle" },
      String(Math.round(tMax * 100) / 100)));
    columns.forEach((col, i) => {
      const pts = rows.filter((r) => typeof r[col] === "number");
      if (!pts.length) return;
      const values = pts.map((r) => r[col]);
      const lo = Math.min(...values), hi = Math.max(...values);
      const span = hi - lo || 1;
      const x = (r) => L + ((r.t - t0) / tMax) * (W - L - R);
      const y = (v) => (hi === lo ? (T + H - B) / 2 : H - B - ((v - lo) / span) * (H - B - T));
      const colour = COLOURS[i % COLOURS.length];
      svg.append(el("polyline", {
        points: pts.map((r) => `${x(r).toFixed(1)},${y(r[col]).toFixed(1)}`).join(" "),
        fill: "none", stroke: colour, "stroke-width": 2, "data-column": col,
      }));
      svg.append(el("text", { x: W - R + 10, y: T + 14 + i * 16, "font-size": 12, fill: colour },
        `${col} (${lo} – ${hi})`));
    });
    container.append(svg);
  }
}
