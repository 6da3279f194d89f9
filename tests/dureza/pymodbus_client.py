"""Independent Modbus/TCP client of the simulator tests: reads the map, writes, and reports the
exception codes, one JSON object on standard output."""
import json
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse


def regs_text(regs):
    return b"".join(r.to_bytes(2, "big") for r in regs).split(b"\0")[0].decode()


def main():
    port, unit = int(sys.argv[1]), int(sys.argv[2])
    c = ModbusTcpClient("127.0.0.1", port=port)
    if not c.connect():
        print(json.dumps({"error": "connect"}))
        return 1
    out = {}
    r = c.read_holding_registers(40000, 4, slave=unit)
    out["marker"] = regs_text(r.registers[:2])
    out["model1"] = r.registers[2:4]
    out["mn"] = regs_text(c.read_holding_registers(40004, 16, slave=unit).registers)
    out["sn"] = regs_text(c.read_holding_registers(40052, 16, slave=unit).registers)
    da_addr = 40068
    out["da"] = c.read_holding_registers(da_addr, 1, slave=unit).registers[0]
    w = c.write_register(da_addr, 7, slave=unit)
    out["write6"] = not w.isError()
    out["da_after"] = c.read_holding_registers(da_addr, 1, slave=unit).registers[0]
    w = c.write_registers(da_addr, [9], slave=unit)
    out["write16"] = not w.isError()
    out["da_after16"] = c.read_holding_registers(da_addr, 1, slave=unit).registers[0]

    def exc(resp):
        return resp.exception_code if isinstance(resp, ExceptionResponse) else None

    out["exc_before_map"] = exc(c.read_holding_registers(39999, 1, slave=unit))
    out["exc_count"] = exc(c.read_holding_registers(40000, 126, slave=unit))
    out["exc_read_only"] = exc(c.write_register(40002, 5, slave=unit))
    out["exc_function"] = exc(c.read_input_registers(40000, 1, slave=unit))
    # A full scan: walk the models from the marker to the end model.
    addr, models = 40002, []
    while True:
        mid, length = c.read_holding_registers(addr, 2, slave=unit).registers
        if mid == 0xFFFF:
            break
        models.append(mid)
        addr += length + 2
    out["models"] = models
    c.close()
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
