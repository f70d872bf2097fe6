"""Focal statistics and terrain metrics over an 8192 x 8192 tiled Float32 GeoTIFF.

Times, in one run and on the same file, each case against its peer:
  focal mean r=5     tarnvale to_memory()   vs  GDAL read + scipy.ndimage.uniform_filter(11)
  focal median r=2   tarnvale to_memory()   vs  GDAL read + scipy.ndimage.median_filter(5)
  slope              tarnvale to_memory()   vs  gdaldem slope     -of MEM
  hillshade          tarnvale to_memory()   vs  gdaldem hillshade -of MEM
and prints each median time and the ratio peer / tarnvale (above 1: tarnvale is faster).
The scipy filters repeat the edge pixels (mode "nearest"), as tarnvale's windows do; gdaldem
computes its edges too (-compute_edges) into an in-memory dataset, so neither side of a case
compresses or writes a file.

    .venv/bin/python bench/bench_focal_terrain.py [--size 8192] [--repeat 1] [--only NAME]
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

import numpy as np
from osgeo import gdal

import tarnvale

gdal.UseExceptions()

def make_source(path, size):
    if os.path.exists(path) and gdal.Open(path).RasterXSize == size:
        return
    ds = gdal.GetDriverByName("GTiff").Create(
        path, size, size, 1, gdal.GDT_Float32,
        ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "BIGTIFF=YES"])
    ds.SetGeoTransform((500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0))
    rng = np.random.default_rng(3)
    x = np.arange(size, dtype=np.float32)
    for y0 in range(0, size, 512):
        y = np.arange(y0, y0 + 512, dtype=np.float32)[:, None]
        hills = 300 * np.sin(x / 700.0) * np.cos(y / 500.0)
        noise = rng.random((512, size), dtype=np.float32) * 5
        ds.GetRasterBand(1).WriteArray((hills + noise).astype(np.float32), 0, y0)
    ds = None


def read(path):
    ds = gdal.Open(path)  # the band is only valid while its dataset lives
    return ds.GetRasterBand(1).ReadAsArray()


def gdaldem(mode, src):
    subprocess.run(["gdaldem", mode, src, "", "-of", "MEM", "-q", "-compute_edges"], check=True)


def cases(src):
    from scipy import ndimage
    return {
        "focal mean r=5": (
            lambda: tarnvale.open(src).focal("mean", 5).to_memory().data(),
            lambda: ndimage.uniform_filter(read(src), 11, mode="nearest")),
        "focal median r=2": (
            lambda: tarnvale.open(src).focal("median", 2).to_memory().data(),
            lambda: ndimage.median_filter(read(src), 5, mode="nearest")),
        "slope": (
            lambda: tarnvale.open(src).terrain(["slope"]).to_memory(),
            lambda: gdaldem("slope", src)),
        "hillshade": (
            lambda: tarnvale.open(src).terrain(["hillshade"]).to_memory(),
            lambda: gdaldem("hillshade", src)),
    }


def timed(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--only", help="run the one case of that name")
    parser.add_argument("--dir", default=tempfile.gettempdir())
    args = parser.parse_args()
    src = os.path.join(args.dir, f"tarnvale_bench_dem_{args.size}.tif")
    make_source(src, args.size)
    print(f"{args.size} x {args.size} Float32, {os.cpu_count()} cores, median of {args.repeat}")
    for name, (ours, peer) in cases(src).items():
        if args.only and name != args.only:
            continue
        t_ours = timed(ours, args.repeat)
        t_peer = timed(peer, args.repeat)
        print(f"{name:18s} tarnvale {t_ours:8.2f} s   peer {t_peer:8.2f} s   "
              f"ratio {t_peer / t_ours:6.2f}", flush=True)


if __name__ == "__main__":
    main()
