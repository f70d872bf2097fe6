import sys

import pytest
from osgeo import gdal

import tarnvale


def test_open_touches_no_file_and_get_info_names_the_path(tmp_path):
    path = str(tmp_path / "absent.tif")
    chain = tarnvale.open(path)
    assert isinstance(chain, tarnvale.Chain)
    with pytest.raises(RuntimeError) as e:
        chain.get_info()
    assert str(e.value) == "Cannot open: " + path


@pytest.mark.parametrize("options,epsg,geotransform", [
    (["BLOCKYSIZE=8"], 32633, (500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0)),
    (["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE", "PREDICTOR=3"], 4326,
     (10.0, 0.01, 0.0, 50.0, 0.0, -0.01)),
    (["INTERLEAVE=PIXEL"], None, None),
])
def test_get_info_agrees_with_gdal(make_raster, options, epsg, geotransform):
    path = make_raster(bands=2, options=options, epsg=epsg, geotransform=geotransform)
    info = tarnvale.open(path).get_info()
    ds = gdal.Open(path)
    assert list(info) == ["width", "height", "geotransform", "crs"]
    assert info["width"] == ds.RasterXSize
    assert info["height"] == ds.RasterYSize
    assert info["geotransform"] == list(ds.GetGeoTransform())
    assert info["crs"] == ds.GetProjection()


def test_get_info_follows_the_first_reprojection(make_raster):
    chain = tarnvale.open(make_raster())
    info = chain.reproject("EPSG:32633", 60.0, 60.0).reproject("EPSG:4326").get_info()
    assert (info["width"], info["height"]) == (32, 24)
    assert info["geotransform"] == [500000.0, 60.0, 0.0, 4000000.0, 0.0, -60.0]
    geographic = chain.reproject("EPSG:4326").get_info()
    assert 14.9 < geographic["geotransform"][0] < 15.1
    assert 'GEOGCS["WGS 84"' in geographic["crs"]


def test_invalid_target_crs_is_reported_by_get_info(make_raster):
    chain = tarnvale.open(make_raster()).reproject("EPSG:99999999")
    with pytest.raises(RuntimeError, match="^Invalid target CRS: EPSG:99999999$"):
        chain.get_info()


@pytest.mark.parametrize("call,message", [
    (lambda c: c.focal("Mean"), "Unknown focal stat: Mean"),
    (lambda c: c.focal(shape="star"), "Unknown focal shape: star"),
    (lambda c: c.focal("mode", shape="star"), "Unknown focal stat: mode"),
    (lambda c: c.terrain(["slope", "curvature"]), "Unknown terrain metric: curvature"),
    (lambda c: c.texture(["contrast", "energy"]), "Unknown GLCM feature: energy"),
])
def test_operation_methods_reject_unknown_names(make_raster, call, message):
    chain = tarnvale.open(make_raster())
    with pytest.raises(RuntimeError) as e:
        call(chain)
    assert str(e.value) == message


def test_terrain_describes_the_source_when_queued(tmp_path):
    path = str(tmp_path / "missing.tif")
    with pytest.raises(RuntimeError, match="^Cannot open: "):
        tarnvale.open(path).terrain()


def test_operation_methods_return_new_chains(make_raster):
    chain = tarnvale.open(make_raster())
    a = chain.algebra("B1")
    b = chain.algebra("B1")
    assert a is not b and a is not chain
    assert chain.clip("{}") is not chain
    assert chain.focal(radius=0) is not None


@pytest.mark.parametrize("call", [
    lambda c: c.focal(radius=2.0),
    lambda c: c.terrain(metrics="slope"),
    lambda c: c.texture(window=1.5),
    lambda c: c.reproject(),
    lambda c: c.reproject("EPSG:4326", res_x="10"),
    lambda c: c.algebra(expression=1),
    lambda c: c.clip("{}", geojson="{}"),
])
def test_arguments_that_do_not_convert_raise_type_error(make_raster, call):
    with pytest.raises(TypeError):
        call(tarnvale.open(make_raster()))


def test_arguments_that_convert(make_raster):
    chain = tarnvale.open(make_raster())
    chain.focal(radius=True)
    chain.terrain(metrics=("slope", "aspect"))
    chain.terrain(metrics={"slope"})
    chain.terrain(metrics=(m for m in ["tpi"]))
    chain.texture(features=["asm"], val_min=1, val_max=2)
    chain.reproject("EPSG:4326", 1, 2, "nearest", 0, 1, 2, 3, 4)
    tarnvale.open(b"bytes-path.tif")


def test_classes_have_no_constructor_and_read_only_attributes(make_raster):
    for cls in (tarnvale.Chain, tarnvale.RasterResult):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
    with pytest.raises(AttributeError):
        tarnvale.open(make_raster()).anything = 1


def test_docstrings():
    assert tarnvale.open.__doc__.splitlines()[-1] == "Open a GeoTIFF and return a lazy Chain."
    assert tarnvale.Chain.texture.__doc__.strip().endswith(
        "GLCM texture features. Returns 18-band raster with Haralick features.")
    assert len(tarnvale.Chain.algebra.__doc__.strip().splitlines()) == 1


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("tarnvale")
    import tarnvale as again
    assert again is first
