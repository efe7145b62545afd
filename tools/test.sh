#!/usr/bin/env bash
# Runs every test: the core's unit tests through ctest under AddressSanitizer
# with UndefinedBehaviorSanitizer; bounded libFuzzer runs of the query-text
# parser, the raw SQL lexer and the read translation; the module's pytest
# suite against a sanitized build of the module; then the same suite against
# the module as pip installed it into the project's environment (.venv, made
# by tools/bootstrap.sh), where the examples are also type-checked with the
# stubs installed beside it.
# The SQL tests in that suite run against a throwaway PostgreSQL and MariaDB
# that this script starts once and always stops (tools/engines.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# Each step says when it starts, so a slow run shows where its time went.
step() { echo "== ${SECONDS}s: $*"; }
step "bootstrap"
bash tools/bootstrap.sh
# Every Python step runs in the environment that bootstrap made, the one the
# README's commands use; the sanitized module is built for its interpreter.
PY=$PWD/.venv/bin/python

jobs=$(nproc 2>/dev/null || echo 2)
configure() {  # dir, sanitize, python
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_BUILD_TESTS=ON \
        -DORVANE_SANITIZE="$2" -DORVANE_BUILD_PYTHON="$3" -DPython3_EXECUTABLE="$PY" >/dev/null
  cmake --build "$1" -j "$jobs"
  (cd "$1" && ctest --output-on-failure -j "$jobs")
}
step "sanitized build and core tests"
configure build/asan ON ON

# Fuzz what reads untrusted text, each target from its seed corpus and all at
# once, one core each: the query-text tokenizer and parser for a minute, the
# raw SQL lexer and the read translation (filters and projections as JSON)
# for half a minute. New inputs go to temporary directories, never into the
# repository; a crash leaves its input under build/fuzz/artifacts.
fuzz_targets="query_text:60 raw_sql:30 sql_read:30"
step "fuzz build"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_PYTHON=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target $(for spec in $fuzz_targets; do echo "${spec%%:*}_fuzz"; done)
mkdir -p build/fuzz/artifacts
# The fuzzers run in the background beside the sanitized suite below (a core
# each, for their first minute); what they print is shown once both are done.
fuzz_pids=()
for spec in $fuzz_targets; do
  target=${spec%%:*}
  (
    out=$(mktemp -d)
    rc=0
    build/fuzz/core/fuzz/${target}_fuzz -max_total_time=${spec##*:} -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ "$out" core/fuzz/corpus/$target \
      >"build/fuzz/$target.log" 2>&1 || rc=$?
    rm -rf "$out"
    exit "$rc"
  ) &
  fuzz_pids+=($!)
done

# The servers start here, outside the sanitizer-preloaded runs below; the
# tests find them through the ORVANE_TEST_* variables.
step "engines"
source tools/engines.sh
start_engines

# Each pytest run is bounded, so a hung statement cannot hold the run. The
# suite runs in a worker process per core: every SQL test works in a
# namespace of its own, and the sanitized run takes many minutes on one core.
PYTEST_LIMIT=${PYTEST_LIMIT:-1200}
workers=$jobs
# The interpreter is not built with the sanitizers, so their runtimes are
# preloaded; Python's own allocator is bypassed so ASan sees every block.
asan_rt="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
asan_rc=0
step "sanitized module tests (fuzzers beside them)"
(cd build/asan/core-py &&
  timeout "$PYTEST_LIMIT" env PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$asan_rt" PYTHONPATH=. \
  "$PY" -m pytest -q -n "$workers" -p no:cacheprovider ../../../core-py/tests) || asan_rc=$?

fuzz_failed=0
set -- $fuzz_targets
for pid in "${fuzz_pids[@]}"; do
  target=${1%%:*}; shift
  rc=0; wait "$pid" || rc=$?
  tail -n 12 "build/fuzz/$target.log"
  if [ "$rc" -ne 0 ]; then echo "$target fuzzing failed ($rc)"; fuzz_failed=1; fi
done
[ "$fuzz_failed" -eq 0 ] || exit 1
[ "$asan_rc" -eq 0 ] || exit "$asan_rc"

step "installed module: cycles, type check, tests"
# Registries whose host functions refer back to them must not pile up.
"$PY" bench/fn_cycles.py

# The stubs as installed with the module, then the examples against them;
# the checker finds them in the environment alone (no MYPYPATH).
env -u MYPYPATH "$PY" -m mypy --strict --cache-dir build/mypy -p orvane_py
env -u MYPYPATH "$PY" -m mypy --strict --cache-dir build/mypy examples

timeout "$PYTEST_LIMIT" "$PY" -m pytest -q -n "$workers" core-py/tests
step "done"
