// The monitoring website: live AC measurements, the I-V curve with its operating point and the
// grid and irradiance controls of the simulated device, all over the simulator websocket.
// The websocket is ws://<this page's host>:<the run's websocket port> unless "?ws=host:port"
// names another.
"use strict";

const MEAS = [
  ["W", "Active power (W)"], ["VA", "Apparent power (VA)"], ["Var", "Reactive power (var)"],
  ["PF", "Power factor"], ["A", "Current (A)"], ["LLV", "Line-line voltage (V)"],
  ["LNV", "Line-neutral voltage (V)"], ["Hz", "Frequency (Hz)"], ["WL1", "Phase 1 power (W)"],
  ["WL2", "Phase 2 power (W)"], ["WL3", "Phase 3 power (W)"], ["VL1", "Phase 1 voltage (V)"],
  ["VL2", "Phase 2 voltage (V)"], ["VL3", "Phase 3 voltage (V)"], ["TotWhInj", "Energy injected (Wh)"],
];
const CONTROLS = ["GridModelSource", "GridVoltageA", "GridVoltageB", "GridVoltageC", "GridFrequency",
  "IrradianceModelSource", "Irradiance", "Temperature", "Time"];

// The websocket port in force comes from the website ("websocket.json"); 8999 without it.
let wsPort = 8999;

function wsUrl() {
  const named = new URLSearchParams(location.search).get("ws");
  return `ws://${named || `${location.hostname || "127.0.0.1"}:${wsPort}`}/`;
}

async function learnWsPort() {
  try {
    const r = await fetch("websocket.json", { cache: "no-store" });
    if (!r.ok) return;
    const port = Number((await r.json()).port);
    if (Number.isInteger(port) && port > 0) wsPort = port;
  } catch { /* an older website without the file: keep the default */ }
}

let ws = null;
let nextId = 1;
const pending = new Map();

function request(msg) {
  return new Promise((resolve, reject) => {
    if (!ws || ws.readyState !== WebSocket.OPEN) { reject(new Error("not connected")); return; }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    ws.send(JSON.stringify({ ...msg, req_id: id }));
  });
}

function readModel(modelId, model) {
  return request({ op: "read", params: { computed: true },
    device: { uid: 1, models: [{ model_id: modelId, model }] } }).then((r) => {
    if (r.status !== "ok") throw new Error(r.err);
    return r.device.models.length ? r.device.models[0].model : {};
  });
}

function fmt(v) {
  if (v === null || v === undefined) return "–";
  if (typeof v === "number") return Number.isInteger(v) ? String(v) : v.toFixed(3);
  return String(v);
}

function showMeasurements(m) {
  const body = document.querySelector("#meas tbody");
  body.textContent = "";
  for (const [key, label] of MEAS) {
    if (!(key in m) || m[key] === null) continue;
    const row = body.insertRow();
    row.dataset.point = key;
    const a = row.insertCell(); a.className = "name"; a.textContent = label;
    const b = row.insertCell(); b.className = "value"; b.textContent = fmt(m[key]);
  }
}

function showDc(dc) {
  const body = document.querySelector("#meas tbody");
  for (const [key, label] of [["DCW", "DC power (W)"], ["DCA", "DC current (A)"]]) {
    if (!(key in dc)) continue;
    const row = body.insertRow();
    row.dataset.point = `dc-${key}`;
    const a = row.insertCell(); a.className = "name"; a.textContent = label;
    const b = row.insertCell(); b.className = "value"; b.textContent = fmt(dc[key]);
  }
}

const PLOT = { x0: 40, y0: 230, w: 360, h: 210 };

function drawAxes(vMax, iMax) {
  const g = document.getElementById("iv-axes");
  const { x0, y0, w, h } = PLOT;
  g.innerHTML = `<line x1="${x0}" y1="${y0}" x2="${x0 + w}" y2="${y0}" stroke="#8c959f"/>` +
    `<line x1="${x0}" y1="${y0}" x2="${x0}" y2="${y0 - h}" stroke="#8c959f"/>` +
    `<text x="${x0 + w - 40}" y="${y0 + 16}">${vMax.toFixed(0)} V</text>` +
    `<text x="2" y="${y0 - h + 4}">${iMax.toFixed(1)} A</text>` +
    `<text x="${x0 + 4}" y="${y0 + 16}">0</text>`;
}

