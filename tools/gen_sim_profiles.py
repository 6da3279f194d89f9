#!/usr/bin/env python3
"""Writes the simulator's day profiles "ac_data.csv" and "irradiance.csv" (86,400 rows each,
one per second of the day) into the folder given as the first argument.

The content is fixed by the seed: a clear-sky day with a few cloud dips for the irradiance, and a
grid near nominal (60 Hz, 1.0 per unit) with small noise that stays inside the enter-service
window of the built-in configurations.
"""
import math
import os
import random
import sys

SECONDS = 86400
SEED = 1547
SUNRISE = 6.0 * 3600
SUNSET = 18.5 * 3600
PEAK = 1000.0


def clear_sky(t):
    if t <= SUNRISE or t >= SUNSET:
        return 0.0
    x = (t - SUNRISE) / (SUNSET - SUNRISE)
    return PEAK * math.sin(math.pi * x) ** 1.2


def cloud_dips(rng):
    dips = []
    for _ in range(14):
        centre = rng.uniform(SUNRISE + 3600, SUNSET - 3600)
        width = rng.uniform(60, 900)
        depth = rng.uniform(0.2, 0.75)
        dips.append((centre, width, depth))
    return dips


def irradiance_at(t, dips):
    g = clear_sky(t)
    for centre, width, depth in dips:
        d = (t - centre) / width
        if abs(d) < 3:
            g *= 1.0 - depth * math.exp(-d * d)
    return max(0.0, g)


def write_atomic(path, lines):
    tmp = path + ".tmp"
    with open(tmp, "w", newline="\n") as f:
        f.write("\n".join(lines))
        f.write("\n")
    os.replace(tmp, path)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    dips = cloud_dips(rng)
    irr = ["# irradiance profile, one row per second of the day", "time,irradiance"]
    for t in range(SECONDS):
        irr.append("%d,%.2f" % (t, irradiance_at(t, dips)))
    ac = ["# grid profile, one row per second of the day",
          "time,freq,voltage_a,voltage_b,voltage_c"]
    f_walk = 0.0
    v_walk = [0.0, 0.0, 0.0]
    for t in range(SECONDS):
        # Bounded random walks: frequency within 60 +- 0.03 Hz, voltages within 1.0 +- 0.02 pu.
        f_walk = max(-0.025, min(0.025, f_walk + rng.uniform(-0.001, 0.001)))
        v_walk = [max(-0.015, min(0.015, v + rng.uniform(-0.0005, 0.0005))) for v in v_walk]
        freq = 60.0 + f_walk + rng.uniform(-0.003, 0.003)
        vs = [1.0 + v + rng.uniform(-0.002, 0.002) for v in v_walk]
        ac.append("%d,%.4f,%.5f,%.5f,%.5f" % (t, freq, vs[0], vs[1], vs[2]))
    write_atomic(os.path.join(out, "irradiance.csv"), irr)
    write_atomic(os.path.join(out, "ac_data.csv"), ac)


if __name__ == "__main__":
    main()
