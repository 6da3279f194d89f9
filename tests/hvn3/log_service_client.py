"""A real websocket client against the log service: log_service_client.py PORT SCENARIO.

The server under test serves "/log" over a log pre-filled with 5 rows, and "/ctl", whose op
"write" {"count": n} writes n rows in one go on the server's loop. Exits non-zero on failure.
"""
import asyncio
import json
import sys

import websockets

PORT = int(sys.argv[1])
URI = f"ws://127.0.0.1:{PORT}"
TIMEOUT = 10


async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))


async def rpc(ws, op, req_id=None, params=None):
    msg = {"op": op, "req_id": req_id}
    if params is not None:
        msg["params"] = params
    await ws.send(json.dumps(msg))
    return await recv(ws)


async def requests():
    async with websockets.connect(URI + "/log") as ws:
        r = await rpc(ws, "get_log_entries", 3, {"index": 0, "count": 2})
        assert r["status"] == "ok" and r["op"] == "get_log_entries" and r["req_id"] == 3, r
        assert [e[0] for e in r["entries"]] == [1, 2], r
        assert len(r["entries"][0]) == 7, r
        await ws.send("not json")
        r = await recv(ws)
        assert r["status"] == "error" and r["op"] is None and r["req_id"] is None, r
        assert r["err"] and r["detail"], r
        r = await rpc(ws, "close", 5)
        assert r["err"] == "Unknown operation close for service None" and r["req_id"] == 5, r
        assert (await rpc(ws, "get_entry_count"))["count"] == 1
        assert (await rpc(ws, "get_page_info"))["pages"][0][0] == 1
        assert (await rpc(ws, "get_last_entry_id"))["last_entry_id"] == 5


async def monitor():
    async with websockets.connect(URI + "/log") as log, websockets.connect(URI + "/ctl") as ctl:
        assert (await rpc(log, "add_monitor", 1))["status"] == "ok"
        assert (await rpc(ctl, "write", 2, {"count": 25}))["status"] == "ok"
        batches = [await recv(log) for _ in range(3)]
        assert [len(b["entries"]) for b in batches] == [10, 10, 5], batches
        assert all(b["op"] == "monitor" and b["status"] == "ok" for b in batches), batches
        assert batches[0]["entries"][0][0] == 6 and batches[2]["entries"][-1][0] == 30
        assert (await rpc(log, "del_monitor", 2))["status"] == "ok"
        await rpc(ctl, "write", 3, {"count": 1})
        r = await rpc(log, "get_last_entry_id", 4)  # no push came in between
        assert r["op"] == "get_last_entry_id" and r["last_entry_id"] == 31, r


async def wrong_path():
    async with websockets.connect(URI + "/other") as ws:
        try:
            await asyncio.wait_for(ws.recv(), TIMEOUT)
        except websockets.exceptions.ConnectionClosed:
            return
        raise AssertionError("a connection to an unknown path stayed open")


async def origin():
    try:
        async with websockets.connect(URI + "/log", origin="http://evil.example"):
            raise AssertionError("a foreign Origin was accepted")
    except websockets.exceptions.InvalidStatusCode as e:
        assert e.status_code == 403, e
    async with websockets.connect(URI + "/log", origin="http://127.0.0.1:8444") as ws:
        assert (await rpc(ws, "get_entry_count"))["status"] == "ok"
    async with websockets.connect(URI + "/log") as ws:  # no Origin (not a browser)
        assert (await rpc(ws, "get_entry_count"))["status"] == "ok"


SCENARIOS = {"requests": requests, "monitor": monitor, "wrong_path": wrong_path, "origin": origin}

if __name__ == "__main__":
    asyncio.run(SCENARIOS[sys.argv[2]]())
    print("ok")
