"""A websockets client of the command-script service: requests, a run with a prompt answered
through info_resp, and a stop of an unknown run id followed by runs."""
import asyncio
import json
import sys

import websockets


async def main(port, work):
    async with websockets.connect(f"ws://127.0.0.1:{port}/cmds/ieee1547") as ws:
        async def ask(msg):
            await ws.send(json.dumps(msg))
            return json.loads(await ws.recv())

        r = await ask({"op": "foo", "qid": 7, "params": {}})
        assert r == {"status": "error", "err": "Unsupported op: foo", "detail": None, "qid": 7}, r
        await ws.send("not json")
        r = json.loads(await ws.recv())
        assert r["status"] == "error" and r["qid"] is None, r
        r = await ask({"op": "get_scripts", "qid": 1, "params": {"working_dir": work}})
        assert r["status"] == "ok" and r["qid"] == 1, r

        await ws.send(json.dumps({"op": "stop", "params": {"rid": "p1"}}))
        r = await ask({"op": "run", "params": {"working_dir": work, "filename": "t", "rid": "p1"}})
        assert r == {"rid": "p1", "status": "stopped", "cid": 0}, r

        await ws.send(json.dumps({"op": "run", "params": {"working_dir": work, "filename": "t",
                                                          "rid": "p1"}}))
        while True:
            m = json.loads(await ws.recv())
            if m.get("op") == "info_req":
                await ws.send(json.dumps({"op": "info_resp", "rid": "p1", "status": "ok"}))
            if m.get("op") == "script":
                assert m["status"] == "ok", m
                break


asyncio.run(asyncio.wait_for(main(int(sys.argv[1]), sys.argv[2]), 30))
