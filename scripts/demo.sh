#!/usr/bin/env bash
# Sets everything up, then runs the demo of the main job on a generated sample raster.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cd "$root"
exec "$root/.venv/bin/python" examples/demo.py "$@"
