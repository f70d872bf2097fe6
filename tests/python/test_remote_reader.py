import numpy as np
import pytest
from osgeo import gdal

import tarnvale
from conftest import pixel_values
from s3_server import SECRET_KEY

EXPRESSION = "B3 * 2 - B1 + B2 / 7"

LAYOUTS = {
    "tiled pixel": ["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=32", "INTERLEAVE=PIXEL",
                    "COMPRESS=DEFLATE", "PREDICTOR=2"],
    "tiled band": ["TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=64", "INTERLEAVE=BAND",
                   "COMPRESS=ZSTD"],
    "striped pixel": ["BLOCKYSIZE=16", "INTERLEAVE=PIXEL", "COMPRESS=LZW", "PREDICTOR=2"],
    "striped band": ["BLOCKYSIZE=9", "INTERLEAVE=BAND"],
}


def uploaded(s3_server, make_raster, bucket, name, options, dtype=gdal.GDT_UInt16):
    path = make_raster(name=name, width=300, height=200, bands=3, options=options, dtype=dtype)
    s3_server.upload(bucket, "scenes/" + name, path)
    return path


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("bucket,signed,prefix", [
    ("pub", False, "/vsis3/"),
    ("priv", True, "/vsis3/"),
    ("priv", True, "s3://"),
])
def test_remote_algebra_equals_the_local_file(s3_server, s3_env, make_raster, layout, bucket,
                                              signed, prefix):
    name = layout.replace(" ", "_") + ".tif"
    local = uploaded(s3_server, make_raster, bucket, name, LAYOUTS[layout])
    s3_env(signed)
    remote = tarnvale.open(f"{prefix}{bucket}/scenes/{name}").algebra(EXPRESSION).to_memory()
    expected = tarnvale.open(local).algebra(EXPRESSION).to_memory().data()
    assert (remote.width, remote.height) == (300, 200)
    np.testing.assert_array_equal(remote.data(), expected)


def test_float_source_through_a_clip(s3_server, s3_env, make_raster):
    local = uploaded(s3_server, make_raster, "pub", "float.tif",
                     ["TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32", "COMPRESS=DEFLATE",
                      "PREDICTOR=3"], dtype=gdal.GDT_Float32)
    s3_env(False)
    clip = ('{"type": "Polygon", "coordinates": [[[500300, 3999000], [505000, 3999000], '
            '[505000, 3996000], [500300, 3999000]]]}')
    remote = tarnvale.open("/vsis3/pub/scenes/float.tif").algebra("B1 - B2").clip(clip)
    data = remote.to_memory().data()
    np.testing.assert_array_equal(data, tarnvale.open(local).algebra("B1 - B2").clip(clip)
                                  .to_memory().data())
    assert data.any()


@pytest.mark.parametrize("layout", ["tiled band", "striped pixel"])
@pytest.mark.parametrize("resampling", ["nearest", "bilinear"])
def test_remote_reprojection_equals_the_local_file(s3_server, s3_env, make_raster, layout,
                                                   resampling):
    name = "warp_" + layout.replace(" ", "_") + ".tif"
    local = uploaded(s3_server, make_raster, "priv", name, LAYOUTS[layout])
    s3_env(True)

    def run(path):
        return (tarnvale.open(path).reproject("EPSG:4326", resampling=resampling, nodata=-1.0)
                .algebra("B3 - B1").to_memory().data())

    data = run(f"s3://priv/scenes/{name}")
    np.testing.assert_array_equal(data, run(local))
    assert (data != -1.0).any()


