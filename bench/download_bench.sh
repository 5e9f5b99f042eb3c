#!/bin/sh
# usage: bench/download_bench.sh [--pinned] [BUILD_DIR]
# "-G" of a 4 MiB build from the reference update server on 127.0.0.1: wall time and peak memory
# of Updater against the floor, curl making the same four requests (ping, current build, build
# list, the build's file) with the targets Updater sent, in one invocation as a careful user
# would, each reply kept in a file. Three interleaved rounds; every run is printed, then the
# medians, the spreads and each round's ratio of Updater to curl. --pinned: the whole process
# tree (server included) on one CPU.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/bench-runs.sh"
parse_bench_options "$@"
# shellcheck disable=SC2086 # the arguments are words without spaces
set -- $bench_arguments
build=${1:-$root/build}
updater="$build/Updater"
peers="$root/tests/peers"
serial=40F5849A
rounds=${QM_BENCH_ROUNDS:-3}

work=$(mktemp -d)
. "$root/scripts/reference-server.sh"

python3 "$peers/birdfile.py" --out "$work/2000.bird" --version 2.0.0 --serial $serial \
    --image-size 4194304
cat > "$work/catalogue.json" <<JSON
{"devices": {"$serial": {"current": "2000", "fw": "FW-BENCH", "builds": {"2000": "2.0.0"},
  "birds": {"2000": {"path": "2000.bird"}}}}}
JSON
start_reference_server "$work/catalogue.json"
base=$server_base

# Prints "seconds kibibytes" of one run of the command: wall time, and its peak resident memory.
measure() {
    rm -rf "$work/store" "$work/curl"
    mkdir "$work/curl"
    python3 -c '
import subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
print("%.4f" % (time.monotonic() - start), end=" ")' \
        /usr/bin/time -f %M -o "$work/peak" "$@"
    cat "$work/peak"
}

run_updater() {
    measure "$updater" -G -d $serial -u "$base/cgi/u" -i "$work/store"
}

# A first run, untimed, tells the targets Updater asks for, in its order.
run_updater >/dev/null
set --
request=1
for target in $(tail -n 4 "$work/requests.log"); do
    set -- "$@" -o "$work/curl/$request" "$base$target"
    request=$((request + 1))
done
run_curl() {
    measure curl -s "$@"
}

round=1
while [ $round -le $rounds ]; do
    read -r updater_seconds updater_peak <<EOF2
$(run_updater)
EOF2
    read -r curl_seconds curl_peak <<EOF2
$(run_curl "$@")
EOF2
    printf 'Updater -G, s\t%s\ncurl, four requests (floor), s\t%s\n' "$updater_seconds" \
        "$curl_seconds" >> "$work/times"
    printf 'Updater -G, peak KiB\t%s\ncurl, four requests (floor), peak KiB\t%s\n' \
        "$updater_peak" "$curl_peak" >> "$work/peaks"
    printf 'time ratio\t%s\npeak memory ratio\t%s\n' \
        "$(echo "$updater_seconds $curl_seconds" | awk '{print $1 / $2}')" \
        "$(echo "$updater_peak $curl_peak" | awk '{print $1 / $2}')" >> "$work/ratios"
    round=$((round + 1))
done

echo "Updater -G of a 4 MiB build against curl's four requests, $bench_mode, $rounds" \
    "interleaved rounds ($updater)"
summarise_runs "%.3f" < "$work/times"
summarise_runs "%d" < "$work/peaks"
summarise_runs "%.2fx" < "$work/ratios"
