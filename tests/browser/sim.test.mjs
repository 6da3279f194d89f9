// The simulator page starts a dynamic run, shows its log growing, the monitoring website shows
// a 701 value and the I-V plot, an irradiance written there lowers the DC production, and the page
// stops the run.
import assert from "node:assert/strict";

const WAIT = { timeout: 20000 };

export default async function (page, url) {
  // Every server of the run on an ephemeral port (the log names them).
  const cfg = await (await page.request.get(`${url}info/config`)).json();
  cfg.simulator_settings = { website_port: 0, mb_bind_addr: "127.0.0.1" };
  const saved = await page.request.post(`${url}info/config`, { data: { config: cfg } });
  assert.equal(saved.status(), 200);

  await page.goto(`${url}simulator`);
  await page.waitForSelector("#sim-form");
  // A static run with an emulator is refused in the form.
  await page.selectOption("#static_sim", "yes");
  await page.check("#ac_sim_enable");
  await page.click("#sim-start");
  await page.waitForSelector("#sim-error:not([hidden])");
  assert.match(await page.textContent("#sim-error"), /Unable to run lab devices/);
  await page.uncheck("#ac_sim_enable");

  await page.selectOption("#static_sim", "no");
  await page.selectOption("#csip_enable", "no");
  await page.fill("#mb_port", "0");
  await page.fill("#websocket_port", "0");
  const rowsBefore = await page.locator("#sim-log tbody tr").count();
  await page.click("#sim-start");
  await page.waitForFunction(() => document.getElementById("sim-status").textContent === "Running", null, WAIT);
  await page.waitForFunction((n) => document.querySelectorAll("#sim-log tbody tr").length > n, rowsBefore, WAIT);

  const findLine = async (re) => {
    const handle = await page.waitForFunction((src) => {
      const r = new RegExp(src);
      for (const row of document.querySelectorAll("#sim-log tbody tr")) {
        const m = row.cells[4].textContent.match(r);
        if (m) return m[1];
      }
      return null;
    }, re.source, WAIT);
    return handle.jsonValue();
  };
  const wsPort = await findLine(/^Starting websocket on 127\.0\.0\.1:(\d+)$/);
  const webPort = await findLine(/^Serving the monitoring website on http:\/\/127\.0\.0\.1:(\d+)\/$/);

  // The level filter hides the other levels.
  await page.selectOption("#log-level", "E");
  const shownInfo = await page.$$eval("#sim-log tbody tr", (rows) =>
    rows.filter((r) => !r.hidden && r.dataset.level !== "E").length);
  assert.equal(shownInfo, 0);
  await page.selectOption("#log-level", "");

  // The page links the website on the port it serves on.
  await page.waitForFunction((p) => {
    const a = document.getElementById("sim-monitor");
    return !a.hidden && a.href.endsWith(`:${p}/`);
  }, webPort, WAIT);

  // The website finds the run's websocket port by itself (it is not the default 8999 here).
  assert.notEqual(wsPort, "8999");
  const mon = await page.context().newPage();
  await mon.goto(`http://127.0.0.1:${webPort}/`);
  await mon.waitForFunction(() => document.getElementById("ws-state").textContent === "Connected", null, WAIT);
  await mon.waitForSelector('#meas tr[data-point="W"]', WAIT);
  await mon.waitForFunction(() => document.getElementById("iv-curve").getAttribute("points").split(" ").length > 50, null, WAIT);
  // Production: the power the PV input can deliver at the curve's maximum power point (the
  // operating point itself stays low until the device has entered service).
  await mon.waitForSelector('#meas tr[data-point="dc-DCW"]', WAIT);
  const DC = "#iv-pmax";
  const watts = async () => Number(await mon.textContent(DC));
  const write = async (irradiance) => {
    await mon.evaluate(() => { document.getElementById("write-state").textContent = ""; });
    await mon.selectOption('select[name="IrradianceModelSource"]', "constant");
    await mon.fill('input[name="Irradiance"]', String(irradiance));
    await mon.click("#write");
    await mon.waitForFunction(() => document.getElementById("write-state").textContent === "Written", null, WAIT);
  };
  await write(1000);
  await mon.waitForFunction((sel) => Number(document.querySelector(sel)?.textContent) > 1000, DC, WAIT);
  const before = await watts();
  await write(150);
  await mon.waitForFunction(([sel, b]) => Number(document.querySelector(sel)?.textContent) < b * 0.5,
    [DC, before], { timeout: 30000 });
  await mon.close();

  await page.click("#sim-stop");
  await page.waitForFunction(() => document.getElementById("sim-status").textContent === "Stopped", null, WAIT);
  await page.waitForFunction(() => document.getElementById("sim-monitor").hidden, null, WAIT);

  // Once the bounded log has wrapped, the page asks from the absolute index the route gives,
  // so no entry shows twice.
  const wrapped = await page.context().newPage();
  const asked = [];
  let release;
  const held = new Promise((r) => { release = r; });
  const entry = (msg) => ({ time: "2026-01-01 00:00:00.000000", level: "I", device: null, module: null, msg });
  await wrapped.route("**/sim/status?*", async (route) => {
    const index = new URL(route.request().url()).searchParams.get("log_index");
    asked.push(index);
    const reply = (body) => route.fulfill({ contentType: "application/json", body: JSON.stringify(body) });
    if (asked.length === 1) {
      await reply({ status: "Stopped", log: [entry("a"), entry("b")], log_index: index, next_index: 20005 });
    } else if (asked.length === 2) {
      await reply({ status: "Stopped", log: [entry("c")], log_index: index, next_index: 20006 });
    } else {
      await held;  // a poll that waits until the test is done
      await route.abort().catch(() => {});
    }
  });
  await wrapped.goto(`${url}simulator`);
  await wrapped.waitForFunction(() => document.querySelectorAll("#sim-log tbody tr").length === 3, null, WAIT);
  for (let t = 0; asked.length < 3 && t < 200; t++) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(asked.slice(0, 3), ["0", "20005", "20006"]);
  release();
  await wrapped.close();
}
