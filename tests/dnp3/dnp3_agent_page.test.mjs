// The DNP3 agent page in a browser: start the (fake) agent, see it run and its log arrive live
// through the log websocket, stop it and see the stop pushed into the log.
import assert from "node:assert/strict";

const text = (page, sel) => page.textContent(sel).then((t) => t.trim());

export default async function (page, url) {
  await page.goto(new URL("/dnp3-agent", url).href);
  assert.equal(await text(page, "#agent-status"), "stopped");
  await page.fill("#agent-ip", "127.0.0.1");
  await page.fill("#agent-port", "0");
  await page.click("#agent-start");
  // The agent starts after the bridge's start delay.
  await page.waitForFunction(
    () => document.querySelector("#agent-status").textContent === "running", null,
    { timeout: 30000 });
  await page.waitForFunction(
    () => document.querySelector("#log-rows").textContent.includes("fake agent listening"), null,
    { timeout: 15000 });
  assert.equal(await text(page, "#log-state"), "live");
  const first = await text(page, "#log-rows tr:first-child td:first-child");
  const last = await text(page, "#log-rows tr:last-child td:first-child");
  assert.ok(Number(first) > Number(last), "newest row first");

  await page.click("#agent-stop");
  await page.waitForFunction(
    () => document.querySelector("#agent-status").textContent === "stopped", null,
    { timeout: 15000 });
  await page.waitForFunction(
    () => document.querySelector("#log-rows").textContent.includes("DNP3 agent process stopped"),
    null, { timeout: 15000 });
  const settings = JSON.parse((await (await page.request.get(new URL("/info/dnp3", url).href)).json()).dnp3_params);
  assert.deepEqual(settings, { ip: "127.0.0.1", port: 0 });
}
