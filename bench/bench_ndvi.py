"""Normalised difference over a two-band 8192 x 8192 tiled DEFLATE Float32 GeoTIFF.

Times, in one run and on the same file:
  tarnvale      to_memory() of (B2 - B1) / (B2 + B1)
  gdal+numpy    ReadAsArray of both bands, then the same expression in NumPy
  read alone    the two bands read by as many threads as tarnvale's workers, no arithmetic
and prints each median, the ratios and each variant's peak memory (every variant runs in a
fresh process so its peak is its own).

    .venv/bin/python bench/bench_ndvi.py [--size 8192] [--repeat 5]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

VARIANTS = ("tarnvale", "gdal+numpy", "read alone")


def make_source(path, size):
    import numpy as np
    from osgeo import gdal
    gdal.UseExceptions()
    if os.path.exists(path) and gdal.Open(path).RasterXSize == size:
        return
    ds = gdal.GetDriverByName("GTiff").Create(
        path, size, size, 2, gdal.GDT_Float32,
        ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE", "BIGTIFF=YES"])
    rng = np.random.default_rng(7)
    for number in (1, 2):
        for y0 in range(0, size, 512):
            block = rng.random((512, size), dtype=np.float32) * (0.2 * number)
            ds.GetRasterBand(number).WriteArray(block, 0, y0)
    ds = None


def run_once(variant, path, threads):
    from osgeo import gdal
    gdal.UseExceptions()
    if variant == "tarnvale":
        import tarnvale
        return tarnvale.open(path).algebra("(B2 - B1) / (B2 + B1)").to_memory()
    if variant == "gdal+numpy":
        ds = gdal.Open(path)
        b1 = ds.GetRasterBand(1).ReadAsArray()
        b2 = ds.GetRasterBand(2).ReadAsArray()
        return (b2 - b1) / (b2 + b1)
    # The read alone: one dataset per thread, one strip of both bands each.
    from concurrent.futures import ThreadPoolExecutor
    import numpy as np
    height = gdal.Open(path).RasterYSize
    rows = -(-height // threads)
    rows = -(-rows // 512) * 512
    out = np.empty((2, height, gdal.Open(path).RasterXSize), np.float32)

    def read(y0):
        ds = gdal.Open(path)
        n = min(rows, height - y0)
        for b in (1, 2):
            ds.GetRasterBand(b).ReadAsArray(0, y0, ds.RasterXSize, n, buf_obj=out[b - 1, y0:y0 + n])

    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(read, range(0, height, rows)))
    return out


def child(variant, path, repeat, threads):
    import resource
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run_once(variant, path, threads)
        times.append(time.perf_counter() - start)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"median": statistics.median(times), "peak_mib": peak_mib}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--path", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                       "bench", "ndvi_source.tif"))
    parser.add_argument("--child", choices=VARIANTS)
    args = parser.parse_args()
    threads = max(1, min(os.cpu_count() or 1, 11))
    if args.child:
        child(args.child, args.path, args.repeat, threads)
        return
    os.makedirs(os.path.dirname(os.path.abspath(args.path)), exist_ok=True)
    make_source(args.path, args.size)
    results = {}
    for variant in VARIANTS:
        out = subprocess.run([sys.executable, __file__, "--child", variant, "--path", args.path,
                              "--repeat", str(args.repeat)], check=True, capture_output=True,
                             text=True).stdout
        results[variant] = json.loads(out.strip().splitlines()[-1])
    print(f"{args.size} x {args.size}, 2 bands, {threads} threads, median of {args.repeat}")
    for variant in VARIANTS:
        r = results[variant]
        print(f"  {variant:<11} {r['median']:8.3f} s   peak {r['peak_mib']:8.0f} MiB")
    t = results["tarnvale"]["median"]
    print(f"  gdal+numpy / tarnvale  = {results['gdal+numpy']['median'] / t:.2f}")
    print(f"  tarnvale / read alone  = {t / results['read alone']['median']:.2f}")


if __name__ == "__main__":
    main()
