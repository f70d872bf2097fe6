#!/usr/bin/env bash
# Builds the libFuzzer target for the tile decoder (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time over the seed corpus.
# Usage: scripts/fuzz.sh [seconds]    (default 60; a crashing input is written to build/fuzz/)
# Replay one input: build/fuzz/decode_tile_fuzz path/to/input
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}

packages=(clang libfuzzer-14-dev zlib1g-dev libzstd-dev libdeflate-dev)
source "$root/scripts/ensure_packages.sh"
ensure_packages "${packages[@]}"

out="$root/build/fuzz"
mkdir -p "$out/corpus"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$root/tests/fuzz/decode_tile_fuzz.cpp" "$root/src/remote/decode_tile.cpp" \
  "$root/src/remote/tile_codecs.cpp" -lz -lzstd -ldeflate -o "$out/decode_tile_fuzz"
# New inputs go to a scratch corpus, so the seeds in the tree stay small.
cd "$out"
./decode_tile_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$out/" corpus "$root/tests/fuzz/corpus/decode_tile"
