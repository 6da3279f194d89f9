// The PICS and conversion controls of the test runner page: open a device file, write its PICS
// with a product name and find both in the workbook (read by python3-openpyxl); a failing save
// shows the route's reason; then convert definition files to a workbook, to a checked copy and
// back to files, and see an empty folder's failure.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const sourceRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

// Error replies of the routes show in the console as failed loads.
export const expectedConsoleErrors = [/Failed to load resource/];

// Sheet titles and cell B4 ("Product Name") of a workbook, read with openpyxl.
function readWorkbook(file) {
  const script = "import json, sys, openpyxl\n" +
    "wb = openpyxl.load_workbook(sys.argv[1])\n" +
    "info = wb['Product and Testing Info'] if 'Product and Testing Info' in wb.sheetnames else None\n" +
    "print(json.dumps({'sheets': wb.sheetnames, 'product': info['B4'].value if info else None}))\n";
  const r = spawnSync("/usr/bin/python3", ["-c", script, file], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

async function shown(page, id) {
  await page.waitForFunction((i) => !document.getElementById(i).hidden, id);
  return page.textContent(`#${id}`);
}

async function pics(page, dir) {
  await page.selectOption("#dev-type", "file");
  await page.fill("#dev-filename", "device_1547_three_phase.json");
  await page.click("#dev-open");
  await page.waitForFunction(() => document.querySelectorAll("#dev-models > details").length === 15);
  assert.match(await page.textContent("#pics-device"), /Model sheets of .* \(id .+\)/);

  const file = join(dir, "dut");
  await page.fill("#pics-filename", file);
  await page.click("#pics-info-box summary");
  await page.fill("#pics-info-product_name", "Inverter X");
  await page.selectOption("#pics-info-interface_type", "RTU");
  await page.click("#pics-generate");
  assert.equal(await shown(page, "pics-status"), `PICS written to ${file}.xlsx`);
  const wb = readWorkbook(`${file}.xlsx`);
  assert.equal(wb.product, "Inverter X");
  assert.deepEqual(wb.sheets.slice(0, 5), ["Instructions", "Product and Testing Info",
    "Test Lab Settings", "IEEE 1547 Electrical Test Setup", "1"]);
  assert.ok(wb.sheets.includes("705"));
  // The runnable form is offered the new workbook.
  assert.equal(await page.inputValue("#pics-file"), `${file}.xlsx`);

  await page.fill("#pics-filename", join(dir, "no_such_folder", "dut.xlsx"));
  await page.click("#pics-generate");
  assert.ok((await shown(page, "pics-error")).length > 0);
  assert.ok(await page.isHidden("#pics-status"));

  // Closing the device: the next workbook has no model sheets.
  await page.click("#dev-close");
  await page.waitForFunction(() => /No device is open/.test(document.getElementById("pics-device").textContent));
  await page.fill("#pics-filename", join(dir, "empty.xlsx"));
  await page.click("#pics-generate");
  await shown(page, "pics-status");
  assert.deepEqual(readWorkbook(join(dir, "empty.xlsx")).sheets, ["Instructions",
    "Product and Testing Info", "Test Lab Settings", "IEEE 1547 Electrical Test Setup"]);
}

async function convert(page, dir) {
  const defs = join(dir, "defs");
  mkdirSync(defs);
  for (const id of [1, 701]) copyFileSync(join(sourceRoot, "models/json", `model_${id}.json`),
    join(defs, `model_${id}.json`));

  await page.selectOption("#conv-mode", "models_to_workbook");
  await page.fill("#conv-models-dir", defs);
  await page.fill("#conv-wb", join(dir, "defs"));
  await page.click("#conv-run");
  assert.equal(await shown(page, "conv-status"), `Workbook written: ${join(dir, "defs.xlsx")}`);
  assert.deepEqual(readWorkbook(join(dir, "defs.xlsx")).sheets, ["Index", "1", "701"]);

  await page.selectOption("#conv-mode", "workbook_to_workbook");
  assert.ok(await page.isHidden("#conv-models-dir"));
  assert.ok(await page.isVisible("#conv-wb2"));
  await page.fill("#conv-wb", join(dir, "defs.xlsx"));
  await page.fill("#conv-wb2", join(dir, "checked.xlsx"));
  await page.click("#conv-run");
  await page.waitForFunction(() => /checked\.xlsx/.test(document.getElementById("conv-status").textContent));
  assert.deepEqual(readWorkbook(join(dir, "checked.xlsx")).sheets, ["Index", "1", "701"]);

  const back = join(dir, "back");
  mkdirSync(back);
  await page.selectOption("#conv-mode", "workbook_to_models");
  assert.ok(await page.isHidden("#conv-wb2"));
  await page.fill("#conv-models-dir", back);
  await page.fill("#conv-wb", join(dir, "checked.xlsx"));
  await page.click("#conv-run");
  await page.waitForFunction(() => /Definition files written/.test(document.getElementById("conv-status").textContent));
  assert.ok(existsSync(join(back, "model_1.json")) && existsSync(join(back, "model_701.json")));

  const empty = join(dir, "empty");
  mkdirSync(empty);
  await page.selectOption("#conv-mode", "models_to_workbook");
  await page.fill("#conv-models-dir", empty);
  await page.fill("#conv-wb", join(dir, "none"));
  await page.click("#conv-run");
  assert.equal(await shown(page, "conv-error"), "No models found in the directory");
  assert.ok(await page.isHidden("#conv-status"));
}

export default async function (page, url) {
  const dir = mkdtempSync(join(tmpdir(), "kd-picspage-"));
  try {
    await page.goto(`${url}tests/korvane_profile`);
    // The file name starts in the documents folder.
    await page.waitForFunction(() => /PICS\.xlsx$/.test(document.getElementById("pics-filename").value));
    await pics(page, dir);
    await convert(page, dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
