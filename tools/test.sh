#!/usr/bin/env bash
# Runs every test: the core's unit tests (plain and under AddressSanitizer with
# UndefinedBehaviorSanitizer) through ctest, then the module's pytest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/bootstrap.sh

jobs=$(nproc 2>/dev/null || echo 2)
for variant in plain asan; do
  dir="build/core-$variant"
  san=OFF
  [ "$variant" = asan ] && san=ON
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_BUILD_TESTS=ON \
        -DORVANE_BUILD_PYTHON=OFF -DORVANE_SANITIZE=$san >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
done

PY=${PYTHON:-python3}
$PY -m pytest -q core-py/tests
