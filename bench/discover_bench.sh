#!/bin/sh
# usage: bench/discover_bench.sh [--pinned] [BUILD_DIR]
# "-D -t TCPIP" against simulated fleets of 0, 1 and 8 network devices, and "-D -t USB" against
# 0, 1 and 8 devices on the simulated USB bus, each run inside a private network namespace. Every
# fleet size runs once per round, three rounds, and every run is printed. The run without a
# device is the floor of its round: for TCP/IP the fixed 2000 ms probe window and the program's
# start, for USB the search of an empty bus and the start. A run's margin over the floor of its
# own round is what querying the devices adds. --pinned: the whole process tree on one CPU.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/bench-runs.sh"
parse_bench_options "$@"
# shellcheck disable=SC2086 # the arguments are words without spaces
set -- $bench_arguments
build=${1:-$root/build}
updater="$build/Updater"
peers="$root/tests/peers"
rounds=${QM_BENCH_ROUNDS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A fleet file of N devices: network devices on 10.213.0.2 and up, or USB devices.
write_fleet() { # TRANSPORT N FILE
    : > "$3"
    n=0
    while [ $n -lt "$2" ]; do
        printf '[%08X]\nmodel = 4\n' $((0x40F58490 + n)) >> "$3"
        if [ "$1" = USB ]; then
            printf 'transport = usb\n' >> "$3"
        else
            printf 'ip = 10.213.0.%d\n' $((n + 2)) >> "$3"
        fi
        n=$((n + 1))
    done
}

device_count() { # N
    if [ "$1" = 1 ]; then echo "1 device"; else echo "$1 devices"; fi
}

# The wall time in seconds of one "-D -t TRANSPORT" against the fleet of N devices, timed inside
# the namespace once the fleet is up. The USB bus is always given, empty or not, so that an empty
# fleet never reaches for a real bus.
time_discovery() { # TRANSPORT N
    fleet="$work/fleet-$1-$2.ini"
    write_fleet "$1" "$2" "$fleet"
    rm -f "$work/usb.sock"
    "$root/scripts/netns-run" python3 "$peers/fleet.py" "$fleet" --usb-socket "$work/usb.sock" \
        -- python3 -c '
import subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print("%.4f" % (time.monotonic() - start))' "$updater" -D -t "$1" 2>/dev/null
}

echo "Updater -D, $bench_mode, $rounds interleaved rounds ($updater)"
for transport in TCPIP USB; do
    round=1
    : > "$work/runs"
    while [ $round -le $rounds ]; do
        floor=$(time_discovery $transport 0)
        printf 'no device (floor), s\t%s\n' "$floor" >> "$work/runs"
        for devices in 1 8; do
            took=$(time_discovery $transport $devices)
            printf '%s, ms above the floor\t%s\n' "$(device_count $devices)" \
                "$(echo "$took $floor" | awk '{print ($1 - $2) * 1000}')" >> "$work/runs"
        done
        round=$((round + 1))
    done
    echo "-D -t $transport:"
    grep 'no device' "$work/runs" | summarise_runs "%.3f" | sed 's/^/    /'
    grep 'above' "$work/runs" | summarise_runs "%4.0f" | sed 's/^/    /'
done
