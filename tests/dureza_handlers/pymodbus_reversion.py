"""A Modbus/TCP client against a running simulated DER: arms the 704 active-power limit with a
3-second reversion through function-16 writes, watches the remaining time count down and the
limit revert, then sends one multi-register write holding a refused value. Prints one JSON
object.

Arguments: port, then a JSON map of register addresses (from the test)."""
import json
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

    def regs(addr, n):
        r = c.read_holding_registers(addr, n, slave=1)
        return list(r.registers)

    def u32(addr):
        hi, lo = regs(addr, 2)
        return (hi << 16) | lo

    out = {}
    # WMaxLimPct 50.0 % and WMaxLimPctRvrt 80.0 % (scale factor -1) in one request, then the
    # reversion enable and a 3 s time, then the enable.
    out["set"] = not c.write_registers(a["WMaxLimPct"], [500, 800], slave=1).isError()
    out["arm"] = not c.write_registers(a["WMaxLimPctEnaRvrt"], [1, 0, 3], slave=1).isError()
    t0 = time.monotonic()
    out["ena"] = not c.write_registers(a["WMaxLimPctEna"], [1], slave=1).isError()
    seen = []
    reverted_at = None
    while time.monotonic() - t0 < 8:
        rem = u32(a["WMaxLimPctRvrtRem"])
        if not seen or seen[-1] != rem:
            seen.append(rem)
        if regs(a["WMaxLimPct"], 1)[0] == 800:
            reverted_at = time.monotonic() - t0
            break
        time.sleep(0.1)
    out["rem_seen"] = seen
    out["reverted_s"] = reverted_at
    out["ena_rvrt_after"] = regs(a["WMaxLimPctEnaRvrt"], 1)[0]
    out["tms_after"] = u32(a["WMaxLimPctRvrtTms"])

    # WMaxLimPctEna .. WMaxLimPctRvrtTms in one request with WMaxLimPctEnaRvrt 9 (refused).
    before = regs(a["WMaxLimPctEna"], 6)
    r = c.write_registers(a["WMaxLimPctEna"], [0, 321, 654, 9, 0, 7], slave=1)
    out["refused"] = r.isError()
    out["refused_code"] = getattr(r, "exception_code", None)
    out["unchanged"] = regs(a["WMaxLimPctEna"], 6) == before
    c.close()
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
