// The shared page script in a real page: JSON requests against the service and their error
// form, the long poll's re-issue, back-off and stop, and websocket requests matched by id and by
// order with pushes beside them (the websocket peer is a mock held by the browser driver).
import assert from "node:assert/strict";

// The error paths below make the browser log their failed loads.
export const expectedConsoleErrors = [
  /Failed to load resource: the server responded with a status of 400 .*\/fs\/dir/,
  /Failed to load resource: the server responded with a status of 404 .*\/no-such-route/,
  /Failed to load resource: the server responded with a status of 405 .*\/info\/config/,
  /Failed to load resource: the server responded with a status of 500 .*\/poll-test/,
  /WebSocket connection to 'ws:\/\/127\.0\.0\.1:1\/nobody' failed/,
];

const WS_URL = "ws://127.0.0.1:1/mock";

async function requests(page) {
  return page.evaluate(async () => {
    const { getJSON, postJSON, del, RequestError } = await import("/static/js/dash.js");
    const out = {};
    const config = await getJSON("/info/config");
    out.configHasResultsDir = typeof config.results_dir === "string";
    const errorOf = async (p) => {
      try { await p; return null; } catch (e) {
        return { isRequestError: e instanceof RequestError, status: e.status, reason: e.reason,
                 message: e.message };
      }
    };
    out.badPost = await errorOf(postJSON("/fs/dir", {}));
    out.missing = await errorOf(getJSON("/no-such-route"));
    out.dirOk = await postJSON("/fs/dir", { path: "/" });
    out.delStatus = await errorOf(del("/info/config"));
    return out;
  });
}

async function longPolls(page) {
  // 500, 500, then answers 1, 2, 3: the poll must back off twice and stop after the third answer.
  const seen = [];
  await page.route("**/poll-test**", (route) => {
    seen.push({ url: route.request().url(), at: Date.now() });
    const n = seen.length;
    if (n <= 2) return route.fulfill({ status: 500, body: "down" });
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ n: n - 2 }) });
  });
  const result = await page.evaluate(async () => {
    const { longPoll } = await import("/static/js/dash.js");
    const replies = [];
    const errors = [];
    let i = 0;
    const poll = longPoll(() => `/poll-test?i=${i++}`, (data) => {
      replies.push(data.n);
      return data.n < 3;
    }, { minBackoffMs: 40, onError: (e) => errors.push(e.status) });
    await poll.done;
    return { replies, errors, stopped: poll.stopped };
  });
  assert.deepEqual(result, { replies: [1, 2, 3], errors: [500, 500], stopped: true });
  assert.deepEqual(seen.map((s) => new URL(s.url).search), ["?i=0", "?i=1", "?i=2", "?i=3", "?i=4"]);
  assert.ok(seen[1].at - seen[0].at >= 35, "first retry waits the minimum back-off");
  assert.ok(seen[2].at - seen[1].at >= 75, "second retry waits twice as long");

  // stop() ends a poll whose request is still open.
  await page.route("**/poll-hold**", () => {});  // never answered
  const stoppedWhileWaiting = await page.evaluate(async () => {
    const { longPoll } = await import("/static/js/dash.js");
    let calls = 0;
    const poll = longPoll("/poll-hold", () => { calls += 1; });
    await new Promise((r) => setTimeout(r, 50));
    poll.stop();
    await poll.done;
    return { calls, stopped: poll.stopped };
  });
  assert.deepEqual(stoppedWhileWaiting, { calls: 0, stopped: true });
}

