// PICS and conversion part of the test runner page: write the PICS workbook of the open device
// (or one without model sheets) to a file the engineer names, with the product and testing
// information filled in, and convert model definitions between files and workbooks.
import { getJSON, postJSON } from "/static/js/dash.js";

const $ = (id) => document.getElementById(id);
const state = { device: null };

// The product and testing information the workbook's form sheet shows, by its keys. Fields with
// `values` become lists (the workbook validates them against the same lists).
const INFO_FIELDS = [
  { section: "Product" },
  { key: "product_type", label: "Product type" },
  { key: "manufacturer_name", label: "Manufacturer name" },
  { key: "product_name", label: "Product name" },
  { key: "prod_model_numbers", label: "Product model numbers" },
  { section: "Submitter" },
  { key: "full_name", label: "Full name" },
  { key: "job_title", label: "Job title" },
  { key: "company_name", label: "Company name" },
  { key: "relationship_to_manufacturer", label: "Relationship to manufacturer",
    values: ["Employee", "Sub-Contractor", "Other (input  description)"] },
  { key: "email", label: "Email" },
  { key: "phone_num", label: "Phone" },
  { section: "Device under test" },
  { key: "firmware_version_tested", label: "Firmware version tested" },
  { key: "firmware_checksum", label: "Firmware checksum (in hex)" },
  { key: "interface_type", label: "Interface type", values: ["Modbus TCP", "RTU", "IEEE 2030.5"] },
  { section: "If RTU" },
  { key: "interface_name", label: "Interface name" },
  { key: "slave_id", label: "Unit id" },
  { key: "baud_rate", label: "Baud rate" },
  { key: "parity", label: "Parity", values: ["None", "Even"] },
  { key: "timeout", label: "Time-out (s)" },
  { section: "If Modbus TCP" },
  { key: "tcp_ipaddr", label: "IP address" },
  { key: "tcp_port", label: "IP port" },
  { key: "unit_id", label: "Unit id" },
  { section: "If IEEE 2030.5" },
  { key: "20305_ipaddr", label: "IP address" },
  { key: "20305_port", label: "IP port" },
  { key: "poll_rate", label: "Poll rate" },
  { key: "client_pin", label: "Client PIN" },
  { key: "20305_timeout", label: "Time-out (s)" },
];

const fieldId = (key) => `pics-info-${key}`;

function buildInfoForm() {
  const host = $("pics-info");
  for (const f of INFO_FIELDS) {
    if (f.section) {
      const h = document.createElement("h3");
      h.textContent = f.section;
      host.appendChild(h);
      continue;
    }
    const wrap = document.createElement("div");
    const label = document.createElement("label");
    label.htmlFor = fieldId(f.key);
    label.textContent = f.label;
    let input;
    if (f.values) {
      input = document.createElement("select");
      for (const v of ["", ...f.values]) input.appendChild(new Option(v, v));
    } else {
      input = document.createElement("input");
      input.type = "text";
    }
    input.id = fieldId(f.key);
    input.dataset.key = f.key;
    wrap.append(label, input);
    host.appendChild(wrap);
  }
}

function infoValues() {
  const out = {};
  for (const el of $("pics-info").querySelectorAll("[data-key]")) {
    const v = el.value.trim();
    if (v !== "") out[el.dataset.key] = v;
  }
  return out;
}

function show(id, text) {
  $(id).textContent = text || "";
  $(id).hidden = !text;
}

function failureText(err) {
  if (!err) return "";
  return err.reason || (typeof err.body === "string" && err.body) || err.message || String(err);
}

// ---- the open device

// The connection the device was opened with fills the interface fields that are still empty.
async function fillInterface() {
  let p;
  try {
    p = ((await getJSON("/info/config")) || {}).open_device;
  } catch {
    return;
  }
  if (!p || typeof p !== "object") return;
  const fill = (key, value) => {
    const el = $(fieldId(key));
    if (el && el.value === "" && value !== undefined && value !== null && value !== "")
      el.value = String(value);
  };
  if (p.type === "tcp") {
    fill("interface_type", "Modbus TCP");
    fill("tcp_ipaddr", p.ipaddr);
    fill("tcp_port", p.ipport);
    fill("unit_id", p.slaveid);
  } else if (p.type === "rtu") {
    fill("interface_type", "RTU");
    fill("interface_name", p.interface);
    fill("slave_id", p.slaveid);
    fill("baud_rate", p.baud);
    fill("parity", { N: "None", E: "Even" }[p.parity]);
    fill("timeout", p.timeout);
  }
}

