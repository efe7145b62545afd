#!/usr/bin/env bash
# Installs what building orvane_py needs (Debian packages, Python build tools)
# and what its tests need (the PostgreSQL and MariaDB servers the SQL tests
# run against, their Python drivers), and installs the module itself into the
# current Python.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

need=()
# clang and its runtime libraries build the libFuzzer targets.
for pkg in g++ cmake ninja-build nlohmann-json3-dev libgtest-dev libpcre2-dev clang libclang-rt-14-dev \
           postgresql-15 mariadb-server; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# cmake and ninja may come from pip instead of Debian.
if command -v cmake >/dev/null 2>&1; then need=("${need[@]/cmake}"); fi
if command -v ninja >/dev/null 2>&1; then need=("${need[@]/ninja-build}"); fi
pkgs=$(printf '%s\n' "${need[@]}" | grep -v '^$' || true)
if [ -n "$pkgs" ]; then
  # The database packages would start system-wide servers on install; the
  # tests start throwaway ones of their own, so service starts are refused
  # while installing (unless a policy is already in place).
  policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  rc=0
  { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $pkgs >/dev/null; } || rc=$?
  if [ -n "$policy" ]; then $SUDO rm -f "$policy"; fi
  [ "$rc" -eq 0 ] || exit "$rc"
fi

PY=${PYTHON:-python3}
export PIP_ROOT_USER_ACTION=ignore
$PY -m pip install -q --disable-pip-version-check "scikit-build-core>=0.9" pytest mongomock "psycopg>=3.1" "PyMySQL>=1.1" "SQLAlchemy>=2,<3"
$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
