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


@pytest.fixture(scope="session")
def s3_server():
    """SeaweedFS on loopback for the whole session: started once, stopped at the end."""
    from s3_server import SeaweedS3
    server = SeaweedS3().start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def s3_env(s3_server, monkeypatch):
    """Points tarnvale's reader and GDAL's /vsis3/ at the test server, anonymous or signed."""

    def use(signed):
        for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                     "AWS_NO_SIGN_REQUEST"):
            monkeypatch.delenv(name, raising=False)
        for name, value in s3_server.environment(signed).items():
            monkeypatch.setenv(name, value)
        gdal.VSICurlClearCache()

    yield use
    gdal.VSICurlClearCache()
