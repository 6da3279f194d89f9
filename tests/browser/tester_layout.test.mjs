// The test runner page with the whole profile loaded in a 1400x900 window: one line per test,
// suites that fold, Run, Stop and Progress in view wherever the page is scrolled, and the log
// beside the tree above the fold.
import assert from "node:assert/strict";

const VIEW = { width: 1400, height: 900 };

function inView(box) {
  return box && box.y >= 0 && box.y + box.height <= VIEW.height && box.x >= 0 &&
    box.x + box.width <= VIEW.width;
}

export default async function (page, url) {
  await page.setViewportSize(VIEW);
  await page.goto(`${url}tests/korvane_profile`);
  await page.waitForFunction(() => document.querySelectorAll("#tree li").length > 100);
  const tests = page.locator("#tree li:not(:has(ul))");
  const lines = await tests.evaluateAll((ls) => ls.map((l) => {
    const box = l.querySelector("input").getBoundingClientRect();
    const label = l.querySelector("label").getBoundingClientRect();
    return { path: l.dataset.path, height: l.getBoundingClientRect().height,
             sameLine: Math.abs(box.top + box.height / 2 - (label.top + label.height / 2)) < 6 };
  }));
  assert.ok(lines.length > 100, String(lines.length));
  for (const l of lines) {
    assert.ok(l.sameLine, `${l.path}: checkbox and label on separate lines`);
    assert.ok(l.height < 30, `${l.path}: ${l.height} px high`);
  }

  for (const id of ["#run", "#stop", "#progress"]) assert.ok(inView(await page.locator(id).boundingBox()), id);
  const log = await page.locator("#log").boundingBox();
  assert.ok(log.y < VIEW.height - 200 && log.height > 200, JSON.stringify(log));
  const tree = await page.locator("#tree").boundingBox();
  assert.ok(Math.abs(tree.y - log.y) < 80 && log.x > tree.x, "the log stands beside the tree");

  // Scrolled to the bottom of the page (the device and PICS forms), the controls stay in view.
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  assert.ok(await page.evaluate(() => window.scrollY > 0));
  for (const id of ["#run", "#stop", "#progress"]) assert.ok(inView(await page.locator(id).boundingBox()), id);

  // A suite folds and unfolds.
  const suite = page.locator('#tree li[data-path="korvane_profile/modbus"]');
  const members = suite.locator(":scope > ul");
  assert.equal(await members.isVisible(), true);
  await suite.locator(":scope > button.rs-toggle").click();
  assert.equal(await members.isVisible(), false);
  assert.equal(await suite.locator(":scope > label").isVisible(), true);
  await suite.locator(":scope > button.rs-toggle").click();
  assert.equal(await members.isVisible(), true);
}
