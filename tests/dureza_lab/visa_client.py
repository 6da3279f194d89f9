"""Drives the lab emulators as a lab script drives real instruments: pyvisa with the pyvisa-py
backend on TCPIP SOCKET resources.

Usage: visa_client.py STEPS_FILE
STEPS_FILE holds a JSON list of steps {"port": n, "term": "\\n" or "\\r", "op": ..., "text": ...}:
  "write": text sent with the write termination, no reply read;
  "query": text sent, one reply line read;
  "read": one more reply line read;
  "raw": text sent as is (no termination), for split lines.
Prints one JSON object: {"replies": [reply or null per step], "error": text or null}.
"""
import json
import sys

import pyvisa


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        steps = json.load(f)
    rm = pyvisa.ResourceManager("@py")
    open_res = {}
    replies = []
    error = None
    try:
        for step in steps:
            port, term = step["port"], step["term"]
            res = open_res.get(port)
            if res is None:
                res = rm.open_resource(
                    "TCPIP0::127.0.0.1::%d::SOCKET" % port,
                    read_termination=term, write_termination=term, timeout=5000)
                open_res[port] = res
            op, text = step["op"], step.get("text", "")
            if op == "write":
                res.write(text)
                replies.append(None)
            elif op == "query":
                replies.append(res.query(text))
            elif op == "read":
                replies.append(res.read())
            elif op == "raw":
                res.write_raw(text.encode("latin-1"))
                replies.append(None)
            else:
                raise ValueError("unknown op " + op)
    except Exception as e:  # reported to the test, which shows it
        error = "%s: %s" % (type(e).__name__, e)
    finally:
        for res in open_res.values():
            res.close()
        rm.close()
    print(json.dumps({"replies": replies, "error": error}))


if __name__ == "__main__":
    main()
