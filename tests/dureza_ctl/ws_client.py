#!/usr/bin/python3
"""A real websocket client against the simulator websocket: prints one JSON line per check.

usage: ws_client.py PORT WEBSITE_PORT
Each line is {"name": ..., ...}. The last phase prints READY, then waits for the server to close
the connection and prints its close code and reason.
"""
import asyncio
import json
import sys

import websockets


async def main(port, website_port):
    url = f"ws://127.0.0.1:{port}/any/path"
    # Generous time-outs: the test runs beside many others on a loaded machine.
    kw = {"open_timeout": 60, "close_timeout": 30}

    def out(name, **kw):
        kw["name"] = name
        print(json.dumps(kw), flush=True)

    async with websockets.connect(url, **kw) as a, websockets.connect(
            url, origin=f"http://127.0.0.1:{website_port}", **kw) as b:
        await a.send(json.dumps({"req_id": "x1", "op": "info", "device": {"uid": 1}}))
        r = json.loads(await a.recv())
        out("info", status=r["status"], req_id=r.get("req_id"),
            models=[m["model_id"] for m in r["device_info"]["models"]])
        await b.send(json.dumps({"req_id": 7, "op": "read",
                                 "device": {"models": [{"model_id": 701, "model": {"W": 0}}]}}))
        r = json.loads(await b.recv())
        out("read", status=r["status"], req_id=r.get("req_id"), reply=r["device"])
        await a.close()
        # b goes on after a disconnected
        await b.send(json.dumps({"op": "nope", "device": {"uid": 1}}))
        r = json.loads(await b.recv())
        out("after_close", status=r["status"], err=r.get("err"))
        await b.send("not json")
        r = json.loads(await b.recv())
        out("bad_json", status=r["status"])
    try:
        async with websockets.connect(url, origin="http://evil.example:8111", **kw) as c:
            await c.recv()
        out("foreign_origin", refused=False)
    except websockets.exceptions.InvalidStatusCode as e:
        out("foreign_origin", refused=True, code=e.status_code)
    async with websockets.connect(url, **kw) as d:
        print("READY", flush=True)
        try:
            await asyncio.wait_for(d.recv(), 120)
        except websockets.exceptions.ConnectionClosed as e:
            out("shutdown", code=e.rcvd.code if e.rcvd else None,
                reason=e.rcvd.reason if e.rcvd else None)


try:
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
except Exception as e:  # the test prints this line: it says which step failed and how
    print(json.dumps({"name": "error", "what": f"{type(e).__name__}: {e}"}), flush=True)
    sys.exit(1)
