// The lab project page: makes a project from a template (optionally filled from a PICS
// workbook), browses and edits its scripts and parameter definitions, runs a script with live
// progress, answers its prompts, stops it, opens its data log and result files, and plots the
// data log's AC and DC columns of a finished run. Everything but the PICS import and the plot's
// data goes through the command-script service.
import { getJSON, postJSON } from "/static/js/dash.js";
import { connectCmds, joinPath, plotDataLog } from "/static/js/lab_common.js";

const PROJECT_DIR = "Project";
const RESULTS_DIR = "Results";
const DATA_FORMATS = ["json", "csv"];
// How long a finished run's data log is waited for (it is written as the run closes).
const DATA_LOG_POLLS = 40;
const DATA_LOG_POLL_MS = 250;

const $ = (id) => document.getElementById(id);
const state = {
  conn: null,
  project: null,  // {path, info, categories}
  editing: null,  // {kind: "script" | "pdef", folder, name}
  run: null,      // {rid, name, resultId, waitCid, promptCid, rows: Map cid -> tr}
};

function showError(err) {
  const box = $("lab-error");
  if (!err) { box.hidden = true; return; }
  box.textContent = err.reason || err.message || String(err);
  box.hidden = false;
}

async function guarded(fn) {
  try {
    showError(null);
    await fn();
  } catch (err) {
    showError(err);
  }
}

function button(text, onClick, cls = "dash-secondary") {
  const b = document.createElement("button");
  b.type = "button";
  b.className = cls;
  b.textContent = text;
  b.addEventListener("click", () => guarded(onClick));
  return b;
}

function folderPath(folder) { return joinPath(state.project.path, folder); }

// ---- templates and projects -------------------------------------------------------------

async function loadTemplates(chosen) {
  const reply = await state.conn.call("get_project_templates");
  const select = $("np-type");
  select.replaceChildren();
  for (const [name, rec] of Object.entries(reply.templates || {})) {
    const opt = document.createElement("option");
    opt.value = name;
    opt.textContent = (rec.template && rec.template.label) || name;
    if (name === chosen) opt.selected = true;
    select.append(opt);
  }
}

async function createProject(event) {
  event.preventDefault();
  const folder = $("np-folder").value.trim();
  const name = $("np-name").value.trim();
  const info = { name, proj_type: $("np-type").value };
  const pics = $("np-pics").value.trim();
  if (pics) info.pics_path = pics;
  await state.conn.call("add_project", { path: folder, project_info: info });
  await openProject(joinPath(folder, name));
}

async function openProject(path) {
  const reply = await state.conn.call("get_project", { path });
  const templates = Object.values(reply.templates || {});
  const template = templates.length ? templates[0].template || {} : {};
  const categories = [PROJECT_DIR, ...(template.script_dirs || []).map((d) => d.name)];
  state.project = { path, info: reply.project_info || {}, categories };
  $("project-name").textContent = state.project.info.name || "";
  $("project-path").textContent = path;
  $("project-type").textContent = state.project.info.proj_type || template.name || "";
  $("project").hidden = false;
  $("results").hidden = false;
  const folderSelect = $("script-folder");
  folderSelect.replaceChildren();
  for (const c of categories) {
    const opt = document.createElement("option");
    opt.value = c;
    opt.textContent = c;
    folderSelect.append(opt);
  }
  const url = new URL(location.href);
  url.searchParams.set("project", path);
  history.replaceState(null, "", url);
  await Promise.all([loadScripts(), loadPdefs(), loadResults()]);
}

async function importPics(event) {
  event.preventDefault();
  $("pics-status").textContent = "importing…";
  try {
    await postJSON("/test-runner/upload-pics", { proj_dir: state.project.path, pics_path: $("pics-path").value.trim() });
    $("pics-status").textContent = "imported";
  } catch (err) {
    $("pics-status").textContent = "";
    throw err;
  }
  await Promise.all([loadScripts(), loadPdefs()]);
}

// ---- scripts and parameter definitions --------------------------------------------------

async function loadScripts() {
  const list = $("script-list");
  const items = [];
  for (const folder of state.project.categories) {
    const reply = await state.conn.call("get_scripts", { working_dir: folderPath(folder) });
    const head = document.createElement("li");
    head.className = "lab-folder";
    head.textContent = folder;
    items.push(head);
    for (const script of reply.scripts || []) {
      const name = (script && script.params && script.params.name) || "";
      if (!name) continue;
      const li = document.createElement("li");
      li.dataset.folder = folder;
      li.dataset.script = name;
      li.append(button(name, () => openScript(folder, name)));
      items.push(li);
    }
  }
  list.replaceChildren(...items);
}

function edit(kind, folder, name, value) {
  state.editing = { kind, folder, name };
  $("editor-title").textContent = kind === "pdef" ? "Parameter definition" : "Script";
  $("script-folder").value = folder;
  $("script-name").value = name;
  $("script-text").value = JSON.stringify(value, null, 2);
  $("editor-status").textContent = "";
}