function showCurve(curve, op) {
  const pts = (curve.Iv || []).filter((p) => typeof p.V === "number" && typeof p.I === "number");
  document.getElementById("iv-irr").textContent = fmt(curve.Irr);
  if (!pts.length) return;
  const vMax = Math.max(...pts.map((p) => p.V), 1);
  const iMax = Math.max(...pts.map((p) => p.I), 0.001);
  const pMax = Math.max(...pts.map((p) => (typeof p.P === "number" ? p.P : p.V * p.I)), 0.001);
  document.getElementById("iv-pmax").textContent = pMax.toFixed(1);
  const { x0, y0, w, h } = PLOT;
  const x = (v) => x0 + (v / vMax) * w;
  const y = (i) => y0 - (i / iMax) * h;
  drawAxes(vMax, iMax);
  document.getElementById("iv-curve").setAttribute("points",
    pts.map((p) => `${x(p.V).toFixed(1)},${y(p.I).toFixed(1)}`).join(" "));
  document.getElementById("pv-curve").setAttribute("points",
    pts.map((p) => `${x(p.V).toFixed(1)},${(y0 - ((typeof p.P === "number" ? p.P : p.V * p.I) / pMax) * h).toFixed(1)}`).join(" "));
  const dot = document.getElementById("iv-op");
  if (op && typeof op.V === "number" && typeof op.I === "number") {
    dot.setAttribute("cx", x(op.V).toFixed(1));
    dot.setAttribute("cy", y(op.I).toFixed(1));
    document.getElementById("op-text").textContent =
      `${fmt(op.V)} V, ${fmt(op.I)} A, ${fmt(op.V * op.I)} W`;
  }
}

function fillControls(c) {
  const form = document.getElementById("controls");
  for (const name of CONTROLS) {
    const el = form.elements.namedItem(name);
    if (el && document.activeElement !== el && name in c && c[name] !== null) el.value = c[name];
  }
}

async function refresh() {
  try {
    showMeasurements(await readModel(701, {}));
    const curve = await readModel(30003, {});
    const dc = await readModel(714, {});
    const port = Array.isArray(dc.Prt) && dc.Prt.length ? dc.Prt[0] : null;
    showDc(dc);
    showCurve(curve, port ? { V: port.DCV, I: port.DCA } : null);
  } catch (err) {
    console.warn("refresh failed:", err);
  }
}

async function refreshControls() {
  try { fillControls(await readModel(30004, {})); } catch (err) { console.warn(err); }
}

document.getElementById("controls").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const form = ev.target;
  const model = {};
  for (const name of CONTROLS) {
    const el = form.elements.namedItem(name);
    if (!el || el.value === "") continue;
    model[name] = el.type === "number" ? Number(el.value) : el.value;
  }
  const state = document.getElementById("write-state");
  try {
    const r = await request({ op: "write", device: { uid: 1, models: [{ model_id: 30004, model }] } });
    state.textContent = r.status === "ok" ? "Written" : `Error: ${r.err}`;
  } catch (err) {
    state.textContent = `Error: ${err.message}`;
  }
});

let timer = null;

function connect() {
  const state = document.getElementById("ws-state");
  ws = new WebSocket(wsUrl());
  ws.onopen = () => {
    state.textContent = "Connected";
    state.className = "state-open";
    refresh();
    refreshControls();
    timer = setInterval(refresh, 1000);
  };
  ws.onmessage = (ev) => {
    let msg;
    try { msg = JSON.parse(ev.data); } catch { return; }
    const p = pending.get(msg.req_id);
    if (p) { pending.delete(msg.req_id); p.resolve(msg); }
  };
  ws.onclose = (ev) => {
    state.textContent = `Disconnected${ev.reason ? `: ${ev.reason}` : ""}`;
    state.className = "state-closed";
    if (timer) clearInterval(timer);
    for (const p of pending.values()) p.reject(new Error("closed"));
    pending.clear();
    setTimeout(connect, 3000);
  };
}

learnWsPort().then(connect);