async function websockets(page) {
  await page.routeWebSocket(WS_URL, (ws) => {
    const held = [];
    ws.onMessage((text) => {
      const msg = JSON.parse(text);
      switch (msg.op) {
        case "slow":  // answered only after the next request, so replies come out of order
          held.push(msg);
          break;
        case "fast":
          ws.send(JSON.stringify({ status: "ok", op: "fast", qid: msg.qid }));
          for (const h of held.splice(0)) ws.send(JSON.stringify({ status: "ok", op: "slow", qid: h.qid }));
          break;
        case "noid":  // a service that echoes no id: matched by order
          ws.send(JSON.stringify({ status: "ok", op: "noid", value: msg.params.value }));
          break;
        case "with_push":
          ws.send(JSON.stringify({ op: "monitor", entries: [1, 2] }));
          ws.send(JSON.stringify({ status: "ok", op: "with_push", qid: msg.qid }));
          break;
        case "hang_up":
          ws.close();
          break;
        default:
          break;
      }
    });
  });
  const result = await page.evaluate(async (url) => {
    const { wsRequest } = await import("/static/js/dash.js");
    const pushes = [];
    let closed = false;
    const conn = await wsRequest(url, {
      idKey: "qid",
      onPush: (m) => pushes.push(m),
      isPush: (m) => m.op === "monitor",
      onClose: () => { closed = true; },
    });
    const slow = conn.request({ op: "slow", params: {} });
    const fast = conn.request({ op: "fast", params: {} });
    const [slowReply, fastReply] = await Promise.all([slow, fast]);
    const a = await conn.request({ op: "noid", params: { value: "a" } });
    const b = await conn.request({ op: "noid", params: { value: "b" } });
    const withPush = await conn.request({ op: "with_push", qid: "mine", params: {} });
    let timedOut = null;
    try { await conn.request({ op: "ignored", params: {} }, { timeoutMs: 50 }); } catch (e) { timedOut = e.message; }
    let hungUp = null;
    try { await conn.request({ op: "hang_up", params: {} }); } catch (e) { hungUp = e.message; }
    let afterClose = null;
    try { await conn.request({ op: "fast", params: {} }); } catch (e) { afterClose = e.message; }
    return { slowReply, fastReply, a, b, withPush, pushes, timedOut, hungUp, afterClose, closed };
  }, WS_URL);
  assert.equal(result.slowReply.op, "slow");
  assert.equal(result.fastReply.op, "fast");
  assert.notEqual(result.slowReply.qid, result.fastReply.qid);
  assert.equal(result.a.value, "a");
  assert.equal(result.b.value, "b");
  assert.equal(result.withPush.qid, "mine", "a given id is kept");
  assert.deepEqual(result.pushes, [{ op: "monitor", entries: [1, 2] }]);
  assert.match(result.timedOut, /no reply within 50 ms/);
  assert.match(result.hungUp, /closed/);
  assert.match(result.afterClose, /not open/);
  assert.equal(result.closed, true);

  const refused = await page.evaluate(async () => {
    const { wsRequest } = await import("/static/js/dash.js");
    try { await wsRequest("ws://127.0.0.1:1/nobody"); return null; } catch (e) { return e.message; }
  });
  assert.match(refused, /could not be opened/);
}

export default async function (page, url) {
  await page.goto(url);

  const r = await requests(page);
  assert.equal(r.configHasResultsDir, true);
  assert.deepEqual(r.badPost && { ...r.badPost, message: undefined },
    { isRequestError: true, status: 400, reason: "No path given.", message: undefined });
  assert.match(r.badPost.message, /^POST \/fs\/dir: HTTP 400: No path given\.$/);
  assert.equal(r.missing.status, 404);
  assert.equal(r.missing.reason, null);
  assert.deepEqual(r.dirOk, { success: true }, "JSON under another content type is still parsed");
  assert.equal(r.delStatus.status, 405);

  const escaped = await page.evaluate(async () => {
    const { escapeHtml } = await import("/static/js/dash.js");
    return [escapeHtml(`<a href="x">'&'</a>`), escapeHtml(null), escapeHtml(undefined), escapeHtml(5)];
  });
  assert.deepEqual(escaped, ["&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;", "", "", "5"]);

  await longPolls(page);
  await websockets(page);
}
