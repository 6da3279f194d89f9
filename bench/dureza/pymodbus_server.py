"""Peer server of the simulator benchmark: serves a register image (one register per line of
the image file, from register 40000) with python3-pymodbus on 127.0.0.1:<port>."""
import asyncio
import logging
import socket
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer


async def main():
    image, port = sys.argv[1], int(sys.argv[2])
    with open(image) as f:
        values = [int(line) for line in f if line.strip()]
    block = ModbusSequentialDataBlock(40000, values)
    store = ModbusSlaveContext(hr=block, zero_mode=True)
    context = ModbusServerContext(slaves=store, single=True)
    logging.getLogger("pymodbus").setLevel(logging.ERROR)
    # A taken port must end this server before it reports ready.
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", port))
    print("ready", flush=True)
    await StartAsyncTcpServer(context=context, address=("127.0.0.1", port))


if __name__ == "__main__":
    asyncio.run(main())
