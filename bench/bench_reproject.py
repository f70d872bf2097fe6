"""Bilinear reprojection of a single-band 8192 x 8192 tiled DEFLATE Float32 GeoTIFF in UTM
zone 33N to EPSG:4326.

Times, in one run and onto the same target grid (the one tarnvale's get_info reports):
  tarnvale   to_memory() of reproject("EPSG:4326", resampling="bilinear").algebra("B1")
  gdalwarp   gdalwarp -multi -wo NUM_THREADS=ALL_CPUS -wm 1024 -r bilinear, with
             GDAL_NUM_THREADS=ALL_CPUS, to an uncompressed GeoTIFF
and prints each median, the ratio, and how far the two results differ (largest and
99th-percentile absolute difference where both have a value, and the share of pixels on which
they disagree about having one). The variants take turns, one fresh process per variant and
round, each timing `--repeat` runs after one untimed run, so that a burst of load elsewhere on
the machine falls on both.

    .venv/bin/python bench/bench_reproject.py [--size 8192] [--rounds 3] [--repeat 2]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

NODATA = -9999.0


def make_source(path, size):
    import numpy as np
    from osgeo import gdal, osr
    gdal.UseExceptions()
    if os.path.exists(path) and gdal.Open(path).RasterXSize == size:
        return
    ds = gdal.GetDriverByName("GTiff").Create(
        path, size, size, 1, gdal.GDT_Float32,
        ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE", "BIGTIFF=YES"])
    ds.SetGeoTransform((400000.0, 10.0, 0.0, 4100000.0, 0.0, -10.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    rng = np.random.default_rng(7)
    x = np.arange(size, dtype=np.float64)
    for y0 in range(0, size, 512):
        y = np.arange(y0, y0 + 512, dtype=np.float64)[:, None]
        block = 100 * np.sin(x / 97) + 80 * np.cos(y / 131) + 0.01 * x
        block += rng.normal(0, 0.5, block.shape)
        ds.GetRasterBand(1).WriteArray(block.astype(np.float32), 0, y0)
    ds = None


def chain(path):
    import tarnvale
    return tarnvale.open(path).reproject("EPSG:4326", resampling="bilinear").algebra("B1")


def gdalwarp_command(path, info, out):
    g = info["geotransform"]
    w, h = info["width"], info["height"]
    extent = [g[0], g[3] + h * g[5], g[0] + w * g[1], g[3]]
    return ["gdalwarp", "-q", "-overwrite", "-multi", "-wo", "NUM_THREADS=ALL_CPUS", "-wm", "1024",
            "-t_srs", "EPSG:4326", "-te", *map(repr, extent), "-ts", str(w), str(h),
            "-r", "bilinear", "-dstnodata", repr(NODATA), "-ot", "Float32", path, out]


def child(variant, path, out, repeat):
    import numpy as np
    times = []
    if variant == "tarnvale":
        c = chain(path)
        result = c.to_memory()
        for _ in range(repeat):
            start = time.perf_counter()
            result = c.to_memory()
            times.append(time.perf_counter() - start)
        np.save(out, result.data())
    else:
        command = gdalwarp_command(path, chain(path).get_info(), out)
        env = dict(os.environ, GDAL_NUM_THREADS="ALL_CPUS")
        subprocess.run(command, check=True, env=env)
        for _ in range(repeat):
            start = time.perf_counter()
            subprocess.run(command, check=True, env=env)
            times.append(time.perf_counter() - start)
    print(json.dumps({"times": times}))


def compare(ours_path, theirs_path):
    import numpy as np
    from osgeo import gdal
    ours = np.load(ours_path)
    ds = gdal.Open(theirs_path)
    theirs = ds.GetRasterBand(1).ReadAsArray()
    both = (ours != NODATA) & (theirs != NODATA)
    diff = np.abs(ours[both] - theirs[both])
    footprint = np.mean((ours == NODATA) != (theirs == NODATA))
    return diff.max(), np.percentile(diff, 99), footprint


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--dir", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                      "bench"))
    parser.add_argument("--child", choices=("tarnvale", "gdalwarp"))
    parser.add_argument("--path")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.path, args.out, args.repeat)
        return
    os.makedirs(args.dir, exist_ok=True)
    path = os.path.join(args.dir, f"utm_source_{args.size}.tif")
    make_source(path, args.size)
    outputs = {"tarnvale": os.path.join(args.dir, "reproject_tarnvale.npy"),
               "gdalwarp": os.path.join(args.dir, "reproject_gdalwarp.tif")}
    times = {variant: [] for variant in outputs}
    for round_number in range(args.rounds):
        order = list(outputs) if round_number % 2 == 0 else list(reversed(outputs))
        for variant in order:
            text = subprocess.run([sys.executable, __file__, "--child", variant, "--path", path,
                                   "--out", outputs[variant], "--repeat", str(args.repeat)],
                                  check=True, capture_output=True, text=True).stdout
            times[variant] += json.loads(text.strip().splitlines()[-1])["times"]
    results = {variant: statistics.median(t) for variant, t in times.items()}
    largest, p99, footprint = compare(outputs["tarnvale"], outputs["gdalwarp"])
    print(f"{args.size} x {args.size} UTM 33N to EPSG:4326, bilinear, {os.cpu_count()} cores, "
          f"median of {args.rounds * args.repeat}")
    for variant in outputs:
        print(f"  {variant:<9} {results[variant]:8.3f} s")
    print(f"  gdalwarp / tarnvale = {results['gdalwarp'] / results['tarnvale']:.2f}")
    print(f"  difference: largest {largest:.4f}, 99th percentile {p99:.4f}, "
          f"footprint disagreement {footprint:.5%} of pixels")


if __name__ == "__main__":
    main()