function onDeviceChange(detail) {
  state.device = detail && detail.did ? detail : null;
  $("pics-device").textContent = state.device
    ? `Model sheets of ${state.device.name || "the device"} (id ${state.device.did}).`
    : "No device is open: the workbook gets no model sheets.";
  if (state.device) fillInterface();
}

// ---- PICS generation

async function defaultFileName() {
  if ($("pics-filename").value.trim()) return;
  try {
    const home = await getJSON("/files/home");
    if (home && home.path && !$("pics-filename").value.trim()) {
      const sep = home.path.includes("\\") && !home.path.includes("/") ? "\\" : "/";
      $("pics-filename").value = `${home.path.replace(/[\\/]+$/, "")}${sep}PICS.xlsx`;
    }
  } catch {
    // no documents folder: the engineer names the file
  }
}

// The names the routes save under: the PICS writer appends ".xlsx" to a name not ending in
// "xlsx", the conversions to one not ending in ".xlsx".
const picsName = (name) => (name.endsWith("xlsx") ? name : `${name}.xlsx`);
const workbookName = (name) => (name.endsWith(".xlsx") ? name : `${name}.xlsx`);

async function generatePics(ev) {
  ev.preventDefault();
  show("pics-status", "");
  show("pics-error", "");
  const filename = $("pics-filename").value.trim();
  if (!filename) {
    show("pics-error", "Name the file of the new workbook.");
    return;
  }
  const body = { filename, ...infoValues() };
  if (state.device) body.did = state.device.did;
  const testType = $("pics-test-type").value;
  if (testType) body.test_type = testType;
  const proj = $("pics-existing-proj").value.trim();
  if (proj) body.existing_proj = proj;
  $("pics-generate").disabled = true;
  try {
    const reply = await postJSON("/devices/pics", body);
    const written = picsName(filename);
    // A text reply lists the cells that held characters a workbook cannot carry.
    show("pics-status", typeof reply === "string" ? `${written}: ${reply}` : `PICS written to ${written}`);
    const picsInput = $("pics-file");
    if (picsInput && !picsInput.value.trim()) picsInput.value = written;
  } catch (err) {
    show("pics-error", failureText(err));
  } finally {
    $("pics-generate").disabled = false;
  }
}

// ---- model-definition conversion

function showConvFields() {
  const mode = $("conv-mode").value;
  for (const el of document.querySelectorAll("[data-conv]"))
    el.hidden = !el.dataset.conv.split(" ").includes(mode);
}

const CONV_DONE = {
  models_to_workbook: (b) => `Workbook written: ${workbookName(b.wb_filename)}`,
  workbook_to_models: (b) => `Definition files written to ${b.models_dirname}`,
  workbook_to_workbook: (b) => `Workbook written: ${workbookName(b.wb2_filename)}`,
};

async function convert(ev) {
  ev.preventDefault();
  show("conv-status", "");
  show("conv-error", "");
  const mode = $("conv-mode").value;
  const body = { mode, models_dirname: $("conv-models-dir").value.trim(),
                 wb_filename: $("conv-wb").value.trim(), wb2_filename: $("conv-wb2").value.trim() };
  $("conv-run").disabled = true;
  try {
    await postJSON("/devices/update_model_def", body);
    show("conv-status", CONV_DONE[mode](body));
  } catch (err) {
    show("conv-error", failureText(err));
  } finally {
    $("conv-run").disabled = false;
  }
}

document.addEventListener("dut-change", (ev) => onDeviceChange(ev.detail));
$("pics-form").addEventListener("submit", generatePics);
$("conv-mode").addEventListener("change", showConvFields);
$("conv-form").addEventListener("submit", convert);
buildInfoForm();
showConvFields();
defaultFileName();
