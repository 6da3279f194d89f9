// The logs page of a fresh service shows that there are no results yet, without a failed request,
// and says what it lists; the certification log page lists the results of a folder (none in an
// empty one) without failing.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export default async function (page, url) {
  await page.goto(`${url}logs`);
  await page.locator("#no-results").waitFor({ state: "visible" });
  assert.equal(await page.textContent("#count"), "0 results");
  assert.equal(await page.isVisible("#error"), false);
  assert.equal(await page.getAttribute('nav a[aria-current="page"]', "href"), "/logs");
  assert.match(await page.textContent("main"), /results of test runs/);

  // A status read from a result file is shown as text, also where it names the cell's style.
  const dir = (await (await page.request.get(`${url}info/config`)).json()).results_dir;
  const hostile = 'Pass" onmouseover="window.hit=1';
  writeFileSync(join(dir, "hostile.rlt"), JSON.stringify(
    { rid: "hostile", target: { name: "hostile", type: "suite", status: hostile, members: [] } }));
  await page.click("#refresh");
  await page.locator("#results tbody tr", { hasText: "hostile" }).waitFor();
  assert.equal(await page.locator("#results [onmouseover]").count(), 0);
  assert.equal(await page.textContent("#results tbody tr span"), hostile);

  const folder = mkdtempSync(join(tmpdir(), "kd-cert-"));
  try {
    await page.goto(`${url}cert-log`);
    await page.fill("#folder", folder);
    await page.click("#list");
    await page.locator("#no-results").waitFor({ state: "visible" });
    assert.equal(await page.isVisible("#error"), false);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// The empty certification folder's listing is answered 404 by design.
export const expectedConsoleErrors = [/status of 404.*\/cert-(results|log)/];
