"""Temporal reduction of 12 scenes of 4096 x 4096 (mean and trend) against NumPy reading the
same files with GDAL, in one run (not a test).

    .venv/bin/python bench/bench_temporal.py
"""
import os
import tempfile
import time

import numpy as np
from osgeo import gdal

import tarnvale

gdal.UseExceptions()
SCENES, SIZE = int(os.environ.get("SCENES", 12)), int(os.environ.get("SIZE", 4096))


def write_scenes(folder):
    rng = np.random.default_rng(3)
    paths = []
    for i in range(SCENES):
        path = os.path.join(folder, f"scene{i:02d}.tif")
        ds = gdal.GetDriverByName("GTiff").Create(path, SIZE, SIZE, 1, gdal.GDT_Float32,
                                                  ["TILED=YES"])
        ds.SetGeoTransform((0.0, 10.0, 0.0, 0.0, 0.0, -10.0))
        ds.GetRasterBand(1).WriteArray(rng.random((SIZE, SIZE), dtype=np.float32) + i)
        ds = None
        paths.append(path)
    return paths


def numpy_reduce(paths, op):
    def read(path):
        ds = gdal.Open(path)  # the band is only valid while its dataset lives
        return ds.GetRasterBand(1).ReadAsArray()

    stack = np.stack([read(p) for p in paths])
    if op == "mean":
        return stack.mean(axis=0, dtype=np.float32)
    t = np.arange(len(paths), dtype=np.float32)
    n = np.float32(len(paths))
    num = n * np.tensordot(t, stack, 1) - t.sum() * stack.sum(axis=0)
    return num / (n * (t * t).sum() - t.sum() ** 2)


def timed(call):
    start = time.perf_counter()
    value = call()
    return time.perf_counter() - start, value


def main():
    with tempfile.TemporaryDirectory() as tmp:
        paths = write_scenes(tmp)
        stack = tarnvale.open_stack(paths)
        # The first call also builds the engine's cached buffers; later calls of one stack
        # shape reuse them. Each side's best of two runs is compared.
        first_s, _ = timed(lambda: stack.temporal("mean"))
        print(f"first call (builds the cached buffers): {first_s:.2f} s")
        for op in ("mean", "trend"):
            ours = [timed(lambda: stack.temporal(op)) for _ in range(2)]
            theirs = [timed(lambda: numpy_reduce(paths, op)) for _ in range(2)]
            ours_s, theirs_s = min(t for t, _ in ours), min(t for t, _ in theirs)
            np.testing.assert_allclose(ours[0][1].to_memory().data(), theirs[0][1],
                                       rtol=1e-3, atol=1e-3)
            print(f"{op}: tarnvale {ours_s:.2f} s, GDAL + NumPy {theirs_s:.2f} s, "
                  f"ratio {theirs_s / ours_s:.2f}")


if __name__ == "__main__":
    main()
