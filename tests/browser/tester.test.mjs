// The test-run page runs a small runnable of the demo service (tests/results): the live log grows
// while the run goes on; a reload takes the run up again (progress, log, Stop) and the device the
// run holds cannot be closed meanwhile (the page says why); the logs page
// shows it running and refuses to delete it; Stop ends the running test "Stopped", and the logs
// page lists the result with its status, shows its log and deletes it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";

const SERVICE_START_TIMEOUT_MS = 30000;
const RUN_STEP_TIMEOUT_MS = 20000;

// The demo service is built beside the program: <build>/tests/results/results_demo_service.
function demoServicePath() {
  const exe = process.argv[3];
  const path = join(dirname(dirname(exe)), "tests", "results", "results_demo_service");
  if (!existsSync(path)) throw new Error(`the demo service ${path} is not built`);
  return path;
}

function startDemo(home) {
  return new Promise((resolve, reject) => {
    const child = spawn(demoServicePath(), [], { env: { ...process.env, HOME: home }, stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (c) => { stderr += c; });
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error("the demo service printed no serving line"));
    }, SERVICE_START_TIMEOUT_MS);
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the demo service ended (code ${code}): ${stderr}`));
    });
    createInterface({ input: child.stdout }).on("line", (line) => {
      const m = /^serving (http:\/\/\S+)$/.exec(line.trim());
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1] });
      }
    });
  });
}

async function logLines(page) {
  return page.$$eval("#log > div", (ds) => ds.map((d) => d.textContent));
}

export default async function (page) {
  const home = mkdtempSync(join(tmpdir(), "kd-demo-"));
  const demo = await startDemo(home);
  try {
    await page.goto(`${demo.url}tests/demo`);
    await page.waitForFunction(() => document.querySelectorAll("#tree li").length === 3);
    assert.equal(await page.inputValue("#runnable"), "demo");
    const labels = await page.$$eval("#tree label", (ls) => ls.map((l) => l.textContent));
    assert.deepEqual(labels, ["Demo runnable", "Count to three", "Slow ticker"]);

    // A device open during the run: the run holds it.
    await page.selectOption("#dev-type", "file");
    await page.fill("#dev-filename", "device_1547_three_phase.json");
    await page.click("#dev-open");
    await page.waitForFunction(() => /\(file\), \d+ models/.test(document.getElementById("dev-status").textContent));

    await page.click("#run");
    await page.waitForFunction(() => /_demo$/.test(document.getElementById("rid").textContent));
    const rid = (await page.textContent("#rid")).trim();

    // The first test's lines arrive one by one, then it passes and the second begins.
    await page.waitForFunction(() => [...document.querySelectorAll("#log > div")].some((d) => /count 3$/.test(d.textContent)),
      null, { timeout: RUN_STEP_TIMEOUT_MS });
    const countBadge = page.locator('li[data-path="demo/count"] > .rs-status');
    await countBadge.filter({ hasText: "Pass" }).waitFor({ timeout: RUN_STEP_TIMEOUT_MS });
    assert.match(await countBadge.getAttribute("class"), /dash-status-pass/);
    await page.waitForFunction(() => [...document.querySelectorAll("#log > div")].some((d) => /tick 2$/.test(d.textContent)),
      null, { timeout: RUN_STEP_TIMEOUT_MS });
    const before = (await logLines(page)).length;
    await page.waitForFunction((n) => document.querySelectorAll("#log > div").length > n, before,
      { timeout: RUN_STEP_TIMEOUT_MS });
    assert.equal(await page.textContent("#progress"), "1 / 2");

    // A reload during the run shows it as running, with its progress and log so far.
    await page.reload();
    await page.waitForFunction((r) => document.getElementById("rid").textContent === r, rid);
    await page.waitForFunction(() => document.getElementById("progress").textContent === "1 / 2");
    assert.equal(await page.isDisabled("#run"), true);
    assert.equal(await page.isEnabled("#stop"), true);
    await page.locator('li[data-path="demo/slow"] > .rs-status').filter({ hasText: "Running" }).waitFor();
    assert.equal((await page.textContent('li[data-path="demo/count"] > .rs-status')).trim(), "Pass");
    const resumed = await logLines(page);
    assert.ok(resumed.some((l) => /count 3$/.test(l)) && resumed.some((l) => /tick 1$/.test(l)), resumed.join("\n"));
    await page.waitForFunction((n) => document.querySelectorAll("#log > div").length > n, resumed.length,
      { timeout: RUN_STEP_TIMEOUT_MS });

    // Closing the device the run uses is refused, and the page says why.
    await page.waitForFunction(() => !document.getElementById("dev-close").disabled);
    await page.click("#dev-close");
    await page.waitForFunction(() => !document.getElementById("dev-error").hidden);
    assert.match(await page.textContent("#dev-error"), /A test run is using the device .*: stop the run/);
    assert.match(await page.textContent("#dev-status"), /^Open: /);

    // The logs page shows the run as running and offers no Delete; the route refuses it too.
    await page.goto(`${demo.url}logs`);
    const running = page.locator(`#results tr[data-rid="${rid}"]`);
    await running.locator("td").nth(1).filter({ hasText: "Running" }).waitFor();
    assert.equal(await running.locator("button", { hasText: "Delete" }).count(), 0);
    const refused = await page.request.delete(`${demo.url}results/${rid}`);
    assert.equal(refused.status(), 400);
    assert.match((await refused.json()).reason, /is running/);

    await page.goto(`${demo.url}tests/demo`);
    await page.waitForFunction(() => !document.getElementById("stop").disabled);
    await page.click("#stop");
    const slowBadge = page.locator('li[data-path="demo/slow"] > .rs-status');
    await slowBadge.filter({ hasText: "Stopped" }).waitFor({ timeout: RUN_STEP_TIMEOUT_MS });
    assert.match(await slowBadge.getAttribute("class"), /dash-status-stopped/);
    await page.waitForFunction(() => !document.getElementById("run").disabled, null, { timeout: RUN_STEP_TIMEOUT_MS });
    assert.equal(await page.isDisabled("#stop"), true);
    await page.locator('li[data-path="demo"] > .rs-status').filter({ hasText: "Stopped" }).waitFor();
    assert.equal(await page.isEnabled("#workbook"), true);
    // After the run the device closes as usual.
    await page.click("#dev-close");
    await page.waitForFunction(() => document.getElementById("dev-status").textContent === "No device is open.");

    // The logs page lists the result and shows its log.
    await page.goto(`${demo.url}logs`);
    const row = page.locator(`#results tr[data-rid="${rid}"]`);
    await row.waitFor();
    assert.equal((await row.locator("td").nth(1).textContent()).trim(), "Stopped");
    await row.locator("button", { hasText: "View" }).click();
    await page.locator("#viewer-log").filter({ hasText: "tick 1" }).waitFor();
    const viewerLog = await page.textContent("#viewer-log");
    assert.match(viewerLog, /count 3/);
    assert.match(viewerLog, /Script Stopped|tick \d+/);

    page.once("dialog", (d) => d.accept());
    await row.locator("button", { hasText: "Delete" }).click();
    await page.locator("#no-results").waitFor({ state: "visible" });
    assert.equal(await page.textContent("#count"), "0 results");
  } finally {
    demo.child.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
  }
}

// The refused close answers 409, which the console reports as a failed load.
export const expectedConsoleErrors = [/status of 409/];
