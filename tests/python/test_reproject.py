import json
import os
import re
import subprocess

import numpy as np
import pytest
from osgeo import gdal

import tarnvale

WIDTH, HEIGHT = 700, 600  # a 4326 target of two strips


def smooth_field(width, height, band=0):
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    field = 100 * np.sin(x / 37) + 50 * np.cos(y / 29) + 0.2 * x + 1000 * band
    return field.astype(np.float32)


@pytest.fixture
def smooth_raster(make_raster):
    def make(bands=1, **kwargs):
        data = [smooth_field(WIDTH, HEIGHT, b) for b in range(bands)]
        return make_raster("smooth.tif", width=WIDTH, height=HEIGHT, bands=bands, data=data,
                           options=["TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128"], **kwargs)
    return make


def gdalwarp(path, chain_info, target_crs, resampling, nodata, tmp_path, band=1):
    """GDAL's own warper, exact transformation, onto the grid that get_info reports."""
    g = chain_info["geotransform"]
    w, h = chain_info["width"], chain_info["height"]
    extent = [g[0], g[3] + h * g[5], g[0] + w * g[1], g[3]]
    out = str(tmp_path / f"gdalwarp_{resampling}.tif")
    subprocess.run(["gdalwarp", "-q", "-overwrite", "-et", "0", "-t_srs", target_crs,
                    "-te", *map(repr, extent), "-ts", str(w), str(h),
                    "-r", {"nearest": "near"}.get(resampling, resampling),
                    "-dstnodata", repr(nodata), "-ot", "Float32", path, out], check=True)
    ds = gdal.Open(out)  # the band is only valid while its dataset lives
    return ds.GetRasterBand(band).ReadAsArray()


def reproject(path, *args, expression="B1", **kwargs):
    chain = tarnvale.open(path).reproject(*args, **kwargs).algebra(expression)
    return chain, chain.to_memory().data()


def test_nearest_and_bilinear_agree_with_gdalwarp(smooth_raster, tmp_path):
    path = smooth_raster()
    for resampling in ("nearest", "bilinear"):
        chain, ours = reproject(path, "EPSG:4326", resampling=resampling)
        theirs = gdalwarp(path, chain.get_info(), "EPSG:4326", resampling, -9999.0, tmp_path)
        assert ours.shape == theirs.shape == (chain.get_info()["height"], chain.get_info()["width"])
        outside = theirs == -9999.0
        assert outside.any() and not outside.all()
        # Only pixels whose centre the control-grid interpolation moves across a source
        # pixel's edge may differ, in value or in lying inside.
        assert (outside == (ours == -9999.0)).mean() > 0.9995
        if resampling == "nearest":
            assert (ours == theirs).mean() > 0.999
        else:
            inside = ~outside & (ours != -9999.0)
            diff = np.abs(ours[inside] - theirs[inside])
            # The field changes by at most about 3 a source pixel; the texture unit's blend
            # weights are 1/256 steps.
            assert np.percentile(diff, 99) < 0.02
            assert diff.max() < 0.05


# Grids in the source's own system, where both warpers map exactly: the target pixel centre
# picks the source pixel, whatever the ratio of pixel sizes.
@pytest.mark.parametrize("res_x,res_y", [
    (90.0, 90.0),              # three source pixels a target pixel
    (10.0, 10.0),              # a third of a source pixel
    (WIDTH * 30.0 - 30.0, 30.0),  # a target one pixel wide
    (30.0, 35.08),                # 513 rows: a last strip of one row
])
def test_nearest_on_the_source_system_equals_gdalwarp(smooth_raster, tmp_path, res_x, res_y):
    path = smooth_raster()
    chain, ours = reproject(path, "EPSG:32633", res_x, res_y, "nearest")
    theirs = gdalwarp(path, chain.get_info(), "EPSG:32633", "nearest", -9999.0, tmp_path)
    np.testing.assert_array_equal(ours, theirs)


def test_bilinear_at_the_source_edges_blends_only_edge_pixels(smooth_raster, tmp_path):
    # A target over the source's bottom-right corner, a quarter pixel off its grid and one
    # pixel beyond it: the source window is narrower and lower than the arrays it fills, and
    # the last target pixels inside blend the source's last column and row with themselves.
    path = smooth_raster()
    x0 = 500000.0 + 550 * 30 + 7.5
    y1 = 4000000.0 - 450 * 30 - 7.5
    chain, ours = reproject(path, "EPSG:32633", 30.0, 30.0, "bilinear", te_xmin=x0,
                            te_ymin=y1 - 151 * 30, te_xmax=x0 + 151 * 30, te_ymax=y1)
    theirs = gdalwarp(path, chain.get_info(), "EPSG:32633", "bilinear", -9999.0, tmp_path)
    assert (ours[-1] == -9999.0).all() and (ours[:, -1] == -9999.0).all()
    np.testing.assert_array_equal(ours == -9999.0, theirs == -9999.0)
    inside = ours != -9999.0
    assert np.abs(ours[inside] - theirs[inside]).max() < 0.05


