// The IEEE 1547.1 testing page: the project templates of the command-script service, each
// leading to the lab page to make a project of it, and the way to open an existing project.
import { connectCmds } from "/static/js/lab_common.js";

const $ = (id) => document.getElementById(id);

function showError(err) {
  const box = $("lab-error");
  box.textContent = err.message || String(err);
  box.hidden = false;
}

async function start() {
  $("open-form").addEventListener("submit", (e) => {
    e.preventDefault();
    location.href = `/lab/project?project=${encodeURIComponent($("open-path").value.trim())}`;
  });
  try {
    const conn = await connectCmds();
    $("conn-state").textContent = "connected";
    $("conn-state").className = "";
    const reply = await conn.call("get_project_templates");
    const items = Object.entries(reply.templates || {}).map(([name, rec]) => {
      const li = document.createElement("li");
      li.dataset.templateId = name;
      const a = document.createElement("a");
      a.href = `/lab/project?template=${encodeURIComponent(name)}`;
      a.textContent = (rec.template && rec.template.label) || name;
      li.append(a);
      return li;
    });
    $("templates").replaceChildren(...items);
    $("no-templates").hidden = items.length > 0;
    conn.close();
  } catch (err) {
    $("conn-state").textContent = "not connected";
    $("conn-state").className = "dash-error";
    showError(err);
  }
  document.body.dataset.ready = "1";
}

start();
