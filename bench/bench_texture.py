"""GLCM texture, window 11 x 11, 32 grey levels, all 18 features, over a 2048 x 2048 Float32
GeoTIFF, as throughput in Mpix/s.

Times, in one run and on the same file:
  tarnvale separate   texture(direction_mode="separate"): the offset (1, 0)
  tarnvale average    texture(): the mean over the four offsets
  otb                 otbcli_HaralickTextureExtraction with the same window, levels, range and
                      offset (1, 0): its "simple" and its "advanced" set, which together hold
                      the 18 features, one after the other
and prints each throughput and the ratios against otb. Every tarnvale run computes all 18
feature planes; otb writes its feature bands to a GeoTIFF in /dev/shm (or the temporary
directory), which is part of its time.

    TARNVALE_BENCH=1 bash scripts/setup.sh          # installs otb-bin
    .venv/bin/python bench/bench_texture.py [--size 2048] [--repeat 2]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

WINDOW, LEVELS, VMIN, VMAX = 11, 32, 0.0, 256.0
OTB = "otbcli_HaralickTextureExtraction"


def make_source(path, size):
    import numpy as np
    from osgeo import gdal
    gdal.UseExceptions()
    if os.path.exists(path) and gdal.Open(path).RasterXSize == size:
        return
    ds = gdal.GetDriverByName("GTiff").Create(
        path, size, size, 1, gdal.GDT_Float32,
        ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE"])
    rng = np.random.default_rng(5)
    # Speckle over slowly varying patches: windows hold from a few to many grey levels.
    y, x = np.mgrid[0:size, 0:size]
    mean = 96 + 64 * np.sin(x / 97.0) * np.cos(y / 131.0)
    spread = 4 + 28 * (0.5 + 0.5 * np.sin((x + y) / 211.0))
    values = np.clip(mean + spread * rng.standard_normal((size, size)), 0, 255)
    ds.GetRasterBand(1).WriteArray(values.astype(np.float32))
    ds = None


def time_tarnvale(path, mode, repeat):
    import tarnvale
    chain = tarnvale.open(path).texture(window=WINDOW, levels=LEVELS, direction_mode=mode,
                                        val_min=VMIN, val_max=VMAX)
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        chain.to_memory()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def time_otb(path, out_dir, threads):
    env = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=str(threads))
    total = 0.0
    for feature_set in ("simple", "advanced"):
        out = os.path.join(out_dir, f"otb_{feature_set}.tif")
        start = time.perf_counter()
        subprocess.run([OTB, "-in", path, "-channel", "1",
                        "-parameters.xrad", str(WINDOW // 2), "-parameters.yrad", str(WINDOW // 2),
                        "-parameters.xoff", "1", "-parameters.yoff", "0",
                        "-parameters.min", str(VMIN), "-parameters.max", str(VMAX),
                        "-parameters.nbbin", str(LEVELS), "-texture", feature_set, "-out", out],
                       check=True, capture_output=True, env=env)
        total += time.perf_counter() - start
        os.remove(out)
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--path", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                       "bench", "texture_source.tif"))
    args = parser.parse_args()
    os.makedirs(os.path.dirname(os.path.abspath(args.path)), exist_ok=True)
    make_source(args.path, args.size)
    threads = os.cpu_count() or 1
    mpix = args.size * args.size / 1e6

    results = {}
    for mode in ("separate", "average"):
        results[f"tarnvale {mode}"] = mpix / time_tarnvale(args.path, mode, args.repeat)
    if shutil.which(OTB):
        scratch = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
        with tempfile.TemporaryDirectory(dir=scratch) as out_dir:
            results["otb"] = mpix / time_otb(args.path, out_dir, threads)

    print(f"{args.size} x {args.size}, window {WINDOW}, {LEVELS} levels, 18 features, "
          f"{threads} threads; tarnvale median of {args.repeat}")
    for name, rate in results.items():
        print(f"  {name:<18} {rate:8.3f} Mpix/s")
    if "otb" not in results:
        print(f"  otb: {OTB} not found (TARNVALE_BENCH=1 bash scripts/setup.sh installs otb-bin)")
        return
    for mode in ("separate", "average"):
        print(f"  tarnvale {mode} / otb = {results[f'tarnvale {mode}'] / results['otb']:.2f}")


if __name__ == "__main__":
    main()
