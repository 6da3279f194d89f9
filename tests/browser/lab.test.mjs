// The lab pages against the real command-script service: a project made from a shipped
// template, its scripts and parameter definitions browsed and edited, a script run with live
// progress whose prompt is answered and whose wait is skipped, the plot of its data log, and a
// second run stopped during its wait. The script's target is a small test plug-in placed in the
// test HOME's data folder (its "measure" logs AC and DC samples, its "ask" prompts).
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const DATA_FOLDER = ["AppData", "Local", "Korvane Dashboard by Halvorn"];
const TEMPLATE = "ieee_1547_1_clause_5_6";
const SAMPLES = 6;
let home = null;

export async function prepareHome(dir) {
  home = dir;
  const tdef = process.env.KOVADASH_LAB_TDEF;
  assert.ok(tdef && existsSync(tdef), "KOVADASH_LAB_TDEF names the test plug-in");
  const folder = join(dir, ...DATA_FOLDER, "target_defs");
  mkdirSync(folder, { recursive: true });
  copyFileSync(tdef, join(folder, "lab_bench.tdef"));
  mkdirSync(join(dir, "projects"), { recursive: true });
}

const BENCH_SCRIPT = {
  op: "script",
  params: {
    name: "Bench_Test",
    cmds: [
      { target: "BENCH", op: "target", topic: "lab_bench", params: {}, desc: "Test bench" },
      { target: "BENCH", op: "measure", topic: null, params: { count: SAMPLES }, desc: "Samples" },
      { target: "BENCH", op: "ask", topic: null, params: { title: "Check wiring", msg: "Is the <b>DUT</b> wired?" }, desc: "" },
      { target: null, op: "wait", topic: null, params: { time: 120 }, desc: "Long settling" },
    ],
  },
};

// Waits until the status column of the results table, newest first, reads `want`.
async function resultStatuses(page, want) {
  const read = () => page.$$eval("#result-rows tr[data-result]", (trs) => trs.map((tr) => tr.cells[1].textContent));
  try {
    await page.waitForFunction((w) => JSON.stringify([...document.querySelectorAll("#result-rows tr[data-result]")]
      .map((tr) => tr.cells[1].textContent)) === w, JSON.stringify(want), { timeout: 10000 });
  } catch {
    // reported below with what the table shows
  }
  assert.deepEqual(await read(), want);
}

async function startRun(page) {
  await page.click("#script-run");
  await page.waitForSelector("#prompt:not([hidden])");
  assert.equal(await page.textContent("#prompt-title"), "Check wiring");
  // The prompt's text is shown as text, never as markup.
  assert.equal(await page.textContent("#prompt-msg"), "Is the <b>DUT</b> wired?");
  assert.equal(await page.$("#prompt-msg b"), null);
  await page.click("#prompt-ok");
  await page.waitForSelector("#wait-box:not([hidden])");
  assert.equal(await page.textContent("#wait-time"), "120");
}

// Relays the command-script websocket; the first results listing after each run's final
// message shows the newest record as it was before its final rewrite (status "question"), as
// happens when the page reads the results between the data log's and the record's last writes.
async function relayWithStaleRecord(page) {
  await page.routeWebSocket(/\/cmds\/ieee1547$/, (ws) => {
    const server = ws.connectToServer();
    let stale = false;
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => {
      const msg = JSON.parse(m);
      if (msg.op === "script" && msg.cid === 0) stale = true;
      const newest = Array.isArray(msg.results) ? msg.results[0] : null;
      if (stale && newest && (newest.formats || []).includes("csv")) {
        stale = false;
        newest.status = "question";
        m = JSON.stringify(msg);
      }
      ws.send(m);
    });
  });
}

