"""Streams a raster larger than the in-memory limit through iter_begin and reports the peak
memory, against GDAL and NumPy reading the same raster strip by strip (not a test).

    .venv/bin/python bench/bench_stream.py            # a result above the memory check
    .venv/bin/python bench/bench_stream.py --gib 4    # a smaller result, e.g. on a shared box
"""
import argparse
import os
import tempfile
import time

import numpy as np
from osgeo import gdal

import tarnvale

gdal.UseExceptions()


def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def memory_check_limit():
    return 0.75 * os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGESIZE")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gib", type=float, default=0.0,
                        help="result size in GiB (default: 10%% above the memory check)")
    args = parser.parse_args()
    limit = memory_check_limit()
    size = args.gib * 2**30 if args.gib > 0 else 1.1 * limit
    width = 16384
    height = int(size / (4 * width))
    with tempfile.TemporaryDirectory() as tmp:
        # Without sources GDAL reads zeros: a large raster without a large file.
        path = os.path.join(tmp, "zeros.vrt")
        ds = gdal.GetDriverByName("VRT").Create(path, width, height, 1, gdal.GDT_Float32)
        ds.SetGeoTransform((0.0, 1.0, 0.0, 0.0, 0.0, -1.0))
        ds = None
        chain = tarnvale.open(path).algebra("B1 + 1")
        result_bytes = 4 * width * height
        try:
            chain.to_memory()
            refused = False
        except RuntimeError as e:
            refused = str(e).startswith("MemoryError: ")
        print(f"result {result_bytes / 2**30:.1f} GiB, memory check limit {limit / 2**30:.1f} "
              f"GiB, to_memory refused: {refused}")

        rss_before = status_kb("VmRSS")
        start = time.perf_counter()
        queue = chain.iter_begin(4)
        rows = 0
        chunk_rows = 0
        total = 0.0
        while (chunk := queue.next()) is not None:
            rows += chunk["height"]
            chunk_rows = max(chunk_rows, chunk["height"])
            total += float(chunk["data"][0, 0])
            del chunk
        stream_s = time.perf_counter() - start
        peak = status_kb("VmHWM")
        assert rows == height, (rows, height)
        print(f"iter_begin: {stream_s:.2f} s, chunks of {chunk_rows} rows "
              f"({4 * width * chunk_rows / 2**20:.0f} MiB), peak RSS {peak / 2**20:.2f} GiB "
              f"(before {rss_before / 2**20:.2f} GiB) = {peak * 1024 / result_bytes:.3f} x the "
              f"result")

        start = time.perf_counter()
        ds = gdal.Open(path)
        band = ds.GetRasterBand(1)
        for y in range(0, height, chunk_rows):
            rows_here = min(chunk_rows, height - y)
            strip = band.ReadAsArray(0, y, width, rows_here).astype(np.float32) + np.float32(1)
            total += float(strip[0, 0])
        ds = None
        gdal_s = time.perf_counter() - start
        print(f"GDAL + NumPy strips: {gdal_s:.2f} s; ratio GDAL/iter_begin {gdal_s / stream_s:.2f}")


if __name__ == "__main__":
    main()
