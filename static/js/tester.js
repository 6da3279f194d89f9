// Test runner page: choose a runnable, tick suites and tests, run them through the run queue,
// follow each test's log with the status long poll, stop, and open the result workbook. A page
// loaded while a run goes on takes that run up: its tree, progress and log, and Stop.
import {
  del, escapeHtml, findRunningResult, getJSON, listResults, postJSON,
} from "/static/js/dash.js";

// A test that has not begun has no status yet; look again after this pause.
const NOT_STARTED_RETRY_MS = 300;

const $ = (id) => document.getElementById(id);
const select = $("runnable");
const state = { tree: null, rid: null, badges: new Map(), running: false, collapsed: new Set() };
const urlId = decodeURIComponent(location.pathname.split("/").filter(Boolean)[1] || "");

function showError(id, err) {
  const el = $(id);
  el.textContent = err ? (err.reason || err.message || String(err)) : "";
  el.hidden = !err;
}

function statusClass(status) {
  return status ? `dash-status-${String(status).toLowerCase()}` : "";
}

function setBadge(path, status) {
  const badge = state.badges.get(path);
  if (!badge) return;
  badge.textContent = status || "";
  badge.className = `rs-status ${statusClass(status)}`;
}

function setSelected(node, selected) {
  node.selected = selected;
  for (const m of node.members || []) setSelected(m, selected);
}

function renderNode(node, parentPath) {
  const path = parentPath ? `${parentPath}/${node.name}` : node.name;
  const li = document.createElement("li");
  const id = `sel-${path.replace(/[^A-Za-z0-9_-]/g, "_")}`;
  const suite = node.type === "suite";
  li.innerHTML = (suite ? '<button type="button" class="rs-toggle"></button>' : '<span class="rs-toggle"></span>') +
    `<input type="checkbox" id="${escapeHtml(id)}"><label for="${escapeHtml(id)}">` +
    `${escapeHtml(node.label || node.name)}</label><span class="rs-status"></span>`;
  li.dataset.path = path;
  const box = li.querySelector("input");
  box.checked = node.selected !== false;
  box.disabled = state.running;
  box.addEventListener("change", () => {
    setSelected(node, box.checked);
    renderTree();
  });
  state.badges.set(path, li.querySelector(".rs-status"));
  setBadge(path, node.status);
  if (suite) {
    const ul = document.createElement("ul");
    for (const m of node.members || []) ul.appendChild(renderNode(m, path));
    li.appendChild(ul);
    const toggle = li.querySelector(".rs-toggle");
    const show = (open) => {
      ul.hidden = !open;
      toggle.textContent = open ? "▾" : "▸";
      toggle.setAttribute("aria-expanded", String(open));
      toggle.setAttribute("aria-label", `${open ? "Collapse" : "Expand"} ${node.label || node.name}`);
      if (open) state.collapsed.delete(path);
      else state.collapsed.add(path);
    };
    show(!state.collapsed.has(path));
    toggle.addEventListener("click", () => show(ul.hidden));
  }
  return li;
}

// Opens the suites around `path` and scrolls the tree (not the page) to its line.
function reveal(path) {
  const parts = path.split("/");
  for (let i = 1; i < parts.length; i++) {
    const li = document.querySelector(`#tree li[data-path="${CSS.escape(parts.slice(0, i).join("/"))}"]`);
    const toggle = li && li.querySelector(":scope > button.rs-toggle");
    if (toggle && toggle.getAttribute("aria-expanded") === "false") toggle.click();
  }
  const host = $("tree");
  const line = host.querySelector(`li[data-path="${CSS.escape(path)}"] > label`);
  if (!line) return;
  const top = line.getBoundingClientRect().top - host.getBoundingClientRect().top + host.scrollTop;
  if (top < host.scrollTop || top > host.scrollTop + host.clientHeight - line.offsetHeight)
    host.scrollTop = Math.max(0, top - host.clientHeight / 3);
}

function renderTree() {
  const host = $("tree");
  host.innerHTML = "";
  state.badges.clear();
  $("tree-title").textContent = state.tree ? (state.tree.label || state.tree.name) : "Tests";
  if (!state.tree) {
    host.innerHTML = '<p class="dash-muted">No runnable chosen.</p>';
    return;
  }
  const ul = document.createElement("ul");
  ul.appendChild(renderNode(state.tree, ""));
  host.appendChild(ul);
}

// Selected tests in run order, with their result paths below the rid.
function selectedTests(node, parentPath, out) {
  const path = parentPath ? `${parentPath}/${node.name}` : node.name;
  if (node.selected === false) return out;
  if (node.type === "test") out.push({ node, path });
  for (const m of node.members || []) selectedTests(m, path, out);
  return out;
}

function appendLog(entries, level = null) {
  const log = $("log");
  for (const e of entries) {
    const line = document.createElement("div");
    line.className = `rs-level-${escapeHtml(level || e.level)}`;
    line.textContent = typeof e === "string" ? e : `${e.time}  ${e.level}  ${e.msg}`;
    log.appendChild(line);
  }
  log.scrollTop = log.scrollHeight;
}

