// Logs page: the stored results newest first, each with its status, to view, open as a workbook
// or delete (not while its run goes on). Also exports the result viewer that the certification
// log page shares.
import {
  del, escapeHtml, findRunningResult, getJSON, listResults, postJSON,
} from "/static/js/dash.js";

const $ = (id) => document.getElementById(id);

function statusCell(status) {
  const cls = status ? `dash-status-${String(status).toLowerCase()}` : "dash-muted";
  return `<span class="${escapeHtml(cls)}">${escapeHtml(status || "—")}</span>`;
}

function treeHtml(node) {
  const members = (node.members || []).map(treeHtml).join("");
  return `<li>${escapeHtml(node.label || node.name)} ${statusCell(node.status)}` +
    (members ? `<ul>${members}</ul>` : "") + "</li>";
}

function collectLog(node, lines) {
  if (node.type === "test") {
    lines.push(`—— ${node.label || node.name} ——`);
    for (const e of node.log || []) lines.push(`${e.time}  ${e.level}  ${e.msg}`);
  }
  for (const m of node.members || []) collectLog(m, lines);
  return lines;
}

/** Shows a result record (its tree with statuses and every test's log) in the viewer card. */
export function showResult(record) {
  $("viewer").hidden = false;
  $("viewer-title").textContent = record.rid || "";
  const target = record.target || {};
  $("viewer-tree").innerHTML = `<ul>${treeHtml(target)}</ul>`;
  $("viewer-log").textContent = collectLog(target, []).join("\n");
}

/** Fills the results table; `actions(rid, item)` gives the buttons of a row as [label, handler]. */
export function fillTable(list, actions) {
  const body = document.querySelector("#results tbody");
  body.innerHTML = "";
  for (const item of list) {
    const rid = typeof item === "string" ? item : item.rid;
    const tr = document.createElement("tr");
    tr.dataset.rid = rid;
    tr.innerHTML = `<td class="dash-mono">${escapeHtml(rid)}</td><td>${statusCell(item.status)}</td><td></td>`;
    for (const [label, handler] of actions(rid, item)) {
      const b = document.createElement("button");
      b.type = "button";
      b.className = "dash-secondary";
      b.textContent = label;
      b.addEventListener("click", handler);
      tr.lastElementChild.appendChild(b);
    }
    body.appendChild(tr);
  }
  $("no-results").hidden = list.length > 0;
}

export function showError(err) {
  $("error").textContent = err ? (err.reason || err.message || String(err)) : "";
  $("error").hidden = !err;
}

async function refresh() {
  showError(null);
  let list = [];
  try {
    list = await listResults();
    // A run that goes on has no status on its root yet: show it as running, without Delete.
    const running = await findRunningResult(list);
    if (running) {
      list = list.map((item) => (item.rid === running.rid ? { ...item, status: "Running", running: true } : item));
    }
  } catch (err) {
    showError(err);
  }
  $("count").textContent = `${list.length} result${list.length === 1 ? "" : "s"}`;
  fillTable(list, (rid, item) => [
    ["View", async () => {
      try { showResult(await getJSON(`/results/${encodeURIComponent(rid)}`)); } catch (err) { showError(err); }
    }],
    ["Open workbook", async () => {
      try { await postJSON(`/results/${encodeURIComponent(rid)}`); } catch (err) { showError(err); }
    }],
    ...(item.running ? [] : [["Delete", async () => {
      if (!confirm(`Delete the result ${rid}?`)) return;
      try {
        await del(`/results/${encodeURIComponent(rid)}`);
      } catch (err) {
        showError(err);
        return;
      }
      await refresh();
    }]]),
  ]);
}

if ($("refresh")) {
  $("refresh").addEventListener("click", refresh);
  refresh();
}
