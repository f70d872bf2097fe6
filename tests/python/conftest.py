import numpy as np
import pytest
from osgeo import gdal, osr

gdal.UseExceptions()


def pixel_values(width, height, band):
    """The value every test raster holds: (band + 1) * 1000 + row * width + column."""
    return (band + 1) * 1000 + np.arange(width * height, dtype=np.float32).reshape(height, width)


@pytest.fixture
def make_raster(tmp_path):
    """Writes a GeoTIFF with GDAL and returns its path."""

    def make(name="src.tif", width=64, height=48, bands=1, options=(), epsg=32633,
             geotransform=(500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0), dtype=gdal.GDT_Float32,
             data=None):
        path = str(tmp_path / name)
        ds = gdal.GetDriverByName("GTiff").Create(path, width, height, bands, dtype, list(options))
        if geotransform is not None:
            ds.SetGeoTransform(geotransform)
        if epsg is not None:
            srs = osr.SpatialReference()
            srs.ImportFromEPSG(epsg)
            ds.SetProjection(srs.ExportToWkt())
        for b in range(bands):
            values = pixel_values(width, height, b) if data is None else data[b]
            ds.GetRasterBand(b + 1).WriteArray(values)
        ds = None
        return path

    return make
