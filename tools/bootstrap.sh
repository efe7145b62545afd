#!/usr/bin/env bash
# Installs what building orvane_py needs (Debian packages), what its tests need
# (the PostgreSQL and MariaDB servers the SQL tests run against), and the
# project's virtual environment .venv: the Python build and test tools, the
# database drivers, the type checker and the module itself.
#
# The environment is made with the system's `python3 -m venv` (PYTHON selects
# another interpreter); nothing is ever installed into that Python itself,
# which Debian and Ubuntu refuse anyway ("externally-managed-environment").
# A .venv made from another interpreter is made anew.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PY=${PYTHON:-python3}
if ! command -v "$PY" >/dev/null 2>&1; then
  echo "bootstrap: no Python interpreter '$PY' (install python3, or set PYTHON)" >&2
  exit 1
fi
read -r py_base py_version < <("$PY" -c 'import sys; print(sys.base_prefix, "%d.%d" % sys.version_info[:2])')

need=()
# clang and its runtime libraries build the libFuzzer targets.
for pkg in g++ cmake ninja-build nlohmann-json3-dev libgtest-dev libpcre2-dev clang libclang-rt-14-dev \
           postgresql-15 mariadb-server; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# cmake and ninja may come from pip instead of Debian.
if command -v cmake >/dev/null 2>&1; then need=("${need[@]/cmake}"); fi
if command -v ninja >/dev/null 2>&1; then need=("${need[@]/ninja-build}"); fi
# Debian's own interpreter has its venv support (ensurepip) and its C headers
# in packages of its version; other builds of Python carry both.
if [ "$py_base" = /usr ]; then
  for pkg in "python$py_version-venv" "python$py_version-dev"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
fi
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

# An environment is kept while it runs on the same interpreter (same base
# installation, same build), so a second run only brings the module up to date.
VPY=.venv/bin/python
identity='import sys; print(sys.base_prefix, sys.version)'
if [ "$("$VPY" -c "$identity" 2>/dev/null || true)" != "$("$PY" -c "$identity")" ]; then
  "$PY" -m venv --clear .venv
fi

export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
# types-PyMySQL lets the type checker read the examples' MariaDB code.
"$VPY" -m pip install -q "scikit-build-core>=0.9" pytest pytest-xdist mongomock "psycopg>=3.1" "PyMySQL>=1.1" \
  "SQLAlchemy>=2,<3" "mypy>=1.8" types-PyMySQL
"$VPY" -m pip install -q --no-build-isolation .
