#!/usr/bin/python3
"""The pymodbus client side of the benchmark: replays a list of reads (address count per line
on stdin) `rounds` times, a new connection per round as the device client makes, and prints
the seconds taken.
Usage: pymodbus_reads.py <port> <rounds> < reads"""
import sys
import time

from pymodbus.client import ModbusTcpClient

port, rounds = int(sys.argv[1]), int(sys.argv[2])
reads = [tuple(map(int, line.split())) for line in sys.stdin if line.strip()]
start = time.perf_counter()
for _ in range(rounds):
    client = ModbusTcpClient("127.0.0.1", port=port)
    if not client.connect():
        sys.exit("cannot connect to port %d" % port)
    for addr, count in reads:
        r = client.read_holding_registers(addr, count, slave=1)
        if r.isError():
            sys.exit("read failed at %d" % addr)
    client.close()
print("%.6f" % (time.perf_counter() - start))
