#!/usr/bin/python3
"""An independent Modbus peer for the device-client tests: a pymodbus server (TCP on an
ephemeral loopback port, or RTU on a serial device) serving a register image.

Prints "READY <port>" (TCP) or "READY" (RTU) once it serves. Commands on stdin, one per line:
  drop            close every client connection ("DROPPED")
  regs A N        print "REGS v1 ... vN", registers A to A+N-1
Options: --slow-addr A --slow-secs S delay every read that starts at A by S seconds;
--refused-addr A answers every request that touches A with exception 2.
"""
import argparse
import asyncio
import sys
import threading
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer


class Block(ModbusSequentialDataBlock):
    slow_addr = None
    slow_secs = 0.0
    refused_addr = None

    def validate(self, address, count=1):
        if self.refused_addr is not None and address <= self.refused_addr < address + count:
            return False  # answered with exception 2 (illegal data address)
        return super().validate(address, count)

    def getValues(self, address, count=1):
        if address == self.slow_addr:
            time.sleep(self.slow_secs)  # holds the loop: the reply comes late
        return super().getValues(address, count)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tcp", action="store_true")
    ap.add_argument("--rtu")
    ap.add_argument("--baud", type=int, default=19200)
    ap.add_argument("--unit", type=int, default=1)
    ap.add_argument("--image")
    ap.add_argument("--base", type=int, default=40000)
    ap.add_argument("--slow-addr", type=int)
    ap.add_argument("--slow-secs", type=float, default=0.0)
    ap.add_argument("--refused-addr", type=int)
    a = ap.parse_args()

    regs = [0] * 65536
    if a.image:
        data = open(a.image, "rb").read()
        for i in range(len(data) // 2):
            regs[a.base + i] = (data[2 * i] << 8) | data[2 * i + 1]
    block = Block(0, regs)
    block.slow_addr, block.slow_secs = a.slow_addr, a.slow_secs
    block.refused_addr = a.refused_addr
    store = ModbusSlaveContext(hr=block, zero_mode=True)
    context = ModbusServerContext(slaves={a.unit: store}, single=False)

    async def run():
        loop = asyncio.get_running_loop()
        if a.rtu:
            server = ModbusSerialServer(context, framer=ModbusRtuFramer, port=a.rtu,
                                        baudrate=a.baud, timeout=0.005)
            await server.start()
            print("READY", flush=True)
        else:
            server = ModbusTcpServer(context, address=("127.0.0.1", 0))
            task = asyncio.create_task(server.serve_forever())
            await server.serving
            print("READY", server.server.sockets[0].getsockname()[1], flush=True)

        def command(line):
            words = line.split()
            if words[:1] == ["drop"]:
                for conn in list(getattr(server, "active_connections", {}).values()):
                    conn.transport.close()
                print("DROPPED", flush=True)
            elif words[:1] == ["regs"]:
                addr, n = int(words[1]), int(words[2])
                vals = super(Block, block).getValues(addr, n)
                print("REGS", *vals, flush=True)

        def reader():
            for line in sys.stdin:
                loop.call_soon_threadsafe(command, line)
            loop.call_soon_threadsafe(loop.stop)

        threading.Thread(target=reader, daemon=True).start()
        await asyncio.Event().wait()

    try:
        asyncio.run(run())
    except RuntimeError:
        pass


if __name__ == "__main__":
    main()
