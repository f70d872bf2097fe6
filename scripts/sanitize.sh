#!/usr/bin/env bash
# Builds the C++ core and the module with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs both test suites against that build. Run scripts/setup.sh first (it makes .venv).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/.venv"
build="$root/build/sanitize"
pybind11_dir=$("$venv/bin/python" -c "import pybind11; print(pybind11.get_cmake_dir())")
cmake -S "$root" -B "$build" -G Ninja -DTARNVALE_SANITIZE=ON -DTARNVALE_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$venv/bin/python" -Dpybind11_DIR="$pybind11_dir" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
# The interpreter is not built with the sanitizers, so their runtimes are preloaded; its own
# allocations at exit are not ours to report.
module_dir="$build/python"
mkdir -p "$module_dir"
cp "$build"/tarnvale*.so "$module_dir/"
cd "$root"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1 \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  PYTHONPATH="$module_dir" "$venv/bin/python" -m pytest -p no:cacheprovider tests/python
