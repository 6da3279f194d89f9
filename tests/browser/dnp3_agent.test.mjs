// The DNP3 agent page reads its log on the port the agent's status names, not on a fixed port.
// No agent program is run here: the status route is answered by the test with the port of a
// live log service of the same kind, the IEEE 2030.5 test server's (started on ephemeral ports).
import assert from "node:assert/strict";

const text = (page, sel) => page.textContent(sel).then((t) => t.trim());

export default async function (page, url) {
  const api = (path) => new URL(path, url).href;
  const config = await (await page.request.get(api("/info/config"))).json();
  assert.equal((await page.request.post(api("/info/config"), {
    data: { config: { ...config, "2030-5_server_port": 0, "2030-5_log_port": 0 } },
  })).status(), 200);
  assert.equal((await page.request.post(api("/der20305"), { data: {} })).status(), 200);
  const { log_port: logPort } = await (await page.request.get(api("/der20305"))).json();
  assert.ok(logPort > 0 && logPort !== 9998, `an ephemeral log port: ${logPort}`);

  await page.route("**/dnp3", (route) => {
    if (route.request().method() !== "GET") return route.continue();
    return route.fulfill({ json: { status: "running", log_port: logPort } });
  });
  const sockets = [];
  page.on("websocket", (ws) => sockets.push(ws.url()));

  await page.goto(api("/dnp3-agent"));
  await page.waitForFunction(
    () => document.querySelector("#agent-status").textContent === "running", null, { timeout: 15000 });
  await page.waitForFunction(
    () => document.querySelector("#log-rows").textContent.includes("Serving on"), null,
    { timeout: 15000 });
  assert.equal(await text(page, "#log-state"), "live");
  assert.deepEqual(sockets, [`ws://127.0.0.1:${logPort}/log`]);

  assert.equal((await page.request.delete(api("/der20305"))).status(), 204);
}
