// The start page and one other page render with the shared style and script, their named
// values and every page link, without script errors.
import assert from "node:assert/strict";

const PAGE_LINKS = [
  "/tests/korvane_profile",
  "/simulator",
  "/1547-1-testing",
  "/cert-log",
  "/logs",
  "/lab/project",
  "/20305-server",
  "/dnp3-agent",
];

async function assertStyled(page) {
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(background, "rgb(244, 246, 248)", "the shared style sheet is applied");
  const images = await page.$$eval("img", (imgs) => imgs.map((img) => img.complete && img.naturalWidth));
  assert.ok(images.length > 0 && images.every((w) => w > 0), "every image loads");
}

export default async function (page, url) {
  const index = await page.goto(url);
  assert.equal(index.status(), 200);
  const title = await page.title();
  assert.ok(title.length > 0, "the start page has the application label as its title");

  const version = (await page.textContent("#version")).trim();
  assert.match(version, /^Version \d+\.\d+\.\d+$/);
  const footer = await page.textContent(".dash-footer");
  assert.ok(footer.includes(title), "the footer names the application");
  assert.ok(footer.includes(version.replace("Version ", "version ")), "the footer shows the version");
  assert.match(await page.getAttribute(".dash-footer a", "href"), /^mailto:\S+@\S+$/);

  const links = await page.$$eval("#pages a", (as) => as.map((a) => a.getAttribute("href")));
  assert.deepEqual(links, PAGE_LINKS);

  // No templates are installed under a fresh HOME, or each listed one has its label.
  const templates = await page.$$eval("#proj-templates li", (lis) => lis.map((li) => li.textContent.trim()));
  if (templates.length === 0) assert.ok(await page.isVisible("#no-templates"));
  for (const label of templates) assert.ok(label.length > 0);

  // The page script ran: it read the configuration and shows the results folder.
  await page.waitForFunction(() => document.getElementById("results-dir").textContent !== "…");
  const resultsDir = await page.textContent("#results-dir");
  assert.match(resultsDir, /Results/);
  assert.equal(await page.isVisible("#config-error"), false);
  await assertStyled(page);

  // Follow the simulator link.
  await Promise.all([page.waitForURL(`${url}simulator`), page.click('#pages a[href="/simulator"]')]);
  assert.equal(await page.title(), "DER simulator");
  assert.equal((await page.textContent("#version")).trim(), version);
  assert.ok(await page.isVisible("#sim-form"));
  const nav = await page.$$eval(".dash-header nav a", (as) => as.map((a) => a.getAttribute("href")));
  assert.deepEqual(nav, PAGE_LINKS);
  assert.equal(await page.getAttribute('nav a[aria-current="page"]', "href"), "/simulator");
  await assertStyled(page);

  // The lab page shows the command-script service and escapes a template id it is handed.
  await page.goto(`${url}lab/project?template=${encodeURIComponent("<b>x</b>&y")}`);
  // The service's own port (the test service picks a free one).
  assert.match(await page.textContent("#cmds-url"), /^ws:\/\/127\.0\.0\.1:\d+\/cmds\/ieee1547$/);
  await page.waitForFunction(() => document.getElementById("template").textContent !== "none chosen");
  assert.equal(await page.textContent("#template"), "<b>x</b>&y");
  assert.equal(await page.$("#template b"), null);
}
