// Shared page script of the dashboard (ES module): JSON requests, long polls, websocket
// requests and HTML escaping. Every page imports these instead of keeping its own copies.

/** A failed HTTP request: `status` is the HTTP status (0 when no answer came), `body` the parsed
 *  reply (JSON when it parses, else text), `reason` the {"reason": ...} text when there is one. */
export class RequestError extends Error {
  constructor(method, url, status, body) {
    const reason = body && typeof body === "object" && typeof body.reason === "string"
      ? body.reason : null;
    const detail = reason ?? (typeof body === "string" && body ? body : "");
    super(`${method} ${url}: ${status ? `HTTP ${status}` : "no answer"}${detail ? `: ${detail}` : ""}`);
    this.name = "RequestError";
    this.method = method;
    this.url = url;
    this.status = status;
    this.body = body;
    this.reason = reason;
  }
}

// Some routes send JSON text under another content type, so every body is tried as JSON first.
// An empty body (204 and the like) reads as null.
async function readBody(response) {
  const text = await response.text();
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

async function request(method, url, body, signal) {
  const init = { method, headers: { Accept: "application/json" }, signal };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = typeof body === "string" ? body : JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(url, init);
  } catch (err) {
    if (err && err.name === "AbortError") throw err;
    throw new RequestError(method, url, 0, String(err && err.message || err));
  }
  const data = await readBody(response);
  if (!response.ok) throw new RequestError(method, url, response.status, data);
  return data;
}

/** GET `url`; resolves to the parsed reply (null for an empty body), rejects with RequestError. */
export function getJSON(url, { signal } = {}) {
  return request("GET", url, undefined, signal);
}

/** POST `body` (an object, sent as JSON, or a ready JSON string) to `url`. */
export function postJSON(url, body, { signal } = {}) {
  return request("POST", url, body === undefined ? {} : body, signal);
}

/** DELETE `url`; resolves to the parsed reply (null for the usual empty 204). */
export function del(url, { signal } = {}) {
  return request("DELETE", url, undefined, signal);
}

/**
 * Long poll: GETs `url` (a string, or a function returning the next URL, e.g. with the index of
 * the last entry seen) and hands each answer to `onReply(data)`, then asks again at once. When
 * `onReply` returns false (or a promise of false) polling ends. A failed request is retried after
 * a delay that doubles from `minBackoffMs` up to `maxBackoffMs` and resets after an answer.
 * `onError(err)` sees each failure. Returns {stop(), done}: stop() also aborts the pending request;
 * `done` resolves once polling has ended (stopped or ended by `onReply`).
 */
export function longPoll(url, onReply, {
  onError = null, minBackoffMs = 500, maxBackoffMs = 30000,
} = {}) {
  const controller = new AbortController();
  let stopped = false;
  let timer = null;
  let wake = null;  // ends the current back-off wait early (on stop)
  let backoff = minBackoffMs;

  const wait = (ms) => new Promise((resolve) => {
    wake = resolve;
    timer = setTimeout(resolve, ms);
  });

  const done = (async () => {
    while (!stopped) {
      const target = typeof url === "function" ? url() : url;
      let data;
      try {
        data = await getJSON(target, { signal: controller.signal });
      } catch (err) {
        if (stopped) break;
        if (onError) {
          try { onError(err); } catch (e) { console.warn("longPoll onError failed:", e); }
        }
        await wait(backoff);
        backoff = Math.min(backoff * 2, maxBackoffMs);
        continue;
      }
      backoff = minBackoffMs;
      if (stopped) break;
      let more;
      try {
        more = await onReply(data);
      } catch (err) {
        // A fault in the page's handler must not turn into a tight request loop.
        console.warn("longPoll onReply failed:", err);
        await wait(backoff);
        backoff = Math.min(backoff * 2, maxBackoffMs);
        continue;
      }
      if (more === false) break;
    }
    stopped = true;
  })();

  return {
    stop() {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      if (wake) wake();
      controller.abort();
    },
    get stopped() { return stopped; },
    done,
  };
}

/**
 * Opens a websocket to `url` and resolves, once it is open, to a connection for JSON requests:
 *   request(msg, {timeoutMs}) sends `msg` and resolves to its reply. With `idKey` (e.g. "qid" or
 *     "req_id") a missing id is filled in, and a reply carrying a pending request's id answers that
 *     request; any other reply answers the oldest pending request (services that echo no id).
 *   send(msg) sends a message that gets no reply.
 *   close() closes the socket; pending requests reject.
 * A message arriving with no request pending, or one that `isPush(msg)` marks, goes to
 * `onPush(msg)`. `onClose(event)` is called when the socket closes.
 */