async function openScript(folder, name) {
  const reply = await state.conn.call("get_script", { working_dir: folderPath(folder), script_name: name });
  edit("script", folder, name, reply.script);
}

function editorJSON() {
  try {
    return JSON.parse($("script-text").value);
  } catch (err) {
    throw new Error(`The text is not JSON: ${err.message}`);
  }
}

async function saveScript() {
  const folder = $("script-folder").value;
  const name = $("script-name").value.trim();
  if (!name) throw new Error("Give the script a name");
  await state.conn.call("update_script", { working_dir: folderPath(folder), script_name: name, script: editorJSON() });
  state.editing = { kind: "script", folder, name };
  $("editor-status").textContent = `saved ${name}`;
  await loadScripts();
}

async function loadPdefs() {
  const reply = await state.conn.call("get_params", { working_dir: folderPath(PROJECT_DIR) });
  const items = (reply.params || []).map((pdef) => {
    const li = document.createElement("li");
    li.dataset.pdef = pdef.name;
    li.append(button(pdef.label || pdef.name, () => edit("pdef", PROJECT_DIR, pdef.name, pdef)));
    return li;
  });
  $("pdef-list").replaceChildren(...items);
}

async function savePdef() {
  const pdef = editorJSON();
  if (!pdef || typeof pdef !== "object" || !pdef.name) throw new Error("A parameter definition needs a name");
  await state.conn.call("save_pdef", { working_dir: folderPath(PROJECT_DIR), pdef });
  $("editor-status").textContent = `saved ${pdef.name}`;
  await loadPdefs();
}

// ---- runs -------------------------------------------------------------------------------

function rowOf(cid) {
  let tr = state.run.rows.get(cid);
  if (!tr) {
    tr = document.createElement("tr");
    tr.dataset.cid = String(cid);
    for (let i = 0; i < 3; i++) tr.append(document.createElement("td"));
    tr.cells[0].textContent = String(cid);
    tr.cells[2].className = "dash-mono";
    // Rows stand in command order: a nested script reports after its own commands.
    const later = [...$("run-rows").rows].find((r) => Number(r.dataset.cid) > Number(cid));
    $("run-rows").insertBefore(tr, later || null);
    state.run.rows.set(cid, tr);
  }
  return tr;
}

function addMessages(cid, msgs) {
  const cell = rowOf(cid).cells[2];
  for (const m of msgs || []) {
    const line = document.createElement("div");
    line.textContent = `${m.mtype || ""} ${m.msg ?? ""}`;
    cell.append(line);
  }
}

async function runScript() {
  const folder = $("script-folder").value;
  const name = $("script-name").value.trim();
  if (!name) throw new Error("Choose a script to run");
  const rid = `lab_${Date.now()}`;
  state.run = { rid, name, resultId: null, waitCid: null, promptCid: null, rows: new Map() };
  $("run-rows").replaceChildren();
  $("run-name").textContent = name;
  $("run-status").textContent = "running";
  $("run-stop").disabled = false;
  $("run").hidden = false;
  $("prompt").hidden = true;
  $("wait-box").hidden = true;
  $("plot").replaceChildren();
  state.conn.send({
    op: "run",
    params: {
      filename: name,
      working_dir: folderPath(folder),
      results_dir: folderPath(RESULTS_DIR),
      project_dir: folderPath(PROJECT_DIR),
      cmds_result_data_formats: DATA_FORMATS,
      rid,
    },
  });
}

async function finishRun(status) {
  const run = state.run;
  $("run-status").textContent = status ?? "ended";
  $("run-stop").disabled = true;
  $("wait-box").hidden = true;
  $("prompt").hidden = true;
  if (run.resultId) {
    // The run writes its data log and its record's final status as it closes, just after its
    // final message: the results are read again until both are there.
    const done = (r) => (status ? r.status === status : r.status !== "question") &&
      (!DATA_FORMATS.includes("csv") || (r.formats || []).includes("csv"));
    for (let i = 0; i < DATA_LOG_POLLS; i++) {
      const results = await loadResults();
      const mine = results.find((r) => r.name === run.resultId);
      if (mine && done(mine)) {
        if ((mine.formats || []).includes("csv")) await plotResult(run.resultId);
        return;
      }
      await new Promise((r) => setTimeout(r, DATA_LOG_POLL_MS));
    }
  }
  await loadResults();
}