def corrupt_one_tile(path):
    """Overwrites the second half of band 1's tile (1, 0) payload with zeros."""
    ds = gdal.Open(path)
    b = ds.GetRasterBand(1)
    offset = int(b.GetMetadataItem("BLOCK_OFFSET_1_0", "TIFF"))
    size = int(b.GetMetadataItem("BLOCK_SIZE_1_0", "TIFF"))
    ds = None
    with open(path, "r+b") as f:
        f.seek(offset + size // 2)
        f.write(b"\0" * (size - size // 2))


def test_failed_reads_raise_naming_the_object(s3_server, s3_env, make_raster, monkeypatch):
    local = uploaded(s3_server, make_raster, "priv", "victim.tif", LAYOUTS["tiled band"])
    corrupt_one_tile(local)
    s3_server.upload("priv", "scenes/corrupt.tif", local)

    s3_env(True)
    with pytest.raises(RuntimeError, match=r"^Corrupt tile 1 in s3://priv/scenes/corrupt\.tif: "):
        tarnvale.open("/vsis3/priv/scenes/corrupt.tif").algebra("B1").to_memory()

    # GDAL describes the object with the right secret, the reader signs with a wrong one.
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "not-the-secret")
    gdal.SetConfigOption("AWS_SECRET_ACCESS_KEY", SECRET_KEY)
    try:
        with pytest.raises(RuntimeError) as e:
            tarnvale.open("s3://priv/scenes/victim.tif").algebra("B1").to_memory()
    finally:
        gdal.SetConfigOption("AWS_SECRET_ACCESS_KEY", None)
    assert str(e.value) == "Remote read failed: s3://priv/scenes/victim.tif (HTTP status 403)"
    assert SECRET_KEY not in str(e.value) and "not-the-secret" not in str(e.value)

    # An object removed after GDAL described it (its header stays in GDAL's cache).
    s3_env(True)
    chain = tarnvale.open("/vsis3/priv/scenes/victim.tif").algebra("B1")
    chain.to_memory()
    s3_server.client().delete_object(Bucket="priv", Key="scenes/victim.tif")
    with pytest.raises(RuntimeError) as e:
        chain.to_memory()
    assert str(e.value) == "Remote read failed: s3://priv/scenes/victim.tif (HTTP status 404)"


def test_remote_source_that_is_not_a_geotiff_is_refused(s3_server, s3_env, tmp_path):
    path = str(tmp_path / "scene.png")
    ds = gdal.GetDriverByName("MEM").Create("", 16, 16, 1, gdal.GDT_Byte)
    gdal.GetDriverByName("PNG").CreateCopy(path, ds)
    ds = None
    s3_server.upload("pub", "scene.png", path)
    s3_env(False)
    with pytest.raises(RuntimeError, match=r"^Remote reader cannot read /vsis3/pub/scene\.png: "):
        tarnvale.open("/vsis3/pub/scene.png").algebra("B1").to_memory()


def test_save_s3_writes_what_save_local_writes(s3_server, s3_env, make_raster, tmp_path):
    chain = tarnvale.open(make_raster(width=200, height=150, bands=2)).algebra("B1 * B2 - 3")
    local = str(tmp_path / "local.tif")
    chain.save_local(local)
    s3_env(True)
    chain.save_s3("/vsis3/priv/out/result.tif")
    copy = tmp_path / "copy.tif"
    copy.write_bytes(s3_server.download("priv", "out/result.tif"))
    expected = gdal.Open(local)
    got = gdal.Open(str(copy))
    np.testing.assert_array_equal(got.ReadAsArray(), expected.ReadAsArray())
    assert got.GetGeoTransform() == expected.GetGeoTransform()
    assert got.GetProjection() == expected.GetProjection()
    # And the remote reader reads it back.
    back = tarnvale.open("s3://priv/out/result.tif").algebra("B1").to_memory().data()
    np.testing.assert_array_equal(back, expected.ReadAsArray())


def test_tiles_a_sparse_file_does_not_store_read_as_zero(s3_server, s3_env, tmp_path):
    path = str(tmp_path / "sparse.tif")
    ds = gdal.GetDriverByName("GTiff").Create(path, 256, 256, 1, gdal.GDT_Int16, [
        "TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "SPARSE_OK=TRUE", "COMPRESS=DEFLATE"])
    ds.GetRasterBand(1).WriteArray(np.full((64, 100), -7, np.int16), 70, 130)
    ds = None
    s3_server.upload("pub", "sparse.tif", path)
    s3_env(False)
    data = tarnvale.open("/vsis3/pub/sparse.tif").algebra("B1 + 1").to_memory().data()
    expected = np.ones((256, 256), np.float32)
    expected[130:194, 70:170] = -6
    np.testing.assert_array_equal(data, expected)


def test_remote_stream_assembles_to_the_local_result(s3_server, s3_env, make_raster):
    local = uploaded(s3_server, make_raster, "pub", "stream.tif", LAYOUTS["striped band"])
    s3_env(False)
    queue = tarnvale.open("/vsis3/pub/scenes/stream.tif").algebra(EXPRESSION).iter_begin(2)
    assembled = np.full((200, 300), np.nan, np.float32)
    while (chunk := queue.next()) is not None:
        y = chunk["y_offset"]
        assembled[y:y + chunk["height"]] = chunk["data"]
    np.testing.assert_array_equal(assembled,
                                  tarnvale.open(local).algebra(EXPRESSION).to_memory().data())


def test_blocks_not_stored_read_as_zero_in_reused_worker_buffers(s3_server, s3_env, tmp_path,
                                                                make_raster):
    # 301 columns: each band's buffer is padded to an aligned start, so a buffer cleared as one
    # block would leave the end of the second band as the previous execution left it.
    options = ["TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32", "INTERLEAVE=BAND",
               "COMPRESS=DEFLATE", "SPARSE_OK=TRUE"]
    dense = make_raster(name="dense.tif", width=301, height=200, bands=2, options=options)
    sparse = str(tmp_path / "sparse2.tif")
    ds = gdal.GetDriverByName("GTiff").Create(sparse, 301, 200, 2, gdal.GDT_Float32, options)
    ds.GetRasterBand(1).WriteArray(pixel_values(301, 200, 0))
    ds = None
    s3_server.upload("pub", "dense.tif", dense)
    s3_server.upload("pub", "sparse2.tif", sparse)
    s3_env(False)
    assert tarnvale.open("/vsis3/pub/dense.tif").algebra("B1 * 0 + B2").to_memory().data().all()
    data = tarnvale.open("/vsis3/pub/sparse2.tif").algebra("B1 * 0 + B2").to_memory().data()
    assert not data.any()
