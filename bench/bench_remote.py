"""Normalised difference over a two-band 4096 x 4096 tiled DEFLATE Float32 GeoTIFF object in a
SeaweedFS server on loopback (started and stopped here), in one run:
  tarnvale      to_memory() of (B2 - B1) / (B2 + B1), read by its own remote reader
  gdal+numpy    ReadAsArray of both bands through /vsis3/ (GDAL_NUM_THREADS=ALL_CPUS), then the
                same expression in NumPy
and prints each median and the ratio. GDAL's network cache is cleared before every run.

    .venv/bin/python bench/bench_remote.py [--size 4096] [--repeat 5]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "python"))

from bench_ndvi import SOURCES, make_source  # noqa: E402  the same kind of source, smaller


def run_tarnvale(path):
    import tarnvale
    return tarnvale.open(path).algebra("(B2 - B1) / (B2 + B1)").to_memory().data()


def run_gdal_numpy(path):
    from osgeo import gdal
    ds = gdal.Open(path)
    b1 = ds.GetRasterBand(1).ReadAsArray()
    b2 = ds.GetRasterBand(2).ReadAsArray()
    return (b2 - b1) / (b2 + b1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    from osgeo import gdal
    import numpy as np
    from s3_server import SeaweedS3
    gdal.UseExceptions()

    server = SeaweedS3().start()
    try:
        with tempfile.TemporaryDirectory() as scratch:
            local = os.path.join(scratch, "ndvi_source.tif")
            make_source(local, args.size, *SOURCES["deflate"])
            server.upload("priv", "bench/ndvi_source.tif", local)
        os.environ.update(server.environment(signed=True))
        os.environ["GDAL_NUM_THREADS"] = "ALL_CPUS"
        path = "/vsis3/priv/bench/ndvi_source.tif"
        variants = {"tarnvale": run_tarnvale, "gdal+numpy": run_gdal_numpy}
        times = {name: [] for name in variants}
        results = {}
        for _ in range(args.repeat):
            for name, run in variants.items():  # interleaved, so load changes hit both alike
                gdal.VSICurlClearCache()
                start = time.perf_counter()
                results[name] = run(path)
                times[name].append(time.perf_counter() - start)
        # Same pixels: the device's division adds 1e-6 to the denominator, which shows where
        # B2 + B1 is small.
        np.testing.assert_allclose(results["tarnvale"], results["gdal+numpy"], rtol=2e-2,
                                   atol=1e-5)
    finally:
        server.stop()

    medians = {name: statistics.median(t) for name, t in times.items()}
    print(f"{args.size} x {args.size}, two Float32 bands, 512 x 512 DEFLATE tiles, "
          f"SeaweedFS on loopback, {args.repeat} runs each")
    for name, median in medians.items():
        print(f"  {name:<11} median {median:7.3f} s")
    print(f"  ratio gdal+numpy / tarnvale: {medians['gdal+numpy'] / medians['tarnvale']:.2f}")


if __name__ == "__main__":
    main()
