#!/bin/sh
# usage: bench/discover_bench.sh [BUILD_DIR]
# "-D -t TCPIP" against simulated fleets of 1 and of 8 network devices inside a private network
# namespace: wall time of Updater, best of three runs each, against the same command with no
# device at all (the floor: the fixed 2000 ms probe window and the program's start). The time
# above the floor is what querying the devices adds.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
updater="$build/Updater"
peers="$root/tests/peers"
runs=3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A fleet file of N devices on 10.213.0.2 and up.
write_fleet() {
    : > "$work/fleet$1.ini"
    n=0
    while [ $n -lt "$1" ]; do
        printf '[%08X]\nip = 10.213.0.%d\nmodel = 4\n' $((0x40F58490 + n)) $((n + 2)) \
            >> "$work/fleet$1.ini"
        n=$((n + 1))
    done
}

# The best (smallest) wall time in seconds of the runs of -D -t TCPIP against fleet N, timed
# inside the namespace once the fleet is up.
best_of() {
    write_fleet "$1"
    "$root/scripts/netns-run" python3 "$peers/fleet.py" "$work/fleet$1.ini" -- python3 -c '
import subprocess, sys, time
best = None
for _ in range(int(sys.argv[1])):
    start = time.monotonic()
    subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, check=True)
    took = time.monotonic() - start
    best = took if best is None else min(best, took)
print("%.3f" % best)' "$runs" "$updater" -D -t TCPIP 2>/dev/null
}

floor=$(best_of 0)
one=$(best_of 1)
eight=$(best_of 8)
echo "$floor $one $eight" | awk '{
    printf "Updater -D -t TCPIP, no device (floor): %.3f s\n", $1
    printf "1 device:  %.3f s, %4.0f ms above the floor, ratio %.3fx\n", $2, ($2 - $1) * 1000, $2 / $1
    printf "8 devices: %.3f s, %4.0f ms above the floor, ratio %.3fx\n", $3, ($3 - $1) * 1000, $3 / $1
}'
