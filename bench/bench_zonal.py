"""Zonal statistics of 1000 polygons over an 8192 x 8192 Float32 GeoTIFF (tiled 512 x 512).

Times, in one run and on the same file and polygons:
  tarnvale       Chain.zonal_stats (count, sum, mean, min, max, std_dev: every record has all)
  exactextract   exact_extract with count, sum, mean, min, max, stdev
and prints each median and the ratio. The polygons are irregular hexagons, one per cell of a
40 x 25 grid, so no two overlap.

    .venv/bin/python bench/bench_zonal.py [--size 8192] [--repeat 3] [--compress DEFLATE]
"""
import argparse
import json
import math
import os
import statistics
import time

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

ORIGIN_X, ORIGIN_Y, PIXEL = 300000.0, 5000000.0, 10.0
COLUMNS, ROWS = 40, 25


def make_source(path, size, compress):
    options = ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "BIGTIFF=YES"]
    if compress:
        options.append("COMPRESS=" + compress)
    if os.path.exists(path):
        ds = gdal.Open(path)
        same = ds.RasterXSize == size and (ds.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE")
                                           or "") == (compress or "")
        ds = None
        if same:
            return
    ds = gdal.GetDriverByName("GTiff").Create(path, size, size, 1, gdal.GDT_Float32, options)
    ds.SetGeoTransform((ORIGIN_X, PIXEL, 0.0, ORIGIN_Y, 0.0, -PIXEL))
    rng = np.random.default_rng(11)
    for y0 in range(0, size, 512):
        ds.GetRasterBand(1).WriteArray(rng.uniform(0, 1000, (512, size)).astype(np.float32), 0, y0)
    ds = None


def polygons(size):
    rng = np.random.default_rng(5)
    cell_w, cell_h = size / COLUMNS, size / ROWS
    features = []
    for row in range(ROWS):
        for column in range(COLUMNS):
            cx, cy = (column + 0.5) * cell_w, (row + 0.5) * cell_h
            ring = []
            for k in range(6):
                angle = 2 * math.pi * k / 6 + rng.uniform(-0.3, 0.3)
                reach = rng.uniform(0.3, 0.48)
                px = cx + math.cos(angle) * reach * cell_w
                py = cy + math.sin(angle) * reach * cell_h
                ring.append([ORIGIN_X + px * PIXEL, ORIGIN_Y - py * PIXEL])
            ring.append(ring[0])
            features.append({"type": "Feature", "properties": {"id": len(features) + 1},
                             "geometry": {"type": "Polygon", "coordinates": [ring]}})
    return features


def run_tarnvale(path, features):
    import tarnvale
    collection = {"type": "MultiPolygon",
                  "coordinates": [f["geometry"]["coordinates"] for f in features]}
    return tarnvale.open(path).zonal_stats(json.dumps(collection),
                                           ["count", "sum", "mean", "min", "max", "std"])


def run_exactextract(path, features):
    from exactextract import exact_extract
    from exactextract.feature import JSONFeatureSource
    return exact_extract(path, JSONFeatureSource(features),
                         ["count", "sum", "mean", "min", "max", "stdev"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--compress", default="", help="GTiff COMPRESS option, none by default")
    parser.add_argument("--path", default="/tmp/tarnvale_bench_zonal.tif")
    args = parser.parse_args()

    make_source(args.path, args.size, args.compress)
    features = polygons(args.size)
    runs = {"tarnvale": run_tarnvale, "exactextract": run_exactextract}
    times = {name: [] for name in runs}
    results = {}
    for _ in range(args.repeat):
        for name, run in runs.items():
            start = time.perf_counter()
            results[name] = run(args.path, features)
            times[name].append(time.perf_counter() - start)

    # Counts differ by the cells on a polygon's edge, which the scanline rule and the
    # coverage fractions decide differently; the means must agree closely.
    means = np.array([r.mean for r in results["tarnvale"]])
    reference = np.array([f["properties"]["mean"] for f in results["exactextract"]])
    print(f"{len(features)} polygons over {args.size} x {args.size} Float32"
          f" ({args.compress or 'uncompressed'}), {args.repeat} runs each, medians:")
    for name in runs:
        print(f"  {name:13s} {statistics.median(times[name]):8.3f} s")
    ratio = statistics.median(times["exactextract"]) / statistics.median(times["tarnvale"])
    print(f"  tarnvale is {ratio:.1f}x faster than exactextract")
    print(f"  largest relative difference of the means: "
          f"{np.max(np.abs(means - reference) / np.abs(reference)):.2e}")


if __name__ == "__main__":
    main()
