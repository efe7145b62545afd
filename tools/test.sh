#!/usr/bin/env bash
# Runs every test: the core's unit tests through ctest, plain and under
# AddressSanitizer with UndefinedBehaviorSanitizer; the module's pytest suite
# against a sanitized build of the module; then the same suite against the
# module as pip installed it.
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

PY=${PYTHON:-python3}
# The interpreter is not built with the sanitizers, so their runtimes are
# preloaded; Python's own allocator is bypassed so ASan sees every block.
asan_rt="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
(cd build/asan/core-py &&
  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$asan_rt" PYTHONPATH=. \
  $PY -m pytest -q -p no:cacheprovider ../../../core-py/tests)

$PY -m pytest -q core-py/tests
# Registries whose host functions refer back to them must not pile up.
$PY bench/fn_cycles.py
