"""A Modbus/TCP client against a running dynamic simulated DER: sets a constant irradiance,
writes a 704 power limit and watches 701 W follow, stops production with irradiance 0 and
writes an irradiance above the limit. Prints one JSON object.

Arguments: port, then a JSON map of register addresses (from the test)."""
import json
import struct
import sys
import time

from pymodbus.client import ModbusTcpClient


def main():
    port = int(sys.argv[1])
    a = json.loads(sys.argv[2])
    c = ModbusTcpClient("127.0.0.1", port=port)
    if not c.connect():
        print(json.dumps({"error": "connect"}))
        return 1

    def reg(addr):
        r = c.read_holding_registers(addr, 1, slave=1)
        return struct.unpack(">h", struct.pack(">H", r.registers[0]))[0]

    def write_float(addr, v):
        hi, lo = struct.unpack(">HH", struct.pack(">f", v))
        assert not c.write_registers(addr, [hi, lo], slave=1).isError()

    def write_text(addr, text, size):
        b = text.encode().ljust(size * 2, b"\0")
        assert not c.write_registers(addr, [int.from_bytes(b[i:i + 2], "big")
                                            for i in range(0, len(b), 2)], slave=1).isError()

    def wait_for(cond, limit_s):
        t0 = time.monotonic()
        while time.monotonic() - t0 < limit_s:
            v = reg(a["W"])
            if cond(v):
                return v, time.monotonic() - t0
            time.sleep(0.05)
        return reg(a["W"]), None

    out = {}
    write_float(a["Irradiance"], 1000.0)
    write_text(a["IrradianceModelSource"], "constant", a["IrradianceModelSource_size"])
    out["full"], out["full_s"] = wait_for(lambda w: w > 9000, 8.0)
    # 704: WMaxLimPct 50.0 % (scale factor -1), then enable the limit.
    assert not c.write_register(a["WMaxLimPct"], 500, slave=1).isError()
    assert not c.write_register(a["WMaxLimPctEna"], 1, slave=1).isError()
    out["limited"], out["limited_s"] = wait_for(lambda w: w < 5300, 6.0)
    write_float(a["Irradiance"], 0.0)
    out["dark"], out["dark_s"] = wait_for(lambda w: w == 0, 6.0)
    out["st_dark"] = reg(a["St"])
    write_float(a["Irradiance"], 2000.0)
    out["bright"], out["bright_s"] = wait_for(lambda w: w > 4000, 6.0)
    out["irr_raw"] = reg(a["Irr"])
    c.close()
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
