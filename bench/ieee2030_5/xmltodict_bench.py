#!/usr/bin/python3
"""xmltodict's parse and write rates on the documents given as arguments.

One measurement per request line on stdin, "parse <i> <seconds>" or "write <i> <seconds>";
each is answered by one line with the rate per second, so the caller can alternate rounds
with its own.
"""
import sys
import time

import xmltodict


def rate(fn, seconds):
    n, start = 0, time.perf_counter()
    while True:
        fn()
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return n / elapsed


docs = []
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        docs.append(f.read())
parsed = [xmltodict.parse(d) for d in docs]
print("ready", flush=True)

for line in sys.stdin:
    op, index, seconds = line.split()
    doc, tree = docs[int(index)], parsed[int(index)]
    if op == "parse":
        r = rate(lambda: xmltodict.parse(doc), float(seconds))
    else:
        r = rate(lambda: xmltodict.unparse(tree, full_document=False), float(seconds))
    print("%.1f" % r, flush=True)
