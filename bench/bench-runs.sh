# Sourced by the shell benchmarks: the --pinned option and the summary of interleaved runs.
# usage: . "$root/bench/bench-runs.sh"; parse_bench_options "$@"; set -- $bench_arguments
#
# --pinned runs the benchmark again under "taskset -c 0", so that its whole process tree (the
# peers it starts and the programs it times) shares one CPU; without it, runs are free-running.
bench_mode=free
bench_arguments=""
parse_bench_options() {
    for argument in "$@"; do
        case $argument in
        --pinned) bench_mode=pinned ;;
        *) bench_arguments="$bench_arguments $argument" ;;
        esac
    done
    if [ $bench_mode = pinned ] && [ -z "${QM_BENCH_PINNED:-}" ]; then
        QM_BENCH_PINNED=1 exec taskset -c 0 "$0" "$@"
    fi
}

# Reads "LABEL<tab>VALUE" lines, the runs of each label in the order they ran, and prints per label
# (in first-seen order) every run, the median and the spread (largest minus smallest), with the
# values scaled by $2 and printed with the format $1 ("%.3f s", "%d KiB", ...).
summarise_runs() {
    awk -F '\t' -v format="$1" -v scale="${2:-1}" '
    !($1 in count) { order[++labels] = $1 }
    { value[$1, ++count[$1]] = $2 * scale }
    END {
        for (l = 1; l <= labels; ++l) {
            label = order[l]; n = count[label]; line = ""
            for (i = 1; i <= n; ++i) {
                sorted[i] = value[label, i]
                line = line sprintf(" " format, value[label, i])
            }
            for (i = 2; i <= n; ++i)
                for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) {
                    t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
                }
            median = n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
            printf "%s:%s | median " format ", spread " format "\n", label, line, median,
                sorted[n] - sorted[1]
        }
    }'
}
