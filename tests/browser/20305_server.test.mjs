// The IEEE 2030.5 server page in a browser: start the server (on ephemeral ports), see the
// resource tree and the live log, let a client with the lab certificate read "/dcap" and see
// the served identity appear, page through the log as it grows, then stop the server.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";

const text = (page, sel) => page.textContent(sel).then((t) => t.trim());

export default async function (page, url) {
  // Ephemeral ports for the TLS listener and the log websocket.
  const config = await (await page.request.get(new URL("/info/config", url).href)).json();
  const reply = await page.request.post(new URL("/info/config", url).href, {
    data: { config: { ...config, "2030-5_server_port": 0, "2030-5_log_port": 0 } },
  });
  assert.equal(reply.status(), 200);

  await page.goto(new URL("/20305-server", url).href);
  assert.equal(await text(page, "#server-status"), "stopped");
  await page.click("#server-start");
  await page.waitForFunction(
    () => document.querySelector("#server-status").textContent === "running", null,
    { timeout: 15000 });
  const port = Number(await text(page, "#server-port"));
  assert.ok(port > 0);
  assert.equal(await text(page, "#served-sfdi"), "none");
  await page.waitForSelector('#rsc-paths a[data-path="/dcap"]', { timeout: 15000 });
  await page.waitForFunction(
    () => document.querySelector("#log-rows").textContent.includes("Serving on"), null,
    { timeout: 15000 });
  assert.equal(await text(page, "#log-state"), "live");

  // A client with the program's lab certificate.
  const cert = join(process.env.KOVADASH_PROGRAM_DIR, "cert");
  // Several paths are read on one connection.
  const curl = (...paths) => execFileSync("curl", [
    "-sS", "--max-time", "20", "--cacert", join(cert, "prb-root.pem"),
    "--cert", join(cert, "prb-cli_mca-mica-dev_1400-13-1-1_der_sim_001.pem"),
    "--key", join(cert, "prb-key_dev_1400-13-1-1_der_sim_001.pem"),
    "--ciphers", "ECDHE-ECDSA-AES128-CCM8", ...paths.map((p) => `https://localhost:${port}${p}`)],
  { encoding: "utf8" });
  assert.match(curl("/dcap"), /^<DeviceCapability xmlns="urn:ieee:std:2030.5:ns"/);
  assert.match(curl("/edev"), /<EndDeviceList/);
  await page.waitForFunction(
    () => document.querySelector("#served-sfdi").textContent !== "none", null, { timeout: 15000 });
  const lfdi = await text(page, "#served-lfdi");
  assert.match(lfdi, /^[0-9a-f]{40}$/);
  await page.waitForFunction(
    () => document.querySelector("#log-rows").textContent.includes("Connected Device"), null,
    { timeout: 15000 });
  await page.click('#rsc-paths a[data-path="/edev/1"]');
  // The page re-reads the tree on its status poll: the identity the device just registered may
  // reach the tree one poll after the status shows it.
  await page.waitForFunction(
    (id) => document.querySelector("#rsc-entry").textContent.includes(id), lfdi, { timeout: 15000 });

  // While live, the page count follows the log: 60 more requests on one connection add over
  // 100 rows, and "Older" opens without a reload.
  assert.equal(await text(page, "#log-page"), "Page 1 of 1");
  assert.equal(await page.isDisabled("#log-older"), true);
  curl(...Array(59).fill("/dcap"), "/tm");
  await page.waitForFunction(
    () => document.querySelector("#log-page").textContent === "Page 1 of 2", null, { timeout: 15000 });
  assert.equal(await page.isDisabled("#log-older"), false);
  await page.click("#log-older");
  await page.waitForFunction(
    () => document.querySelector("#log-page").textContent === "Page 2 of 2", null, { timeout: 15000 });
  assert.ok((await text(page, "#log-rows")).includes("Serving on"), "the oldest rows are on page 2");
  await page.click("#log-newer");
  await page.waitForFunction(
    () => document.querySelector("#log-page").textContent === "Page 1 of 2", null, { timeout: 15000 });

  // A client without a certificate fails its handshake; the log says which certificates the
  // server uses.
  assert.throws(() => execFileSync("curl", ["-sS", "--max-time", "10", "--cacert",
    join(cert, "prb-root.pem"), "--ciphers", "ECDHE-ECDSA-AES128-CCM8",
    `https://localhost:${port}/dcap`], { stdio: "pipe" }));
  await page.waitForFunction(
    () => document.querySelector("#log-rows").textContent.includes(
      "client certificates must chain to the root certificate /"), null, { timeout: 15000 });

  await page.click("#server-stop");
  await page.waitForFunction(
    () => document.querySelector("#server-status").textContent === "stopped", null,
    { timeout: 15000 });
  const status = await (await page.request.get(new URL("/der20305", url).href)).json();
  assert.deepEqual(status, { status: "stopped" });
}
