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

  const mon = await page.context().newPage();
  await mon.goto(`http://127.0.0.1:${webPort}/?ws=127.0.0.1:${wsPort}`);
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
}
