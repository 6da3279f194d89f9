#!/usr/bin/env bash
# Runs the whole profile end to end (every suite in parallel) and rewrites golden.tsv from what
# the tests ended with:
#   tests/profile_e2e/refresh_golden.sh <build tree>
# A row whose status did not change keeps its reason; a new or changed "Fail" or "Complete" row
# gets the reason "REVIEW: " and the test's first error (or "not tested") line, which the golden
# table's own test refuses until someone has written why the status is expected. The run's
# timing lines are printed.
set -euo pipefail
build="$(cd "${1:?usage: refresh_golden.sh <build tree>}" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
start=$(date +%s)
(cd "$build" && KOVADASH_E2E_OUT="$out" ctest -L profile_e2e -j 32 --output-on-failure \
   --timeout 3000 -V 2>&1 | grep -E "^[0-9]+: timing |tests passed|Failed|Timeout" || true) |
  tee "$out/timing.txt"
echo "whole profile, suites in parallel: $(( $(date +%s) - start )) s wall"
# The sums over the suites: the time the profile takes in one line, and its share of waits.
awk '/ timing / { for (i = 1; i <= NF; i++) { if ($i == "wall") w += $(i + 1);
       if ($i == "tests") t += $(i + 1); if ($i == "sleeps") s += $(i + 1); if ($i == "waits") c += $(i + 1) } }
     END { if (t > 0) printf "suites in one line: %.0f s in tests (%.0f s wall); waits: script sleeps %.0f s + check waits %.0f s = %.0f%% of the time in tests\n", t, w, s, c, 100 * (s + c) / t }' \
  "$out/timing.txt"
/usr/bin/python3 - "$here/golden.tsv" "$out" <<'PY'
import glob, os, sys
golden, out = sys.argv[1], sys.argv[2]
old = {}
header = []
for line in open(golden, encoding="utf-8") if os.path.exists(golden) else []:
    line = line.rstrip("\n")
    if line.startswith("#") or not line:
        header.append(line)
        continue
    c = line.split("\t")
    old[(c[0], c[1])] = (c[2], c[3] if len(c) > 3 else "")
rows = []
order = [l.strip() for l in open(os.path.join(os.path.dirname(golden), "suites.txt"))]
# A suite run in shares left one file per share: its rows in the golden table's order, new
# tests last.
position = {key: i for i, key in enumerate(old)}
for suite in order:
    paths = [os.path.join(out, suite + ".tsv")]
    if not os.path.exists(paths[0]):
        paths = sorted(glob.glob(os.path.join(out, glob.escape(suite) + ".[0-9]*.tsv")))
    if not paths:
        sys.exit("no result for the suite " + suite)
    lines = [l for p in paths for l in open(p, encoding="utf-8")]
    cells = [l.rstrip("\n").split("\t") for l in lines]
    cells.sort(key=lambda c: position.get((c[0], c[1]), len(position)))
    # A share that ended without its file would drop its rows (and their reviewed reasons).
    seen = {(c[0], c[1]) for c in cells}
    missing = sorted(t for (s, t) in old if s == suite and (s, t) not in seen)
    if missing:
        sys.exit("no result for %s: %s" % (suite, ", ".join(missing)))
    for c in cells:
        status, first = c[2], c[3] if len(c) > 3 else ""
        prev = old.get((c[0], c[1]))
        if status == "Pass":
            reason = ""
        elif prev and prev[0] == status and prev[1]:
            reason = prev[1]
        else:
            reason = "REVIEW: " + first
        rows.append("\t".join([c[0], c[1], status] + ([reason] if reason else [])))
tmp = golden + ".tmp"
with open(tmp, "w", encoding="utf-8") as f:
    f.write("\n".join(header) + "\n" + "\n".join(rows) + "\n")
os.replace(tmp, golden)
print("golden.tsv: %d rows, %d Fail" % (len(rows), sum(1 for r in rows if "\tFail" in r)))
PY