def test_outside_the_source_is_nodata_which_the_algebra_sees(smooth_raster, tmp_path):
    path = smooth_raster(bands=2)
    # 3 km beyond the source on every side.
    extent = dict(te_xmin=497000.0, te_ymin=4000000.0 - HEIGHT * 30 - 3000,
                  te_xmax=500000.0 + WIDTH * 30 + 3000, te_ymax=4003000.0)
    chain, ours = reproject(path, "EPSG:32633", 90.0, 90.0, "nearest", -7.0,
                            expression="B2 - B1 * 2", **extent)
    theirs = gdalwarp(path, chain.get_info(), "EPSG:32633", "nearest", -7.0, tmp_path)
    outside = theirs == -7.0
    assert outside[:30].all() and outside[:, :30].all() and not outside[40:-40, 40:-40].any()
    np.testing.assert_array_equal(ours[outside], np.float32(-7.0 - -7.0 * 2))
    second = gdalwarp(path, chain.get_info(), "EPSG:32633", "nearest", -7.0, tmp_path, band=2)
    np.testing.assert_array_equal(ours[~outside], second[~outside] - theirs[~outside] * 2)


def test_clip_masks_on_the_target_grid(smooth_raster):
    path = smooth_raster()
    plain = tarnvale.open(path).reproject("EPSG:4326", resampling="nearest")
    info = plain.get_info()
    g = info["geotransform"]
    # The left 100 columns of the target grid, over its whole height.
    x0, x1 = g[0] - 1, g[0] + 100 * g[1]
    y0, y1 = g[3] + info["height"] * g[5] - 1, g[3] + 1
    ring = [[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]
    polygon = json.dumps({"type": "Polygon", "coordinates": [ring]})
    unclipped = plain.algebra("B1 + 5000").to_memory().data()
    clipped = plain.algebra("B1 + 5000").clip(polygon).to_memory().data()
    np.testing.assert_array_equal(clipped[:, :99], unclipped[:, :99])
    assert not clipped[:, 101:].any()


def test_only_the_first_reprojection_counts(smooth_raster):
    path = smooth_raster()
    once = tarnvale.open(path).reproject("EPSG:4326").algebra("B1")
    twice = tarnvale.open(path).reproject("EPSG:4326").reproject("EPSG:3857", 5.0, 5.0)
    twice = twice.algebra("B1")
    assert twice.get_info() == once.get_info()
    np.testing.assert_array_equal(twice.to_memory().data(), once.to_memory().data())


def test_save_local_writes_the_target_grid(smooth_raster, tmp_path):
    chain = tarnvale.open(smooth_raster()).reproject("EPSG:4326").algebra("B1 * 0.5")
    out = str(tmp_path / "warped.tif")
    chain.save_local(out)
    info = chain.get_info()
    ds = gdal.Open(out)
    assert (ds.RasterXSize, ds.RasterYSize) == (info["width"], info["height"])
    assert list(ds.GetGeoTransform()) == info["geotransform"]
    assert ds.GetSpatialRef().IsGeographic()
    np.testing.assert_array_equal(ds.ReadAsArray(), chain.to_memory().data())


def test_verbose_names_workers_and_device_budget(smooth_raster, capfd):
    chain = tarnvale.open(smooth_raster()).reproject("EPSG:4326").algebra("B1")
    chain.to_memory()
    assert capfd.readouterr().out == ""
    chain.to_memory(verbose=True)
    out = capfd.readouterr().out
    # The process's first verbose run also names the backend, once.
    assert re.match(r"\[Reproject\] Using \d+ threads within \d+ MB VRAM budget\.\n"
                    r"(\[Backend\] .*\n)?0", out)
    assert out.rstrip().endswith("100 - done.")


def truncated(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)
    return path


@pytest.fixture
def unreadable_raster(make_raster):
    rng = np.random.default_rng(3)
    path = make_raster("unreadable.tif", width=256, height=256, data=[rng.random((256, 256),
                                                                             dtype=np.float32)],
                       options=["TILED=YES", "COMPRESS=DEFLATE", "BLOCKXSIZE=64",
                                "BLOCKYSIZE=64"])
    return truncated(path)


def test_failed_window_read_names_path_and_window(unreadable_raster):
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        with pytest.raises(RuntimeError, match=r"^Read failed: .*unreadable\.tif window \d+, \d+, "
                                               r"\d+ x \d+"):
            tarnvale.open(unreadable_raster).reproject("EPSG:4326").algebra("B1").to_memory()
    finally:
        gdal.PopErrorHandler()


def test_target_area_without_inverse_is_nodata_and_reads_nothing(unreadable_raster):
    # Orthographic coordinates beyond the visible disk have no inverse: no control point maps.
    ortho = "+proj=ortho +lat_0=36 +lon_0=15 +datum=WGS84"
    data = tarnvale.open(unreadable_raster).reproject(
        ortho, 1000.0, 1000.0, "bilinear", -5.0, te_xmin=7e6, te_ymin=0.0, te_xmax=7.2e6,
        te_ymax=1e5).algebra("B1 * 3").to_memory().data()
    assert data.shape == (100, 200)
    np.testing.assert_array_equal(data, np.float32(-15.0))
