"""The main job: a band ratio clipped to a polygon, to memory and to a GeoTIFF.

Generates its own sample (a multi-band, tiled, DEFLATE-compressed GeoTIFF) in a temporary
directory, so it runs anywhere the module is installed.
"""
import json
import os
import tempfile
import time

import numpy as np
from osgeo import gdal, osr

import tarnvale

gdal.UseExceptions()

SIZE = 4096
ORIGIN_X, ORIGIN_Y, PIXEL = 500000.0, 4000000.0, 10.0


def write_sample(path):
    """Three bands of smooth synthetic reflectance, 512 x 512 DEFLATE tiles, UTM 33N."""
    ds = gdal.GetDriverByName("GTiff").Create(
        path, SIZE, SIZE, 3, gdal.GDT_Float32,
        ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE", "PREDICTOR=3"])
    ds.SetGeoTransform((ORIGIN_X, PIXEL, 0.0, ORIGIN_Y, 0.0, -PIXEL))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    y, x = np.mgrid[0:SIZE, 0:SIZE].astype(np.float32) / SIZE
    red = 0.1 + 0.05 * np.sin(6 * x) * np.cos(4 * y)
    nir = 0.3 + 0.2 * np.sin(3 * x + 2 * y) ** 2
    for number, values in enumerate((0.05 + 0.0 * x, red, nir), start=1):
        ds.GetRasterBand(number).WriteArray(values.astype(np.float32))
    ds = None


def clip_polygon():
    """A lopsided pentagon over the middle of the sample, in the sample's own coordinates."""
    extent = SIZE * PIXEL
    ring = [(0.15, 0.20), (0.80, 0.10), (0.90, 0.65), (0.45, 0.92), (0.10, 0.60), (0.15, 0.20)]
    coords = [[ORIGIN_X + fx * extent, ORIGIN_Y - fy * extent] for fx, fy in ring]
    return json.dumps({"type": "Polygon", "coordinates": [coords]})


def main():
    with tempfile.TemporaryDirectory(prefix="tarnvale-demo-") as work:
        sample = os.path.join(work, "sample.tif")
        start = time.perf_counter()
        write_sample(sample)
        print(f"sample: {SIZE} x {SIZE} pixels, 3 bands, tiled DEFLATE GeoTIFF "
              f"({os.path.getsize(sample) / 2**20:.1f} MiB, written in "
              f"{time.perf_counter() - start:.2f} s)")

        ndvi = (tarnvale.open(sample)
                .algebra("(B3 - B2) / (B3 + B2)")
                .clip(clip_polygon()))
        info = ndvi.get_info()
        print(f"chain: NDVI (B3 - B2) / (B3 + B2) clipped to a pentagon; output grid "
              f"{info['width']} x {info['height']}, origin {info['geotransform'][0]:.0f}, "
              f"{info['geotransform'][3]:.0f}")

        print("to_memory:")
        start = time.perf_counter()
        result = ndvi.to_memory(verbose=True)
        elapsed = time.perf_counter() - start
        data = result.data()
        inside = data != 0
        print(f"  {result.width} x {result.height} float32 in {elapsed:.2f} s; "
              f"{inside.mean() * 100:.1f} % of pixels inside the polygon, "
              f"NDVI there {data[inside].min():.3f} .. {data[inside].max():.3f}, "
              f"mean {data[inside].mean():.3f}")

        out = os.path.join(work, "ndvi.tif")
        print("save_local:")
        start = time.perf_counter()
        ndvi.save_local(out, verbose=True)
        elapsed = time.perf_counter() - start
        saved = gdal.Open(out)
        same = np.array_equal(saved.GetRasterBand(1).ReadAsArray(), data)
        print(f"  {out} ({os.path.getsize(out) / 2**20:.1f} MiB) in {elapsed:.2f} s; "
              f"{saved.RasterXSize} x {saved.RasterYSize}, "
              f"{saved.GetMetadata('IMAGE_STRUCTURE').get('COMPRESSION')}, "
              f"identical to the in-memory result: {same}")


if __name__ == "__main__":
    main()