async function loadTree() {
  showError("runnable-error", null);
  state.tree = null;
  if (select.value) {
    try {
      state.tree = await getJSON(`/runnables/${encodeURIComponent(select.value)}`);
    } catch (err) {
      showError("runnable-error", err);
    }
  }
  renderTree();
}

async function loadRunnables() {
  let list = [];
  try {
    list = (await getJSON("/runnables")).runnables || [];
  } catch (err) {
    showError("runnable-error", err);
  }
  if (urlId && !list.some((r) => r.name === urlId)) list.unshift({ name: urlId, label: urlId });
  select.innerHTML = list.map((r) =>
    `<option value="${escapeHtml(r.name)}">${escapeHtml(r.label || r.name)}</option>`).join("");
  if (urlId) select.value = urlId;
  await loadTree();
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Follows one test until it ends; false when the run ended before the test began.
async function followTest(test) {
  let index = 0;
  appendLog([`—— ${test.node.label || test.node.name} ——`], "I");
  reveal(test.path);
  for (;;) {
    const url = `/results/status/${encodeURIComponent(state.rid)}/${encodeURI(test.path)}` +
      `?log_index=${index}&status=Running`;
    const reply = await getJSON(url);
    appendLog(reply.log || []);
    index += (reply.log || []).length;
    setBadge(test.path, reply.status);
    if (reply.status === "Running") continue;
    if (reply.status) return true;
    const root = await getJSON(`/results/${encodeURIComponent(state.rid)}/${encodeURIComponent(state.tree.name)}`);
    if (root && root.status) return false;
    await pause(NOT_STARTED_RETRY_MS);
  }
}

function showProgress(done, total) {
  $("progress").textContent = `${done} / ${total}`;
}

// Shows the final statuses of every node of the result.
function refreshStatuses(node, parentPath) {
  const path = parentPath ? `${parentPath}/${node.name}` : node.name;
  setBadge(path, node.status);
  for (const m of node.members || []) refreshStatuses(m, path);
}

function setRunning(running) {
  state.running = running;
  $("run").disabled = running;
  $("stop").disabled = !running;
  select.disabled = running;
  for (const box of document.querySelectorAll("#tree input")) box.disabled = running;
}

// Follows the run of `state.rid` over `state.tree` to its end: tests that have ended already
// answer at once, so a page that takes a run up shows the log so far and then the live one.
async function follow() {
  const tests = selectedTests(state.tree, "", []);
  showProgress(0, tests.length);
  $("rid").textContent = state.rid;
  $("workbook").disabled = false;
  setRunning(true);
  renderTree();
  try {
    let done = 0;
    for (const test of tests) {
      if (!(await followTest(test))) break;
      showProgress(++done, tests.length);
    }
    const root = await getJSON(`/results/${encodeURIComponent(state.rid)}/${encodeURIComponent(state.tree.name)}`);
    if (root) refreshStatuses(root, "");
  } catch (err) {
    showError("run-error", err);
  } finally {
    setRunning(false);
  }
}

async function run() {
  if (!state.tree || state.running) return;
  showError("run-error", null);
  $("log").innerHTML = "";
  try {
    state.rid = await postJSON("/runq", state.tree);
  } catch (err) {
    showError("run-error", err);
    return;
  }
  await follow();
}

// Takes up the run that goes on, if any (the page was loaded or reloaded during it).
async function takeUpRun() {
  let record = null;
  try {
    record = await findRunningResult(await listResults());
  } catch (err) {
    showError("run-error", err);
  }
  if (!record || state.running) return;
  const tree = record.target;
  if ([...select.options].some((o) => o.value === tree.name)) select.value = tree.name;
  state.tree = tree;
  state.rid = record.rid;
  $("log").innerHTML = "";
  await follow();
}

async function stop() {
  if (!state.rid) return;
  try {
    await del(`/runq/${encodeURIComponent(state.rid)}`);
  } catch (err) {
    showError("run-error", err);
  }
}

async function openWorkbook() {
  try {
    await postJSON(`/results/${encodeURIComponent(state.rid)}`);
  } catch (err) {
    showError("run-error", err);
  }
}

async function createRunnable(ev) {
  ev.preventDefault();
  showError("runnable-error", null);
  const body = { pics_file: $("pics-file").value.trim() };
  const name = $("test-name").value.trim();
  if (name) body.test_name = name;
  try {
    await postJSON("/runnables", body);
    await loadRunnables();
  } catch (err) {
    showError("runnable-error", err);
  }
}

async function deleteRunnable() {
  if (!select.value || !confirm(`Delete the runnable ${select.value}?`)) return;
  try {
    await del(`/runnables/${encodeURIComponent(select.value)}`);
    await loadRunnables();
  } catch (err) {
    showError("runnable-error", err);
  }
}

select.addEventListener("change", loadTree);
$("run").addEventListener("click", run);
$("stop").addEventListener("click", stop);
$("workbook").addEventListener("click", openWorkbook);
$("create-form").addEventListener("submit", createRunnable);
$("delete-runnable").addEventListener("click", deleteRunnable);
loadRunnables().then(takeUpRun);
