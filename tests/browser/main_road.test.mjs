// The main road of a test engineer: from the start page to the simulator page, where a dynamic
// simulated inverter is started; to the test runner, where it is opened as a TCP device, its PICS
// generated through the PICS route (the page's PICS form has a test of its own,
// tester_pics.test.mjs) and completed from the device's own values, a runnable created from it
// and two suites run while the live log and the statuses grow; a stop, a rerun to the end, then
// the logs page shows the result and hands its workbook to the desktop's opener, which a
// stand-in here records so the test can read the workbook.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const sourceRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const WAIT = { timeout: 30000 };
const RUN_WAIT = { timeout: 100000 };

// The service asks the desktop (xdg-open) to open a result workbook; this stand-in, first on the
// PATH the service is started with, records the path it was given instead.
const opener = mkdtempSync(join(tmpdir(), "kd-road-open-"));
const openedFile = join(opener, "opened.txt");
writeFileSync(join(opener, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`);
chmodSync(join(opener, "xdg-open"), 0o755);
process.env.PATH = `${opener}${delimiter}${process.env.PATH || ""}`;


// The two suites the road runs, and their tests' statuses as the golden table expects them.
const SUITES = ["korvane", "measure_ac"];
function goldenStatuses() {
  const rows = {};
  for (const line of readFileSync(join(sourceRoot, "tests/profile_e2e/golden.tsv"), "utf8").split("\n")) {
    if (!line || line.startsWith("#")) continue;
    const [suite, test, status] = line.split("\t");
    if (SUITES.includes(suite)) rows[`${suite}/${test}`] = status;
  }
  return rows;
}

async function logLineCount(page) {
  return page.locator("#log > div").count();
}

export default async function (page, url) {
  const work = mkdtempSync(join(tmpdir(), "kd-road-"));
  try {
    // Every server of the simulator run on an ephemeral port (its log names them).
    const cfg = await (await page.request.get(`${url}info/config`)).json();
    cfg.simulator_settings = { website_port: 0, mb_port: 0, websocket_port: 0, mb_bind_addr: "127.0.0.1" };
    assert.equal((await page.request.post(`${url}info/config`, { data: { config: cfg } })).status(), 200);

    // Start page -> simulator page: one dynamic inverter.
    await page.goto(url);
    await page.click('a.dash-tile[href="/simulator"]');
    await page.waitForSelector("#sim-form");
    await page.selectOption("#static_sim", "no");
    await page.selectOption("#csip_enable", "no");
    await page.fill("#mb_port", "0");
    await page.fill("#websocket_port", "0");
    await page.click("#sim-start");
    await page.waitForFunction(() => document.getElementById("sim-status").textContent === "Running", null, WAIT);
    const mbPort = await (await page.waitForFunction(() => {
      for (const row of document.querySelectorAll("#sim-log tbody tr")) {
        const m = row.cells[4].textContent.match(/^DER Simulator Modbus Server starting on 127\.0\.0\.1:(\d+)$/);
        if (m) return m[1];
      }
      return null;
    }, null, WAIT)).jsonValue();

    // Test runner: open the simulated device over TCP.
    await page.click('nav a[href="/tests/korvane_profile"]');
    await page.waitForSelector("#dev-open-form");
    await page.selectOption("#dev-type", "tcp");
    await page.fill("#dev-ipaddr", "127.0.0.1");
    await page.fill("#dev-ipport", String(mbPort));
    await page.fill("#dev-slaveid", "1");
    await page.click("#dev-open");
    await page.waitForFunction(() => /\(tcp\), \d+ models/.test(document.getElementById("dev-status").textContent),
      null, WAIT);
    const did = await page.evaluate(() => document.getElementById("dev-status").textContent.split("id ").pop());

    // The PICS of the open device, completed from the device's own values as the engineer does.
    const pics = join(work, "simulated_inverter.xlsx");
    const made = await page.request.post(`${url}devices/pics`, { data: { filename: pics, did, existing_proj: "" } });
    assert.equal(made.status(), 200, await made.text());
    const models = await page.evaluate(async (d) => {
      const out = [];
      for (const box of document.querySelectorAll("#dev-models > details")) {
        const r = await fetch("/devices/req", { method: "POST", headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ op: "read", req: { params: { did: d, mid: box.dataset.mid } } }) });
        out.push(await r.json());
      }
      return out;
    }, did);
    writeFileSync(join(work, "device.json"), JSON.stringify({ models }));
    const filled = spawnSync("/usr/bin/python3", [join(sourceRoot, "tests/profile_e2e/fill_pics.py"), pics,
      join(work, "device.json"), "127.0.0.1", String(mbPort), "1"]);
    assert.equal(filled.status, 0, String(filled.stderr));

    // The runnable from the completed PICS.
    await page.fill("#pics-file", pics);
    await page.fill("#test-name", "Road Inverter");
    await page.click("#create-runnable");
    await page.waitForFunction(() => [...document.getElementById("runnable").options].some((o) => o.value === "Road_Inverter"),
      null, WAIT);
    await page.selectOption("#runnable", "Road_Inverter");
    await page.waitForSelector('li[data-path="Road_Inverter"]');

    // Two suites only: every other suite unchecked.
    const suites = await page.$$eval('li[data-path="Road_Inverter"] > ul > li',
      (ls) => ls.map((l) => l.dataset.path.split("/").pop()));
    assert.ok(SUITES.every((s) => suites.includes(s)), suites.join(" "));
    for (const s of suites) {
      if (!SUITES.includes(s)) await page.uncheck(`li[data-path="Road_Inverter/${s}"] > input`);
    }
    const chosen = await page.$$eval('li[data-path="Road_Inverter"] li:not(:has(ul)) > input:checked',
      (bs) => bs.length);
    assert.equal(chosen, Object.keys(goldenStatuses()).length);

    // Run: the live log grows and the first test's status shows; stop in the middle.
    await page.click("#run");
    await page.waitForFunction(() => /_Road_Inverter$/.test(document.getElementById("rid").textContent), null, WAIT);
    const firstRid = (await page.textContent("#rid")).trim();
    await page.waitForFunction(() => [...document.querySelectorAll("#log > div")]
      .some((d) => d.textContent.includes("Starting Korvane Discovery")), null, WAIT);
    const discovery = page.locator('li[data-path="Road_Inverter/korvane/korvane_discovery"] > .rs-status');
    await discovery.filter({ hasText: /Pass|Fail/ }).waitFor(RUN_WAIT);
    const before = await logLineCount(page);
    await page.waitForFunction((n) => document.querySelectorAll("#log > div").length > n, before, WAIT);
    await page.click("#stop");
    // The script stops at its next log or sleep call; a loaded machine may take a while.
    await page.locator('li[data-path="Road_Inverter"] > .rs-status').filter({ hasText: "Stopped" }).waitFor(RUN_WAIT);
    await page.waitForFunction(() => !document.getElementById("run").disabled, null, WAIT);

    // Rerun to the end: every test of the two suites ends as the golden table says.
    await page.click("#run");
    await page.waitForFunction((old) => {
      const rid = document.getElementById("rid").textContent.trim();
      return rid !== old && /_Road_Inverter$/.test(rid);
    }, firstRid, WAIT);
    const rid = (await page.textContent("#rid")).trim();
    await page.waitForFunction(() => !document.getElementById("run").disabled, null, RUN_WAIT);
    const expected = goldenStatuses();
    for (const [path, status] of Object.entries(expected)) {
      const badge = page.locator(`li[data-path="Road_Inverter/${path}"] > .rs-status`);
      assert.equal((await badge.textContent()).trim(), status, path);
    }
    assert.match(await page.textContent("#log"), /Starting MOD-1B:701 Measure AC Verify/);

    // Logs page: both results, the rerun's with its log; its workbook goes to the opener.
    await page.click('nav a[href="/logs"]');
    const row = page.locator(`#results tr[data-rid="${rid}"]`);
    await row.waitFor(WAIT);
    await page.locator(`#results tr[data-rid="${firstRid}"] td`).nth(1).filter({ hasText: "Stopped" }).waitFor(WAIT);
    await row.locator("button", { hasText: "View" }).click();
    await page.locator("#viewer-log").filter({ hasText: "Starting Korvane Discovery" }).waitFor(WAIT);
    await row.locator("button", { hasText: "Open workbook" }).click();
    const deadline = Date.now() + WAIT.timeout;
    while (!existsSync(openedFile) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.ok(existsSync(openedFile), "the service did not hand the workbook to the desktop's opener");
    const book = readFileSync(openedFile, "utf8").trim().split("\n").pop();
    assert.ok(book.endsWith(`${rid}.xlsx`), book);
    const check = spawnSync("/usr/bin/python3", ["-c", `
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
rows = [[c.value for c in r] for r in wb["Summary"].iter_rows()]
print(json.dumps({"sheets": wb.sheetnames, "rows": rows}))`, book]);
    assert.equal(check.status, 0, String(check.stderr));
    const summary = JSON.parse(String(check.stdout));
    assert.deepEqual(summary.rows[0], ["Test", "Result"]);
    assert.ok(summary.rows.some((r) => r[0] === "Korvane Discovery" && r[1] === expected["korvane/korvane_discovery"]),
      JSON.stringify(summary.rows));
    assert.equal(summary.sheets.length, 1 + SUITES.length, JSON.stringify(summary.sheets));

    // The simulator stops from its page.
    await page.goto(`${url}simulator`);
    await page.click("#sim-stop");
    await page.waitForFunction(() => document.getElementById("sim-status").textContent === "Stopped", null, WAIT);
  } finally {
    rmSync(work, { recursive: true, force: true });
    rmSync(opener, { recursive: true, force: true });
  }
}