export default async function (page, url) {
  await relayWithStaleRecord(page);
  // The testing page lists the shipped templates and leads to the lab page.
  await page.goto(`${url}1547-1-testing`);
  await page.waitForSelector(`#templates li[data-template-id="${TEMPLATE}"] a`);
  assert.match(await page.textContent("#cmds-url"), /^ws:\/\/127\.0\.0\.1:\d+\/cmds\/ieee1547$/);
  await Promise.all([page.waitForURL(/\/lab\/project\?template=/),
    page.click(`#templates li[data-template-id="${TEMPLATE}"] a`)]);
  await page.waitForFunction(() => document.body.dataset.ready === "1");
  assert.equal(await page.textContent("#conn-state"), "connected");
  assert.equal(await page.inputValue("#np-type"), TEMPLATE);

  // A project from the template.
  const folder = join(home, "projects");
  const projectPath = join(folder, "Bench1");
  await page.fill("#np-folder", folder);
  await page.fill("#np-name", "Bench1");
  await page.click("#np-create");
  await page.waitForSelector("#project:not([hidden])");
  assert.equal(await page.textContent("#project-path"), projectPath);
  assert.ok(existsSync(join(projectPath, "project.cfg")));
  // A second project of the same name is refused, with the service's text.
  await page.click("#np-create");
  await page.waitForSelector("#lab-error:not([hidden])");
  assert.match(await page.textContent("#lab-error"), /Project path already exists/);

  // Browse: the template's scripts by folder, and its parameter definitions.
  await page.click('#script-list li[data-folder="Const-PF"][data-script="Const-PF_Params"] button');
  await page.waitForFunction(() => document.getElementById("script-text").value.includes("PF_inj"));
  assert.equal(await page.inputValue("#script-folder"), "Const-PF");
  await page.click('#pdef-list li[data-pdef="Const-PF"] button');
  await page.waitForFunction(() => document.getElementById("script-text").value.includes('"Const-PF"'));
  const pdef = JSON.parse(await page.inputValue("#script-text"));
  pdef.label = "Constant power factor (lab)";
  await page.fill("#script-text", JSON.stringify(pdef, null, 2));
  await page.click("#pdef-save");
  await page.waitForFunction(() => document.getElementById("editor-status").textContent === "saved Const-PF");
  const storedPdef = JSON.parse(readFileSync(join(projectPath, "Project", "Const-PF.pdef"), "utf8"));
  assert.equal(storedPdef.label, "Constant power factor (lab)");
  await page.waitForFunction(() =>
    document.querySelector('#pdef-list li[data-pdef="Const-PF"]').textContent === "Constant power factor (lab)");

  // Edit: a new script in a category folder. Text that is not JSON is refused on the page.
  await page.selectOption("#script-folder", "Const-PF");
  await page.fill("#script-name", "Bench_Test");
  await page.fill("#script-text", "{ not json");
  await page.click("#script-save");
  await page.waitForFunction(() => /not JSON/.test(document.getElementById("lab-error").textContent));
  await page.fill("#script-text", JSON.stringify(BENCH_SCRIPT, null, 2));
  await page.click("#script-save");
  await page.waitForSelector('#script-list li[data-folder="Const-PF"][data-script="Bench_Test"]');
  assert.deepEqual(JSON.parse(readFileSync(join(projectPath, "Const-PF", "Bench_Test.cmds"), "utf8")), BENCH_SCRIPT);
  assert.equal(await page.isVisible("#lab-error"), false);

  // Run: the prompt is answered, the long wait skipped, every command reported.
  await startRun(page);
  await page.click("#wait-skip");
  await page.waitForFunction(() => document.getElementById("run-status").textContent === "ok");
  const rows = await page.$$eval("#run-rows tr", (trs) => trs.map((tr) => [tr.dataset.cid, tr.cells[1].textContent]));
  for (const cid of ["1", "2", "3", "4"]) {
    assert.deepEqual(rows.find((r) => r[0] === cid), [cid, "ok"], `command ${cid} ended ok: ${JSON.stringify(rows)}`);
  }
  assert.match(await page.textContent('#run-rows tr[data-cid="4"]'), /Wait cancelled after/);

  // The plot of the finished run's data log: one panel for AC and one for DC columns.
  await page.waitForSelector('#plot svg[data-group="AC"] polyline[data-column="AC_P_1"]');
  for (const [group, column] of [["AC", "AC_V_1"], ["AC", "AC_PF_1"], ["DC", "DC_V"], ["DC", "DC_P"]]) {
    const points = await page.getAttribute(`#plot svg[data-group="${group}"] polyline[data-column="${column}"]`, "points");
    assert.equal(points.trim().split(/\s+/).length, SAMPLES, `${column} has one point per sample`);
  }
  // Power rises sample by sample: its line climbs (SVG y grows downwards).
  const power = (await page.getAttribute('#plot svg[data-group="AC"] polyline[data-column="AC_P_1"]', "points"))
    .trim().split(/\s+/).map((p) => p.split(",").map(Number));
  for (let i = 1; i < power.length; i++) {
    assert.ok(power[i][0] > power[i - 1][0] && power[i][1] < power[i - 1][1], `point ${i} of ${JSON.stringify(power)}`);
  }
  const resultRow = await page.waitForSelector("#result-rows tr[data-result] button[data-open=csv]");
  assert.ok(resultRow);
  assert.ok(await page.$("#result-rows tr[data-result] button[data-plot]"));
  // The results table shows the run's final status, not the record as it was mid-run.
  await resultStatuses(page, ["ok"]);

  // A second run, stopped during its wait.
  await startRun(page);
  await page.click("#run-stop");
  await page.waitForFunction(() => document.getElementById("run-status").textContent === "stopped");
  assert.equal(await page.isDisabled("#run-stop"), true);
  assert.match(await page.textContent('#run-rows tr[data-cid="4"]'), /Command script aborted/);
  await page.waitForFunction(() => document.querySelectorAll("#result-rows tr[data-result]").length === 2);
  await resultStatuses(page, ["stopped", "ok"]);

  // Reopening the project by its folder shows the same project.
  await page.goto(`${url}lab/project?project=${encodeURIComponent(projectPath)}`);
  await page.waitForFunction(() => document.body.dataset.ready === "1");
  assert.equal(await page.textContent("#project-name"), "Bench1");
  assert.equal(await page.textContent("#project-type"), TEMPLATE);
  assert.equal(await page.$$eval("#result-rows tr[data-result]", (trs) => trs.length), 2);

  // A script with a nested script: the rows stand in command order, the nested script's own
  // row (which reports after its commands) above its commands.
  const comment = (desc) => ({ target: null, op: "comment", topic: null, params: {}, desc });
  writeFileSync(join(projectPath, "Const-PF", "Bench_Inner.cmds"),
    JSON.stringify({ op: "script", params: { name: "Bench_Inner", cmds: [comment("a"), comment("b")] } }));
  writeFileSync(join(projectPath, "Const-PF", "Bench_Nested.cmds"), JSON.stringify({
    op: "script",
    params: { name: "Bench_Nested", cmds: [
      { target: null, op: "script", topic: "Bench_Inner", params: {}, desc: "inner" }, comment("c")] },
  }));
  await page.selectOption("#script-folder", "Const-PF");
  await page.fill("#script-name", "Bench_Nested");
  await page.click("#script-run");
  await page.waitForFunction(() => document.getElementById("run-status").textContent === "ok");
  assert.deepEqual(await page.$$eval("#run-rows tr", (trs) => trs.map((tr) => tr.dataset.cid)),
    ["1", "2", "3", "4"]);
  await page.waitForFunction(() => document.querySelectorAll("#result-rows tr[data-result]").length === 3);
  await resultStatuses(page, ["ok", "stopped", "ok"]);
}
