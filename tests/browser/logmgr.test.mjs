// The logs page of a fresh service shows that there are no results yet, without a failed request,
// and says what it lists; the certification log page lists the results of a folder (none in an
// empty one) without failing.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export default async function (page, url) {
  await page.goto(`${url}logs`);
  await page.locator("#no-results").waitFor({ state: "visible" });
  assert.equal(await page.textContent("#count"), "0 results");
  assert.equal(await page.isVisible("#error"), false);
  assert.equal(await page.getAttribute('nav a[aria-current="page"]', "href"), "/logs");
  assert.match(await page.textContent("main"), /results of test runs/);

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
