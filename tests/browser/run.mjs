// Runs one browser test against a freshly started web service:
//   node tests/browser/run.mjs <test file> <path of kovadash>
// It makes a temporary HOME, starts `kovadash serve` on an ephemeral port, waits for its
// "serving <url>" line, opens a headless chromium page and awaits the test module's default
// export `async (page, url) => {}`, after its optional `prepareHome(home)`. A page error or
// console error fails the test (unless the module lists it in
// `export const expectedConsoleErrors = [/regex/]`), as does the service ending early.
// Exits 0 on success, 1 on failure.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const sourceRoot = resolve(here, "..", "..");

// Bounds on waits that should end on their own; they only turn a hang into a clear failure.
const SERVICE_START_TIMEOUT_MS = 30000;
const SERVICE_STOP_TIMEOUT_MS = 5000;
const PAGE_TIMEOUT_MS = 15000;

const SANITIZER_REPORT = /ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:/;

const CHROMIUM_ARGS = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function fail(message) {
  console.error(`browser test failed: ${message}`);
  process.exitCode = 1;
}

async function loadPlaywright() {
  if (!existsSync(join(here, "node_modules", "playwright-core"))) {
    throw new Error(
      "playwright-core is not installed in tests/browser/node_modules: " +
      "run scripts/install-deps.sh (it runs npm install in tests/browser)");
  }
  return import("playwright-core");
}

function findChromium() {
  if (process.env.CHROMIUM) {
    if (!existsSync(process.env.CHROMIUM)) {
      throw new Error(`CHROMIUM names ${process.env.CHROMIUM}, which does not exist`);
    }
    return process.env.CHROMIUM;
  }
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      try {
        if (statSync(candidate).isFile()) return candidate;
      } catch {
        // not in this folder
      }
    }
  }
  throw new Error("chromium was not found on PATH (install the Debian package chromium or set CHROMIUM)");
}

// Starts the web service and resolves to {child, url} once it prints its "serving" line.
function startService(exe, home) {
  return new Promise((resolveStart, rejectStart) => {
    const env = { ...process.env, HOME: home };
    if (!env.KOVADASH_PROGRAM_DIR) env.KOVADASH_PROGRAM_DIR = sourceRoot;
    const child = spawn(exe, ["serve", "--port", "0", "--cmds-port", "0", "--addr", "127.0.0.1"], {
      env, stdio: ["ignore", "pipe", "pipe"],
    });
    const state = { child, stderr: "", exited: null, started: false };
    // "close" comes after the output streams have ended, so the error output is complete then.
    state.closed = new Promise((r) => child.once("close", r));
    child.stderr.on("data", (chunk) => {
      state.stderr += chunk;
      if (state.stderr.length > 1048576) state.stderr = state.stderr.slice(-1048576);
    });
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      rejectStart(new Error(`the service printed no "serving" line within ${SERVICE_START_TIMEOUT_MS} ms`));
    }, SERVICE_START_TIMEOUT_MS);
    child.on("error", (err) => {
      clearTimeout(timer);
      rejectStart(new Error(`cannot start ${exe}: ${err.message}`));
    });
    child.on("exit", (code, signal) => {
      state.exited = { code, signal };
      if (!state.started) {
        clearTimeout(timer);
        rejectStart(new Error(`the service ended before serving (code ${code}, signal ${signal})` +
          (state.stderr ? `; its error output:\n${state.stderr}` : "")));
      }
    });
    createInterface({ input: child.stdout }).on("line", (line) => {
      const m = /^serving (http:\/\/\S+)$/.exec(line.trim());
      if (m && !state.started) {
        state.started = true;
        clearTimeout(timer);
        resolveStart({ state, url: m[1] });
      }
    });
  });
}

async function stopService(state) {
  const { child } = state;
  let timer = null;
  if (!state.exited) {
    child.kill("SIGTERM");
    timer = setTimeout(() => child.kill("SIGKILL"), SERVICE_STOP_TIMEOUT_MS);
  }
  await state.closed;
  if (timer !== null) clearTimeout(timer);
}

async function main() {
  const [testArg, exeArg] = process.argv.slice(2);
  if (!testArg || !exeArg) {
    throw new Error("usage: node tests/browser/run.mjs <test file> <path of kovadash>");
  }
  const testFile = resolve(testArg);
  const exe = resolve(exeArg);
  if (!existsSync(testFile)) throw new Error(`no test file ${testFile}`);
  if (!existsSync(exe)) throw new Error(`no program ${exe}`);

  const { chromium } = await loadPlaywright();
  const executablePath = findChromium();
  const testModule = await import(pathToFileURL(testFile).href);
  if (typeof testModule.default !== "function") {
    throw new Error(`${testFile} has no default export function (page, url)`);
  }

  const home = mkdtempSync(join(tmpdir(), "kovadash-browser-"));
  let service = null;
  let browser = null;
  const pageErrors = [];
  try {
    // A test may place files under its HOME (data-folder plug-ins) before the service starts.
    if (typeof testModule.prepareHome === "function") await testModule.prepareHome(home);
    service = await startService(exe, home);
    process.env.KOVADASH_URL = service.url;

    const args = [...CHROMIUM_ARGS];
    if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
    browser = await chromium.launch({ executablePath, headless: true, args });
    const context = await browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(PAGE_TIMEOUT_MS);
    page.on("pageerror", (err) => pageErrors.push(`page error: ${err.message}`));
    page.on("console", (msg) => {
      if (msg.type() === "error") {
        const where = msg.location();
        pageErrors.push(`console error: ${msg.text()}${where && where.url ? ` (${where.url})` : ""}`);
      }
    });

    try {
      await testModule.default(page, service.url);
    } catch (err) {
      if (pageErrors.length) err.message += `\nthe pages also reported:\n  ${pageErrors.join("\n  ")}`;
      throw err;
    }

    if (service.state.exited) {
      const { code, signal } = service.state.exited;
      throw new Error(`the service ended during the test (code ${code}, signal ${signal})` +
        (service.state.stderr ? `; its error output:\n${service.state.stderr}` : ""));
    }
    const expected = testModule.expectedConsoleErrors || [];
    const unexpected = pageErrors.filter((e) => !expected.some((re) => re.test(e)));
    if (unexpected.length) throw new Error(`the pages reported errors:\n  ${unexpected.join("\n  ")}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (service) await stopService(service.state);
    rmSync(home, { recursive: true, force: true });
  }
  // A sanitizer build reports memory faults, leaks and races on the error stream, up to its exit.
  const report = SANITIZER_REPORT.exec(service.state.stderr);
  if (report) {
    const from = service.state.stderr.lastIndexOf("\n", report.index) + 1;
    throw new Error(`the service reported a sanitizer error:\n${service.state.stderr.slice(from)}`);
  }
  console.log(`passed: ${testArg}`);
}

try {
  await main();
} catch (err) {
  fail(err && err.stack ? err.stack : String(err));
}
