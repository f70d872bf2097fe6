#!/usr/bin/env bash
# Sets everything up, then runs the C++ tests (ctest) and the Python tests (pytest).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
status=0
ctest --test-dir "$root/build/py" --output-on-failure -j "$(nproc)" || status=1
(cd "$root" && "$root/.venv/bin/python" -m pytest tests/python) || status=1
exit $status
