"""The main road against its read floor and the peers a user would pick, in one run.

Sources (made once under build/bench/): 8192 x 8192, two bands, tiled 512 x 512 — DEFLATE with
the floating-point predictor (Float32), and uncompressed Float32, Byte and Int16. Rows:

  NDVI to_memory, all cores and two cores (taskset -c 0,1), and the first call in a process
  NDVI save_local against the NumPy result written by GDAL with NUM_THREADS=ALL_CPUS
  uncompressed Float32, Byte and Int16 sources; a 23-operator expression; a 5000-vertex clip

Every variant runs in a fresh process, so its peak memory (VmHWM) is its own; times are the
median of --repeat calls after one warm-up, except the first-call row. The read floor is the
bands read as Float32 by as many threads as there are workers, one dataset each, no arithmetic.
The peers are GDAL + NumPy and rasterio + NumPy with GDAL_NUM_THREADS=ALL_CPUS (python3-rasterio,
installed by TARNVALE_BENCH=1 scripts/setup.sh; without it GDAL + NumPy stands in everywhere).

    .venv/bin/python bench/bench_ndvi.py [--size 8192] [--repeat 3]
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

NDVI = "(B2 - B1) / (B2 + B1)"
# 23 operators, the kind of index a user writes by hand.
LONG_EXPRESSION = ("((B1 - B2) / (B1 + B2) * 2.5 + (B1 * 0.3 - B2 * 0.7) / (B1 + 1) - "
                   "(B2 - 0.1) * (B1 - 0.2) + B1 * B2 / (B1 + B2 + 0.5) - (B1 > B2) * 0.25) * "
                   "(B2 < 0.9)")
SOURCES = {
    "deflate": ("Float32", ["COMPRESS=DEFLATE", "PREDICTOR=3"]),
    "float32": ("Float32", []),
    "byte": ("Byte", []),
    "int16": ("Int16", []),
}


def source_path(folder, name):
    return os.path.join(folder, f"main_road_{name}.tif")


def make_source(path, size, data_type, options):
    import numpy as np
    from osgeo import gdal
    gdal.UseExceptions()
    if os.path.exists(path):
        ds = gdal.Open(path)
        kept_type = gdal.GetDataTypeName(ds.GetRasterBand(1).DataType)
        if ds.RasterXSize == size and kept_type == data_type:
            return
    ds = gdal.GetDriverByName("GTiff").Create(
        path, size, size, 2, gdal.GetDataTypeByName(data_type),
        ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "BIGTIFF=YES", "NUM_THREADS=ALL_CPUS"]
        + options)
    rng = np.random.default_rng(7)
    scale, dtype = {"Float32": (1.0, np.float32), "Byte": (250.0, np.uint8),
                    "Int16": (30000.0, np.int16)}[data_type]
    for number in (1, 2):
        for y0 in range(0, size, 512):
            block = rng.random((512, size), dtype=np.float32) * (0.5 * number * scale)
            ds.GetRasterBand(number).WriteArray(block.astype(dtype), 0, y0)
    ds = None


def clip_geojson(path, vertices=5000):
    """A star of `vertices` points over most of the raster, in its coordinates."""
    from osgeo import gdal
    ds = gdal.Open(path)
    gt, w, h = ds.GetGeoTransform(), ds.RasterXSize, ds.RasterYSize
    ring = []
    for k in range(vertices):
        angle = 2 * math.pi * k / vertices
        radius = 0.45 * min(w, h) * (1.0 if k % 2 == 0 else 0.8)
        c, r = w / 2 + radius * math.cos(angle), h / 2 + radius * math.sin(angle)
        ring.append([gt[0] + c * gt[1], gt[3] + r * gt[5]])
    ring.append(ring[0])
    return json.dumps({"type": "Polygon", "coordinates": [ring]})


def numpy_eval(expression, b1, b2):
    import numpy as np
    # Comparisons give booleans that NumPy multiplies as 0 and 1, as the algebra does.
    with np.errstate(all="ignore"):
        return eval(expression.replace("B1", "b1").replace("B2", "b2"),
                    {"__builtins__": {}}, {"b1": b1, "b2": b2}).astype(np.float32)


def read_floor(path, threads):
    """Both bands as Float32 by `threads` threads, one dataset and one strip each."""
    from concurrent.futures import ThreadPoolExecutor
    import numpy as np
    from osgeo import gdal
    ds = gdal.Open(path)
    width, height = ds.RasterXSize, ds.RasterYSize
    rows = -(-(-(-height // threads)) // 512) * 512
    out = np.empty((2, height, width), np.float32)

    def read(y0):
        local = gdal.Open(path)
        n = min(rows, height - y0)
        for b in (1, 2):
            local.GetRasterBand(b).ReadAsArray(0, y0, width, n, buf_obj=out[b - 1, y0:y0 + n])

    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(read, range(0, height, rows)))
    return out


def has_rasterio():
    try:
        import rasterio  # noqa: F401
    except ImportError:
        return False
    return True


def rasterio_threaded(path, expression):
    import numpy as np
    if not has_rasterio():
        return gdal_numpy(path, expression)
    import rasterio
    with rasterio.Env(GDAL_NUM_THREADS="ALL_CPUS"):
        with rasterio.open(path) as ds:
            bands = ds.read([1, 2], out_dtype=np.float32)
    return numpy_eval(expression, bands[0], bands[1])


def gdal_numpy(path, expression):
    import numpy as np
    from osgeo import gdal
    ds = gdal.Open(path)
    b1 = ds.GetRasterBand(1).ReadAsArray().astype(np.float32)
    b2 = ds.GetRasterBand(2).ReadAsArray().astype(np.float32)
    return numpy_eval(expression, b1, b2)


def numpy_save(path, out_path):
    from osgeo import gdal
    result = rasterio_threaded(path, NDVI)
    src = gdal.Open(path)
    ds = gdal.GetDriverByName("GTiff").Create(
        out_path, src.RasterXSize, src.RasterYSize, 1, gdal.GDT_Float32,
        ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE", "PREDICTOR=3",
         "BIGTIFF=YES", "NUM_THREADS=ALL_CPUS"])
    ds.SetGeoTransform(src.GetGeoTransform())
    ds.SetProjection(src.GetProjection())
    ds.GetRasterBand(1).WriteArray(result)
    ds = None


def run_variant(variant, path, threads, out_path):
    from osgeo import gdal
    gdal.UseExceptions()
    kind, _, expression = variant.partition(":")
    expression = {"ndvi": NDVI, "long": LONG_EXPRESSION, "": NDVI}[expression]
    if kind in ("tarnvale", "first"):
        import tarnvale
        return tarnvale.open(path).algebra(expression).to_memory()
    if kind == "clipped":
        import tarnvale
        return tarnvale.open(path).algebra(expression).clip(clip_geojson(path)).to_memory()
    if kind == "save_local":
        import tarnvale
        return tarnvale.open(path).algebra(expression).save_local(out_path)
    if kind == "numpy_save":
        return numpy_save(path, out_path)
    if kind == "rasterio":
        return rasterio_threaded(path, expression)
    if kind == "gdal+numpy":
        return gdal_numpy(path, expression)
    return read_floor(path, threads)


def peak_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def child(variant, path, repeat, out_path):
    # Imports are not part of any call, the first one included.
    import numpy  # noqa: F401
    from osgeo import gdal  # noqa: F401
    if variant.startswith(("tarnvale", "first", "clipped", "save_local")):
        import tarnvale  # noqa: F401
    if variant.startswith(("rasterio", "numpy_save")) and has_rasterio():
        import rasterio  # noqa: F401
    threads = max(1, min(len(os.sched_getaffinity(0)), 11))
    times = []
    start = time.perf_counter()
    run_variant(variant, path, threads, out_path)
    first = time.perf_counter() - start
    if not variant.startswith("first"):
        for _ in range(repeat):
            start = time.perf_counter()
            run_variant(variant, path, threads, out_path)
            times.append(time.perf_counter() - start)
    median = first if variant.startswith("first") else statistics.median(times)
    print(json.dumps({"median": median, "peak_mib": peak_mib()}))


def measure(variant, path, repeat, folder, cores=None):
    command = [sys.executable, __file__, "--child", variant, "--path", path, "--repeat",
               str(repeat), "--folder", folder]
    if cores:
        command = ["taskset", "-c", cores] + command
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--folder", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         "..", "build", "bench"))
    parser.add_argument("--child")
    parser.add_argument("--path")
    args = parser.parse_args()
    out_path = os.path.join(args.folder, "main_road_out.tif")
    if args.child:
        child(args.child, args.path, args.repeat, out_path)
        return
    os.makedirs(args.folder, exist_ok=True)
    paths = {}
    for name, (data_type, options) in SOURCES.items():
        paths[name] = source_path(args.folder, name)
        make_source(paths[name], args.size, data_type, options)

    def m(variant, source, cores=None):
        return measure(variant, paths[source], args.repeat, args.folder, cores)

    peer_name = "rasterio threaded" if has_rasterio() else "gdal+numpy"
    if not has_rasterio():
        print("rasterio not installed (TARNVALE_BENCH=1 bash scripts/setup.sh): GDAL + NumPy "
              "stands in for it")
    result_mib = args.size * args.size * 4 / 2**20
    rows = []

    def row(name, floor, ours, peer, peer_name):
        rows.append((name, floor, ours, peer, peer_name))

    for cores, label in ((None, "all cores"), ("0,1", "2 cores")):
        floor = m("floor", "deflate", cores)
        ours = m("tarnvale:ndvi", "deflate", cores)
        names = ("rasterio", "gdal+numpy") if has_rasterio() else ("gdal+numpy",)
        peers = {p: m(f"{p}:ndvi", "deflate", cores) for p in names}
        best = min(peers, key=lambda p: peers[p]["median"])
        row(f"NDVI to_memory, {label}", floor, ours, peers[best], best)
        if cores is None:
            row("  first call in a process", None, m("first:ndvi", "deflate"), ours, "warm call")
    row("NDVI save_local", None, m("save_local:ndvi", "deflate"), m("numpy_save", "deflate"),
        "NumPy + GDAL write, NUM_THREADS")
    for source in ("float32", "byte", "int16"):
        row(f"{source} source, NDVI", m("floor", source), m("tarnvale:ndvi", source),
            m("rasterio:ndvi", source), peer_name)
    row("23-operator expression, float32", m("floor", "float32"), m("tarnvale:long", "float32"),
        m("rasterio:long", "float32"), peer_name)
    row("5000-vertex clip, NDVI", None, m("clipped:ndvi", "deflate"), m("tarnvale:ndvi", "deflate"),
        "unclipped chain")

    print(f"{args.size} x {args.size}, 2 bands, {len(os.sched_getaffinity(0))} cores, "
          f"median of {args.repeat} warm calls; result {result_mib:.0f} MiB; "
          f"peak memory (VmHWM) in MiB after each time")
    print(f"{'case':<34}{'read floor':>18}{'tarnvale':>18}{'peer':>18}  ratios")
    for name, floor, ours, peer, peer_name in rows:
        def cell(r):
            return f"{r['median']:7.3f} s {r['peak_mib']:6.0f}" if r else " " * 16

        ratios = []
        if floor:
            ratios.append(f"tarnvale/floor {ours['median'] / floor['median']:.2f}")
        ratios.append(f"tarnvale/{peer_name} {ours['median'] / peer['median']:.2f}")
        print(f"{name:<34}{cell(floor):>18}{cell(ours):>18}{cell(peer):>18}  {', '.join(ratios)}")


if __name__ == "__main__":
    main()
