# shellcheck shell=bash
# Configuring and building the project, shared by scripts/test and scripts/demo.
#
# Source this file (from the repository root), then:
#   mig_jobs                 the number of parallel build and test jobs to use
#   mig_build DIR [TARGET]   configure DIR and build everything, or only TARGET and what it needs

mig_jobs() {
    local jobs
    jobs=$(nproc 2>/dev/null || echo 2)
    ((jobs >= 2)) || jobs=2
    echo "$jobs"
}

mig_build() {
    local build=$1 target=${2:-}
    local targets=()
    [[ -z "$target" ]] || targets=(--target "$target")
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        cmake --build "$build" -j"$(mig_jobs)" "${targets[@]}"
}
