#!/usr/bin/python3
"""Parse and write rates of xmltodict on the documents given as arguments (one line each)."""
import sys
import time

import xmltodict


def rate(fn, seconds=0.5):
    n, start = 0, time.perf_counter()
    while True:
        fn()
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return n / elapsed


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        doc = f.read()
    parsed = xmltodict.parse(doc)
    p = rate(lambda: xmltodict.parse(doc))
    w = rate(lambda: xmltodict.unparse(parsed, full_document=False))
    print("xmltodict %-28s parse %10.0f/s   write %10.0f/s" % (path.rsplit("/", 1)[-1], p, w))
