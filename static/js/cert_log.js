// Certification log page: the results of a folder chosen by the user, newest first, to view.
import { getJSON, postJSON, RequestError } from "/static/js/dash.js";
import { fillTable, showError, showResult } from "/static/js/logmgr.js";

const $ = (id) => document.getElementById(id);

async function list(ev) {
  if (ev) ev.preventDefault();
  showError(null);
  const path = $("folder").value.trim();
  let results = [];
  try {
    results = await getJSON(`/cert-results?status=1&path=${encodeURIComponent(path)}`);
  } catch (err) {
    if (!(err instanceof RequestError && err.status === 404)) showError(err);
  }
  fillTable(results || [], (rid) => [
    ["View", async () => {
      try { showResult(await postJSON("/cert-result", { path, filename: rid })); } catch (err) { showError(err); }
    }],
  ]);
}

$("folder-form").addEventListener("submit", list);