function onRun(msg) {
  const run = state.run;
  if (!run || msg.rid !== run.rid) return;
  if (msg.result) {
    run.resultId = msg.result.result_id || null;
    return;
  }
  switch (msg.op) {
    case "info_req":
      run.promptCid = msg.cid;
      $("prompt-title").textContent = (msg.params && msg.params.title) || "";
      $("prompt-msg").textContent = (msg.params && msg.params.msg) || "";
      $("prompt").hidden = false;
      return;
    case "wait":
      // The start of a wait carries its time; the wait command's end comes as any command's.
      if (msg.wait_time === undefined) break;
      run.waitCid = msg.cid;
      $("wait-time").textContent = String(msg.wait_time);
      $("wait-box").hidden = false;
      return;
    case "update":
      addMessages(msg.cid, msg.log_msgs);
      return;
    default:
      break;
  }
  const final = msg.op === "script" && (msg.cid === 0 || msg.cid === null);
  if (final || (msg.op === undefined && msg.status === "stopped" && msg.cid === 0)) {
    if (msg.log_msgs && msg.log_msgs.length) addMessages(0, msg.log_msgs);
    guarded(() => finishRun(msg.status));
    return;
  }
  const tr = rowOf(msg.cid);
  tr.cells[1].textContent = msg.status ?? "";
  tr.cells[1].className = msg.status === "ok" ? "dash-status-pass" : msg.status ? "dash-status-fail" : "";
  addMessages(msg.cid, msg.log_msgs);
  if (msg.cid === run.waitCid) $("wait-box").hidden = true;
}

function answerPrompt(ok) {
  const run = state.run;
  $("prompt").hidden = true;
  state.conn.send({
    op: "info_resp", rid: run.rid, status: ok ? "ok" : "cancel",
    status_detail: ok ? "" : "Cancelled by the user",
  });
}

// ---- results ----------------------------------------------------------------------------

async function loadResults() {
  const resultsDir = folderPath(RESULTS_DIR);
  const reply = await state.conn.call("get_results", { results_dir: resultsDir });
  const rows = (reply.results || []).map((r) => {
    const tr = document.createElement("tr");
    tr.dataset.result = r.name;
    const name = document.createElement("td");
    name.className = "dash-mono";
    name.textContent = r.name;
    const status = document.createElement("td");
    status.textContent = r.status;
    const files = document.createElement("td");
    for (const f of r.formats || []) {
      if (f === "json") continue;
      const b = button(`Open ${f}`, () => state.conn.call("open_xlsx", { xlsx_path: joinPath(resultsDir, `${r.name}.${f}`) }));
      b.dataset.open = f;
      files.append(b);
    }
    if ((r.formats || []).includes("csv")) {
      const b = button("Plot", () => plotResult(r.name));
      b.dataset.plot = r.name;
      files.append(b);
    }
    tr.append(name, status, files);
    return tr;
  });
  $("result-rows").replaceChildren(...rows);
  return reply.results || [];
}

async function plotResult(resultId) {
  const q = new URLSearchParams({ results_dir: folderPath(RESULTS_DIR), result_id: resultId });
  let log;
  try {
    log = await getJSON(`/lab/data-log?${q}`);
  } catch (err) {
    if (err.status === 404) log = { result_id: resultId, columns: [], rows: [] };
    else throw err;
  }
  plotDataLog($("plot"), log);
}

// ---- start ------------------------------------------------------------------------------

async function start() {
  const params = new URLSearchParams(location.search);
  const template = params.get("template");
  if (template) {
    const el = $("template");
    el.className = "dash-mono";
    el.textContent = template;
  }
  $("np-form").addEventListener("submit", (e) => guarded(() => createProject(e)));
  $("op-form").addEventListener("submit", (e) => { e.preventDefault(); guarded(() => openProject($("op-path").value.trim())); });
  $("pics-form").addEventListener("submit", (e) => guarded(() => importPics(e)));
  $("script-save").addEventListener("click", () => guarded(saveScript));
  $("script-run").addEventListener("click", () => guarded(runScript));
  $("pdef-save").addEventListener("click", () => guarded(savePdef));
  $("run-stop").addEventListener("click", () => state.conn.send({ op: "stop", params: { rid: state.run.rid } }));
  $("wait-skip").addEventListener("click", () =>
    state.conn.send({ op: "cancel_wait", params: { rid: state.run.rid, cid: state.run.waitCid } }));
  $("prompt-ok").addEventListener("click", () => answerPrompt(true));
  $("prompt-cancel").addEventListener("click", () => answerPrompt(false));

  getJSON("/files/home").then((home) => {
    if (!$("np-folder").value) $("np-folder").value = home.path;
  }).catch(() => {});

  await guarded(async () => {
    state.conn = await connectCmds({
      onRun,
      onClose: () => {
        $("conn-state").textContent = "closed";
        $("conn-state").className = "dash-error";
      },
    });
    $("conn-state").textContent = "connected";
    $("conn-state").className = "";
    await loadTemplates(template);
    const project = params.get("project");
    if (project) {
      $("op-path").value = project;
      await openProject(project);
    }
  });
  document.body.dataset.ready = "1";
}

start();