export function wsRequest(url, {
  idKey = null, onPush = null, isPush = null, onClose = null,
} = {}) {
  return new Promise((resolveOpen, rejectOpen) => {
    const socket = new WebSocket(url);
    const pending = [];  // {id, resolve, reject, timer}, oldest first
    let nextId = 1;
    let opened = false;

    const settle = (entry, fn, value) => {
      const i = pending.indexOf(entry);
      if (i >= 0) pending.splice(i, 1);
      if (entry.timer !== null) clearTimeout(entry.timer);
      fn(value);
    };

    const push = (msg) => {
      if (onPush) {
        try { onPush(msg); } catch (e) { console.warn("wsRequest onPush failed:", e); }
      }
    };

    socket.addEventListener("open", () => {
      opened = true;
      resolveOpen(connection);
    });

    socket.addEventListener("message", (event) => {
      let msg;
      try {
        msg = JSON.parse(event.data);
      } catch {
        console.warn("wsRequest: a frame that is not JSON:", event.data);
        return;
      }
      if (isPush && isPush(msg)) { push(msg); return; }
      let entry = null;
      if (idKey && msg && typeof msg === "object" && msg[idKey] !== undefined && msg[idKey] !== null) {
        entry = pending.find((p) => p.id === msg[idKey]) ?? null;
      }
      if (!entry) entry = pending[0] ?? null;
      if (entry) settle(entry, entry.resolve, msg);
      else push(msg);
    });

    socket.addEventListener("close", (event) => {
      while (pending.length) {
        const entry = pending[0];
        settle(entry, entry.reject, new Error(`websocket ${url} closed`));
      }
      if (!opened) rejectOpen(new Error(`websocket ${url} could not be opened`));
      if (onClose) onClose(event);
    });

    const connection = {
      socket,
      request(msg, { timeoutMs = 0 } = {}) {
        return new Promise((resolve, reject) => {
          if (socket.readyState !== WebSocket.OPEN) {
            reject(new Error(`websocket ${url} is not open`));
            return;
          }
          const out = { ...msg };
          let id = null;
          if (idKey) {
            if (out[idKey] === undefined || out[idKey] === null) out[idKey] = nextId++;
            id = out[idKey];
          }
          const entry = { id, resolve, reject, timer: null };
          if (timeoutMs > 0) {
            entry.timer = setTimeout(() => settle(entry, reject,
              new Error(`websocket ${url}: no reply within ${timeoutMs} ms`)), timeoutMs);
          }
          pending.push(entry);
          socket.send(JSON.stringify(out));
        });
      },
      send(msg) {
        if (socket.readyState !== WebSocket.OPEN) throw new Error(`websocket ${url} is not open`);
        socket.send(typeof msg === "string" ? msg : JSON.stringify(msg));
      },
      close(code = 1000) { socket.close(code); },
    };
  });
}

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

/** The text of `value` with HTML's special characters escaped (null and undefined give ""). */
export function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

/**
 * The stored results newest first, as GET "/results?status=1" gives them ({rid, status}); an
 * empty list when there are none. That route answers "none" with 404, which the browser reports
 * as a console error, so the results folder is looked at first and an empty one is not asked for.
 */
export async function listResults() {
  try {
    const dir = ((await getJSON("/info/config")) || {}).results_dir;
    if (dir) {
      const folder = await getJSON(`/files/dir?path=${encodeURIComponent(dir)}`);
      if (!((folder && folder.entries) || []).some((e) => !e.is_dir && e.name.endsWith(".rlt")))
        return [];
    }
  } catch {
    // no folder to look at: the listing decides
  }
  try {
    return (await getJSON("/results?status=1")) || [];
  } catch (err) {
    if (err instanceof RequestError && err.status === 404) return [];
    throw err;
  }
}

/**
 * Whether the run of a result record goes on: no stop asked for, its root has no status yet
 * (a run sets it at its end), and a selected test has not ended yet.
 */
export function resultRunning(record) {
  const target = record && record.target;
  if (!target || record.stopped || (target.status !== null && target.status !== undefined))
    return false;
  const pending = (node) => {
    if (node.selected === false) return false;
    if (node.type === "test") return !node.status || node.status === "Running";
    return (node.members || []).some(pending);
  };
  return pending(target);
}

/** The record of the run going on, found among the newest results without a status, or null. */
export async function findRunningResult(list) {
  const candidates = (list || []).filter((r) => r && r.rid && !r.status).slice(0, 3);
  for (const { rid } of candidates) {
    try {
      const record = await getJSON(`/results/${encodeURIComponent(rid)}`);
      if (resultRunning(record)) return record;
    } catch {
      // gone meanwhile
    }
  }
  return null;
}
