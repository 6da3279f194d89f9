// The device part of the test runner page: open a device served by a pymodbus peer (a register
// image our encoder made from a device file), see its models, edit a writable point, write it and
// find the peer's register changed; after a reload the page shows the device the service holds
// and a PICS written then has its model sheets; then close the device.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const sourceRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const PEER_START_TIMEOUT_MS = 20000;

// Error replies of the device routes show in the console as failed loads.
export const expectedConsoleErrors = [/Failed to load resource/];

function deviceImageTool() {
  const exe = process.argv[3];
  const path = join(dirname(dirname(exe)), "tests", "kovalib_devices", "device_image");
  if (!existsSync(path)) throw new Error(`the image tool ${path} is not built`);
  return path;
}

function startPeer(image) {
  const child = spawn("/usr/bin/python3",
    [join(sourceRoot, "tests/kovalib_devices/modbus_peer.py"), "--tcp", "--image", image],
    { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiters = [];
  lines.on("line", (line) => {
    const w = waiters.findIndex((x) => line.startsWith(x.prefix));
    if (w >= 0) waiters.splice(w, 1)[0].resolve(line);
  });
  const next = (prefix) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`peer gave no ${prefix} line`)),
      PEER_START_TIMEOUT_MS);
    waiters.push({ prefix, resolve: (l) => { clearTimeout(timer); resolve(l); } });
  });
  return {
    child,
    ready: next("READY").then((l) => Number(l.split(" ")[1])),
    regs: async (addr, n) => {
      const reply = next("REGS");
      child.stdin.write(`regs ${addr} ${n}\n`);
      return (await reply).split(" ").slice(1).map(Number);
    },
  };
}

export default async function (page, url) {
  const dir = mkdtempSync(join(tmpdir(), "kd-devpage-"));
  const image = join(dir, "image.bin");
  const made = spawnSync(deviceImageTool(),
    [sourceRoot, join(sourceRoot, "test/devices/device_1547_three_phase.json"), image]);
  assert.equal(made.status, 0, String(made.stderr));
  const peer = startPeer(image);
  try {
    const port = await peer.ready;
    await page.goto(`${url}tests/korvane_profile`);
    await page.selectOption("#dev-type", "tcp");
    await page.fill("#dev-ipaddr", "127.0.0.1");
    await page.fill("#dev-ipport", String(port));
    await page.click("#dev-open");
    await page.waitForFunction(() => document.querySelectorAll("#dev-models > details").length === 15);
    assert.match(await page.textContent("#dev-status"), /\(tcp\), 15 models/);

    // An error is shown as the route gives it.
    await page.selectOption("#dev-type", "file");
    await page.fill("#dev-filename", "../escape.json");
    await page.click("#dev-open");
    await page.waitForFunction(() => !document.getElementById("dev-error").hidden);
    assert.match(await page.textContent("#dev-error"), /No such device file/);

    const model = page.locator('#dev-models > details', { hasText: "Model 704" });
    await model.locator("summary").click();
    const input = model.locator('input[aria-label="WMaxLimPct"]');
    await input.fill("55");
    await model.locator('button[data-act="write"]').click();
    await page.waitForFunction(() => {
      const box = [...document.querySelectorAll("#dev-models > details")]
        .find((d) => d.textContent.includes("Model 704"));
      const i = box && box.querySelector('input[aria-label="WMaxLimPct"]');
      return i && i.value === "55" && !i.classList.contains("dv-dirty");
    });
    const did = await page.evaluate(() =>
      document.getElementById("dev-status").textContent.split("id ").pop());
    // WMaxLimPct's register, found through the page's own read of model 704.
    await model.locator('button[data-act="read"]').click();
    const regs = await peer.regs(await page.evaluate(async (d) => {
      const mids = [...document.querySelectorAll("#dev-models > details")].map((x) => x.dataset.mid);
      for (const mid of mids) {
        const r = await fetch("/devices/req", { method: "POST", headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ op: "read", req: { params: { did: d, mid } } }) });
        const m = await r.json();
        if (m.model_id === 704) return m.WMaxLimPct.mb_addr;
      }
      return -1;
    }, did), 1);
    assert.deepEqual(regs, [55]);

    await page.waitForFunction(() => document.getElementById("dev-trace").textContent.includes("> "));

    // Reload: the open device is shown again, and the PICS gets its model sheets.
    const status = await page.textContent("#dev-status");
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll("#dev-models > details").length === 15);
    assert.equal(await page.textContent("#dev-status"), status);
    assert.match(await page.textContent("#pics-device"), new RegExp(`Model sheets of .* \\(id ${did}\\)`));
    assert.equal(await page.isEnabled("#dev-close"), true);
    const pics = join(dir, "after_reload.xlsx");
    await page.fill("#pics-filename", pics);
    await page.click("#pics-generate");
    await page.waitForFunction(() => !document.getElementById("pics-status").hidden);
    const sheets = spawnSync("/usr/bin/python3", ["-c",
      "import json, sys, openpyxl; print(json.dumps(openpyxl.load_workbook(sys.argv[1]).sheetnames))", pics]);
    assert.equal(sheets.status, 0, String(sheets.stderr));
    const names = JSON.parse(String(sheets.stdout));
    assert.ok(names.includes("1") && names.includes("704"), names.join(" "));

    await page.click("#dev-close");
    await page.waitForFunction(() => document.getElementById("dev-status").textContent === "No device is open.");
  } finally {
    peer.child.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  }
}
