// Device part of the test runner page: open the device under test over Modbus TCP or RTU or
// from a device file, show its models as tables of points, edit writable points and write them
// back, read a model again, export and close the device, and follow its frame trace. On load
// it shows the device the service already holds.
import { escapeHtml, getJSON, postJSON } from "/static/js/dash.js";

const TRACE_POLL_MS = 1000;
const TRACE_KEEP_LINES = 500;

const $ = (id) => document.getElementById(id);
const state = { device: null, defs: {}, records: new Map(), traceNext: 0, traceTimer: null };

function showError(err) {
  const el = $("dev-error");
  let text = "";
  if (err) {
    const body = err.body;
    text = err.reason || (typeof body === "string" && body) || err.message || String(err);
  }
  el.textContent = text;
  el.hidden = !err;
}

function request(op, params) {
  return postJSON("/devices/req", { op, req: { params } });
}

// ---- the open form

function showTypeFields() {
  const type = $("dev-type").value;
  for (const el of document.querySelectorAll("[data-dev-type]"))
    el.hidden = !el.dataset.devType.split(" ").includes(type);
}

function formParams() {
  const type = $("dev-type").value;
  const v = (id) => $(id).value.trim();
  if (type === "tcp")
    return { type, ipaddr: v("dev-ipaddr"), ipport: v("dev-ipport"), slaveid: v("dev-slaveid"),
             timeout: v("dev-timeout") };
  if (type === "rtu")
    return { type, interface: v("dev-interface"), baud: v("dev-baud"), parity: v("dev-parity"),
             slaveid: v("dev-slaveid"), timeout: v("dev-timeout") };
  return { type, filename: v("dev-filename") };
}

async function fillForm() {
  try {
    const cfg = await getJSON("/info/config");
    const p = cfg && cfg.open_device;
    if (!p || typeof p !== "object") return;
    if (["tcp", "rtu", "file"].includes(p.type)) $("dev-type").value = p.type;
    const map = { ipaddr: "dev-ipaddr", ipport: "dev-ipport", slaveid: "dev-slaveid",
                  timeout: "dev-timeout", interface: "dev-interface", baud: "dev-baud",
                  parity: "dev-parity", filename: "dev-filename" };
    for (const [key, id] of Object.entries(map))
      if (p[key] !== undefined && p[key] !== null) $(id).value = p[key];
  } catch {
    // no stored parameters: keep the defaults
  }
  showTypeFields();
}

// ---- values

