#!/usr/bin/env bash
# Runs every test: the core's unit tests through ctest, plain and under
# AddressSanitizer with UndefinedBehaviorSanitizer; bounded libFuzzer runs of
# the query-text parser and the raw SQL lexer; the module's pytest suite
# against a sanitized build of the module; then the same suite against the
# module as pip installed it.
# The SQL tests in that suite run against a throwaway PostgreSQL and MariaDB
# that this script starts once and always stops (tools/engines.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/bootstrap.sh

jobs=$(nproc 2>/dev/null || echo 2)
configure() {  # dir, sanitize, python
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_BUILD_TESTS=ON \
        -DORVANE_SANITIZE="$2" -DORVANE_BUILD_PYTHON="$3" >/dev/null
  cmake --build "$1" -j "$jobs"
  (cd "$1" && ctest --output-on-failure -j "$jobs")
}
configure build/core-plain OFF OFF
configure build/asan ON ON

# Fuzz the query-text tokenizer and parser for a minute, starting from the
# seed corpus. New inputs go to a temporary directory, never into the
# repository; a crash leaves its input under build/fuzz/artifacts.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_PYTHON=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target query_text_fuzz
fuzz_out=$(mktemp -d)
mkdir -p build/fuzz/artifacts
fuzz_rc=0
build/fuzz/core/fuzz/query_text_fuzz -max_total_time=60 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/artifacts/ "$fuzz_out" core/fuzz/corpus/query_text || fuzz_rc=$?
rm -rf "$fuzz_out"
[ "$fuzz_rc" -eq 0 ] || { echo "query-text fuzzing failed ($fuzz_rc)"; exit "$fuzz_rc"; }

# The raw SQL lexer reads the host's statement text; half a minute from its
# seed corpus, new inputs again kept out of the repository.
cmake --build build/fuzz -j "$jobs" --target raw_sql_fuzz
fuzz_out=$(mktemp -d)
fuzz_rc=0
build/fuzz/core/fuzz/raw_sql_fuzz -max_total_time=30 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/artifacts/ "$fuzz_out" core/fuzz/corpus/raw_sql || fuzz_rc=$?
rm -rf "$fuzz_out"
[ "$fuzz_rc" -eq 0 ] || { echo "raw SQL fuzzing failed ($fuzz_rc)"; exit "$fuzz_rc"; }

# The servers start here, outside the sanitizer-preloaded runs below; the
# tests find them through the ORVANE_TEST_* variables.
source tools/engines.sh
start_engines

PY=${PYTHON:-python3}
# Each pytest run is bounded, so a hung statement cannot hold the run.
PYTEST_LIMIT=${PYTEST_LIMIT:-1200}
# The interpreter is not built with the sanitizers, so their runtimes are
# preloaded; Python's own allocator is bypassed so ASan sees every block.
asan_rt="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
(cd build/asan/core-py &&
  timeout "$PYTEST_LIMIT" env PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$asan_rt" PYTHONPATH=. \
  $PY -m pytest -q -p no:cacheprovider ../../../core-py/tests)

# Registries whose host functions refer back to them must not pile up.
$PY bench/fn_cycles.py

timeout "$PYTEST_LIMIT" $PY -m pytest -q core-py/tests
