# shellcheck shell=bash
# Configuring and building the project, shared by scripts/test and scripts/demo.
#
# Source this file (from the repository root), then:
#   mig_jobs                 the number of parallel build and test jobs to use (MIG_JOBS, or
#                            the number of processors)
#   mig_build DIR [TARGET [CMAKE_ARG...]]
#                            configure DIR (with any extra cmake arguments) and build
#                            everything, or only TARGET ("" for everything) and what it needs
#   mig_build_sanitized DIR [CMAKE_ARG...]
#                            the same with every target under AddressSanitizer and UBSan
#   mig_build_tsan DIR [CMAKE_ARG...]
#                            the binary and the tests of MIG_TSAN_TESTS under ThreadSanitizer
#   mig_build_fuzz DIR       configure and build the libFuzzer targets of fuzz/ with clang
#   mig_fuzz_run DIR SECONDS PARALLEL
#                            run every fuzz target built in DIR for SECONDS each, PARALLEL at
#                            a time, seeded from fuzz/corpus/; one line per target, and the
#                            report of any target that failed; non-zero when one did

mig_jobs() {
    local jobs
    # MIG_JOBS caps the parallelism on a machine that others share.
    jobs=${MIG_JOBS:-$(nproc 2>/dev/null || echo 2)}
    ((jobs >= 2)) || jobs=2
    echo "$jobs"
}

mig_build() {
    local build=$1 target=${2:-}
    shift $(($# >= 2 ? 2 : $#))
    local targets=()
    [[ -z "$target" ]] || targets=(--target "$target")
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
        cmake --build "$build" -j"$(mig_jobs)" "${targets[@]}"
}

mig_build_sanitized() {
    mig_build "$1" "" -DMIG_SANITIZE=ON "${@:2}"
}

# The tests whose code runs on several connections at once, each on a thread of its own. The
# binary opens eight connections for steps 3, 4, 7 and 9 unless -parallel says otherwise, so
# most of its runs count; kept here are those where the threads do something of their own.
MIG_TSAN_TESTS=(
    # the groups and the steps on them, in the test's own process
    transaction_group_test stages_test
    # whole runs, and runs where a branch fails, a connection or the server dies, a commit's
    # answer is lost, or a run is killed between the two phases
    migration_e2e_test parallel_run_test two_phase_test fault_test link_fault_test
    bad_input_test datetime_edges_test galera_test
    # each connection of a group opening TLS, setting its session, meeting a server's limits
    tls_test server_settings_test small_packet_test
    # the console, the progress line and the statement log, written from the group's threads
    operator_test secrets_test
    # a signal while the group's threads run
    process_test
)

mig_build_tsan() {
    local only
    printf -v only '%s;' "${MIG_TSAN_TESTS[@]}"
    mig_build "$1" "" -DMIG_SANITIZE_THREAD=ON -DMIG_TEST_ONLY="${only%;}" "${@:2}"
}

mig_build_fuzz() {
    local build=$1
    cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ &&
        cmake --build "$build" -j"$(mig_jobs)"
}

# Runs one target: new inputs go to DIR/corpus/NAME (kept between local runs, so coverage
# grows), crash inputs to DIR/artifacts/, the output to DIR/logs/NAME.log.
mig_fuzz_one() {
    local build=$1 name=$2 seconds=$3
    local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name-"
    mkdir -p "$corpus" "$build/artifacts" "$build/logs"
    local status=0
    "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1024 \
        -artifact_prefix="$artifacts" "$corpus" "fuzz/corpus/$name" \
        >"$build/logs/$name.log" 2>&1 || status=$?
    echo "$status" >"$build/logs/$name.status"
}

# Drops the finished runs from the array named $1.
mig_fuzz_running() {
    local -n list=$1
    local pid still=()
    for pid in "${list[@]}"; do
        kill -0 "$pid" 2>/dev/null && still+=("$pid")
    done
    list=("${still[@]}")
}

mig_fuzz_run() {
    local build=$1 seconds=$2 parallel=$3
    local names=() name src
    for src in fuzz/*_fuzz.cpp; do
        name=$(basename "$src" .cpp)
        names+=("$name")
    done
    # Only these runs are waited for: the caller's shell may have a server running in the
    # background too.
    local pids=()
    for name in "${names[@]}"; do
        rm -f "$build/logs/$name.status" "$build"/artifacts/"$name"-*
        if ((${#pids[@]} >= parallel)); then
            wait -n "${pids[@]}" || true
            mig_fuzz_running pids
        fi
        mig_fuzz_one "$build" "$name" "$seconds" &
        pids+=($!)
    done
    wait "${pids[@]}" || true
    local failed=0 runs
    for name in "${names[@]}"; do
        if [[ "$(cat "$build/logs/$name.status" 2>/dev/null)" == 0 ]]; then
            runs=$(grep -o '^Done [0-9]* runs' "$build/logs/$name.log" | tail -1 | cut -d' ' -f2)
            echo "fuzz $name: ok, ${runs:-?} inputs in ${seconds} s"
        else
            failed=1
            echo "fuzz $name: FAILED; the end of its log ($build/logs/$name.log):"
            tail -n 60 "$build/logs/$name.log" | sed 's/^/    /'
            local kept
            for kept in "$build"/artifacts/"$name"-*; do
                [[ -e "$kept" ]] && echo "    input kept as $kept"
            done
        fi
    done
    return "$failed"
}