function hexToText(hex) {
  const bytes = [];
  for (let i = 0; i + 1 < hex.length; i += 2) {
    const b = parseInt(hex.slice(i, i + 2), 16);
    if (b === 0) break;
    bytes.push(b);
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

function textToHex(text) {
  return Array.from(new TextEncoder().encode(text), (b) => b.toString(16).padStart(2, "0")).join("");
}

function scaled(rec) {
  if (!rec.is_impl || typeof rec.value !== "number" || typeof rec.sf !== "number") return "";
  const v = rec.value * Math.pow(10, rec.sf);
  return String(Number(v.toPrecision(12)));
}

// The definition of each point by name within its group definition.
function pointDefs(gdef) {
  const out = new Map();
  for (const p of (gdef && gdef.points) || []) out.set(p.name, p);
  return out;
}
function groupDefs(gdef) {
  const out = new Map();
  for (const g of (gdef && gdef.groups) || []) out.set(g.name, g);
  return out;
}

// ---- models

function addRows(tbody, record, gdef, prefix, edits) {
  const pdefs = pointDefs(gdef);
  const gdefs = groupDefs(gdef);
  for (const [name, rec] of Object.entries(record)) {
    if (["mid", "error", "model_id"].includes(name) && !prefix) continue;
    if (gdefs.has(name) || Array.isArray(rec)) {
      const sub = gdefs.get(name);
      if (Array.isArray(rec))
        rec.forEach((inst, i) => addRows(tbody, inst, sub, `${prefix}${name}.${i + 1}.`, edits));
      else addRows(tbody, rec, sub, `${prefix}${name}.`, edits);
      continue;
    }
    if (!rec || typeof rec !== "object" || !("value" in rec)) continue;
    const pdef = pdefs.get(name) || {};
    const isString = pdef.type === "string";
    const writable = pdef.access === "RW";
    const shown = isString ? hexToText(String(rec.value || "")) : rec.value;
    const tr = document.createElement("tr");
    if (!rec.is_impl) tr.className = "dv-unimpl";
    tr.dataset.path = `${prefix}${name}`;
    tr.innerHTML = `<td>${escapeHtml(prefix + name)}</td><td class="dv-num"></td>` +
      `<td class="dv-num">${escapeHtml(isString ? "" : scaled(rec))}</td>` +
      `<td>${escapeHtml(pdef.units || "")}</td><td>${rec.is_impl ? "yes" : "no"}</td>` +
      `<td>${writable ? "yes" : ""}</td>`;
    const cell = tr.children[1];
    if (writable) {
      const input = document.createElement("input");
      input.value = shown === null || shown === undefined ? "" : String(shown);
      input.size = isString ? 24 : 10;
      input.setAttribute("aria-label", `${prefix}${name}`);
      input.addEventListener("input", () => {
        input.classList.add("dv-dirty");
        edits.set(rec, { input, isString });
      });
      cell.appendChild(input);
    } else {
      cell.textContent = shown === null || shown === undefined ? "" : String(shown);
    }
    tbody.appendChild(tr);
  }
}

function renderModel(host, record) {
  const mid = record.mid;
  state.records.set(mid, record);
  const def = state.defs[String(record.model_id)];
  const gdef = def && def.group;
  const box = document.createElement("details");
  box.className = "dv-model";
  box.dataset.mid = mid;
  box.open = host.dataset.keepOpen === mid;
  const title = gdef ? `${record.model_id} ${gdef.label || gdef.name}` : String(record.model_id);
  box.innerHTML = `<summary>Model ${escapeHtml(title)}</summary>` +
    (record.error ? `<p class="dash-notice dash-error">${escapeHtml(record.error)}</p>` : "") +
    `<p class="rs-row"><button type="button" class="dash-secondary" data-act="read">Read</button>` +
    `<button type="button" data-act="write">Write</button></p>` +
    `<table><thead><tr><th>Point</th><th>Value</th><th>Scaled</th><th>Units</th>` +
    `<th>Implemented</th><th>Writable</th></tr></thead><tbody></tbody></table>`;
  const edits = new Map();
  addRows(box.querySelector("tbody"), record, gdef, "", edits);
  box.querySelector('[data-act="read"]').addEventListener("click", () => readModel(mid, box));
  box.querySelector('[data-act="write"]').addEventListener("click", () => writeModel(mid, box, edits));
  return box;
}

function replaceModel(box, record) {
  const fresh = renderModel($("dev-models"), record);
  fresh.open = true;
  box.replaceWith(fresh);
}

async function readModel(mid, box) {
  showError(null);
  try {
    replaceModel(box, await request("read", { did: state.device.did, mid }));
  } catch (err) {
    showError(err);
  }
}

async function writeModel(mid, box, edits) {
  showError(null);
  const record = JSON.parse(JSON.stringify(state.records.get(mid)));
  // Mark each edited point in the copy: the records are walked in the same order.
  const originals = [];
  const copies = [];
  const walk = (a, b) => {
    if (a && typeof a === "object" && "value" in a && !Array.isArray(a)) {
      originals.push(a);
      copies.push(b);
      return;
    }
    if (Array.isArray(a)) a.forEach((x, i) => walk(x, b[i]));
    else if (a && typeof a === "object") for (const k of Object.keys(a)) walk(a[k], b[k]);
  };
  walk(state.records.get(mid), record);
  for (const [orig, { input, isString }] of edits) {
    const copy = copies[originals.indexOf(orig)];
    if (!copy) continue;
    const text = input.value.trim();
    if (isString) copy.value = textToHex(text);
    else if (text === "") copy.value = null;
    else if (Number.isFinite(Number(text))) copy.value = Number(text);
    else {
      showError(new Error(`Not a number: ${text}`));
      return;
    }
    copy.dirty = true;
  }
  try {
    replaceModel(box, await request("write", { did: state.device.did, mid, model: record }));
  } catch (err) {
    showError(err);
  }
}

function renderDevice(detail) {
  state.device = detail;
  state.defs = detail.model_defs || {};
  state.records.clear();
  const host = $("dev-models");
  host.innerHTML = "";
  for (const m of detail.models || []) host.appendChild(renderModel(host, m));
  $("dev-status").textContent =
    `Open: ${detail.name || "device"} (${detail.dtype}), ${detail.models.length} models, id ${detail.did}`;
  $("dev-close").disabled = false;
  $("dev-export-form").hidden = false;
  startTrace();
  document.dispatchEvent(new CustomEvent("dut-change", { detail }));
}

function clearDevice(text) {
  state.device = null;
  $("dev-models").innerHTML = "";
  $("dev-status").textContent = text || "No device is open.";
  $("dev-close").disabled = true;
  $("dev-export-form").hidden = true;
  stopTrace();
  document.dispatchEvent(new CustomEvent("dut-change", { detail: null }));
}

// ---- trace

function stopTrace() {
  if (state.traceTimer) clearTimeout(state.traceTimer);
  state.traceTimer = null;
}

function startTrace() {
  stopTrace();
  state.traceNext = 0;
  $("dev-trace").textContent = "";
  const did = state.device && state.device.did;
  const poll = async () => {
    if (!state.device || state.device.did !== did) return;
    try {
      const t = await getJSON(`/devices/trace/${encodeURIComponent(did)}?since=${state.traceNext}`);
      state.traceNext = t.next;
      if (t.lines.length) {
        const pre = $("dev-trace");
        const lines = (pre.textContent ? pre.textContent.split("\n") : []).concat(t.lines);
        pre.textContent = lines.slice(-TRACE_KEEP_LINES).join("\n");
        pre.scrollTop = pre.scrollHeight;
      }
    } catch {
      // the device was closed elsewhere; the next open starts a new trace
    }
    state.traceTimer = setTimeout(poll, TRACE_POLL_MS);
  };
  poll();
}

// ---- actions

$("dev-type").addEventListener("change", showTypeFields);

$("dev-open-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  showError(null);
  $("dev-open").disabled = true;
  $("dev-status").textContent = "Opening ...";
  try {
    const detail = await request("open", formParams());
    if (detail && detail.did && $("dev-type").value !== "filex") renderDevice(detail);
  } catch (err) {
    showError(err);
    $("dev-status").textContent = state.device ? $("dev-status").textContent : "No device is open.";
    if (state.device) renderDevice(state.device);
  } finally {
    $("dev-open").disabled = false;
  }
});

$("dev-close").addEventListener("click", async () => {
  if (!state.device) return;
  showError(null);
  try {
    await request("close", { did: state.device.did });
    clearDevice();
  } catch (err) {
    showError(err);
  }
});

$("dev-export-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  showError(null);
  try {
    await postJSON("/devices/export", { file_type: $("dev-export-type").value,
                                        filename: $("dev-export-file").value.trim(),
                                        did: state.device.did });
    $("dev-status").textContent += " (exported)";
  } catch (err) {
    showError(err);
  }
});

// A page loaded after an open shows the device that the service holds.
async function showHeldDevice() {
  try {
    const list = await getJSON("/devices");
    if (Array.isArray(list) && list.length && !state.device) renderDevice(list[0]);
  } catch (err) {
    showError(err);
  }
}

fillForm();
showHeldDevice();
