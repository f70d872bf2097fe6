import os
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal
from scipy import ndimage

import tarnvale

# Several strips of 8 rows, so strips meet inside every window.
STRIPED = ["BLOCKYSIZE=8"]


def random_raster(make_raster, width=61, height=45, options=STRIPED, seed=5, scale=100.0, **kw):
    rng = np.random.default_rng(seed)
    data = (rng.random((height, width)) * scale).astype(np.float32)
    return make_raster(width=width, height=height, options=options, data=[data], **kw), data


def read(path):
    ds = gdal.Open(path)
    return ds.GetRasterBand(1).ReadAsArray().astype(np.float32)


def sample_std(data, size):
    """Sample standard deviation (n - 1) of every size x size window, edges repeated."""
    x = data.astype(np.float64)
    n = size * size
    mean = ndimage.uniform_filter(x, size, mode="nearest")
    square = ndimage.uniform_filter(x * x, size, mode="nearest")
    return np.sqrt(np.maximum(square - mean * mean, 0.0) * n / (n - 1))


@pytest.mark.parametrize("stat,radius,reference,atol", [
    ("mean", 2, lambda a, s: ndimage.uniform_filter(a.astype(np.float64), s, mode="nearest"), 1e-4),
    ("mean", 4, lambda a, s: ndimage.uniform_filter(a.astype(np.float64), s, mode="nearest"), 1e-4),
    ("sum", 3, lambda a, s: ndimage.uniform_filter(a.astype(np.float64), s, mode="nearest") * s * s,
     5e-3),
    ("min", 5, lambda a, s: ndimage.minimum_filter(a, s, mode="nearest"), 0.0),
    ("max", 16, lambda a, s: ndimage.maximum_filter(a, s, mode="nearest"), 0.0),
    ("std", 2, sample_std, 1e-3),
    ("median", 1, lambda a, s: ndimage.median_filter(a, s, mode="nearest"), 0.0),
])
def test_focal_matches_scipy_with_repeated_edges(make_raster, stat, radius, reference, atol):
    path, data = random_raster(make_raster)
    result = tarnvale.open(path).focal(stat, radius).to_memory().data()
    np.testing.assert_allclose(result, reference(data, 2 * radius + 1), rtol=1e-5, atol=atol)


def test_halo_rows_repeat_the_edge_rows(make_raster):
    # A ramp down the rows: the window maximum of the last rows and the minimum of the first
    # rows are the edge rows themselves, whatever the strip height.
    data = np.repeat(np.arange(40, dtype=np.float32)[:, None], 9, axis=1)
    for options in (["BLOCKYSIZE=1"], ["BLOCKYSIZE=8"], ["TILED=YES", "BLOCKYSIZE=64",
                                                          "BLOCKXSIZE=64"]):
        path = make_raster(name="ramp.tif", width=9, height=40, options=options, data=[data])
        low = tarnvale.open(path).focal("min", 3).to_memory().data()
        high = tarnvale.open(path).focal("max", 3).to_memory().data()
        rows = np.arange(40, dtype=np.float32)[:, None]
        np.testing.assert_array_equal(low, np.repeat(np.maximum(rows - 3, 0), 9, axis=1))
        np.testing.assert_array_equal(high, np.repeat(np.minimum(rows + 3, 39), 9, axis=1))


@pytest.mark.parametrize("height,options", [
    (5, ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"]),  # shorter than one block
    (20, ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"]),  # shorter than two blocks
    (37, ["BLOCKYSIZE=1"]),                                 # strips of one row, both buffer sets
])
def test_strip_heights_do_not_change_the_result(make_raster, height, options):
    path, data = random_raster(make_raster, width=33, height=height, options=options)
    result = tarnvale.open(path).focal("mean", 2, "circle").to_memory().data()
    whole, _ = random_raster(make_raster, width=33, height=height, options=[], name="whole.tif")
    assert result.shape == (height, 33)
    np.testing.assert_array_equal(result, tarnvale.open(whole).focal("mean", 2, "circle")
                                  .to_memory().data())


def test_worker_count_does_not_change_the_result(make_raster):
    path, _ = random_raster(make_raster, width=50, height=203, options=["BLOCKYSIZE=3"])
    script = ("import sys, tarnvale; "
              "r = tarnvale.open(sys.argv[1]).terrain(['hillshade']).to_memory(); "
              "sys.stdout.buffer.write(r.data().tobytes())")
    outputs = [subprocess.run([sys.executable, "-c", script, path], check=True,
                              capture_output=True,
                              env=dict(os.environ, OMP_NUM_THREADS=threads)).stdout
               for threads in ("1", "4")]
    assert outputs[0] == outputs[1]


def test_only_the_focal_statistic_of_the_first_band_is_computed(make_raster):
    path = make_raster(bands=3, options=STRIPED)
    # The algebra picks band 2 and is not applied; focal precedes texture.
    chain = tarnvale.open(path).algebra("B2 * 0 + B3").focal("max", 1).texture(levels=99)
    expected = ndimage.maximum_filter(read_band(path, 2), 3, mode="nearest")
    np.testing.assert_array_equal(chain.to_memory().data(), expected)


def read_band(path, number):
    ds = gdal.Open(path)
    return ds.GetRasterBand(number).ReadAsArray().astype(np.float32)


def gdaldem(mode, src, dst, *args):
    subprocess.run(["gdaldem", mode, src, dst, "-q", *args], check=True)
    return read(dst)


# A smooth surface with every aspect; projected, 30 m cells.
def hills(make_raster):
    y, x = np.mgrid[0:60, 0:70].astype(np.float64)
    z = (400 * np.sin(x / 9.0) * np.cos(y / 7.0) + 3 * x - 2 * y).astype(np.float32)
    return make_raster(width=70, height=60, options=STRIPED, data=[z])


@pytest.mark.parametrize("method,alg", [("horn", "Horn"), ("zevenbergen", "ZevenbergenThorne")])
def test_slope_and_aspect_match_gdaldem_inside(make_raster, tmp_path, method, alg):
    src = hills(make_raster)
    slope = tarnvale.open(src).terrain(["slope"], method=method).to_memory().data()
    aspect = tarnvale.open(src).terrain(["aspect"], method=method).to_memory().data()
    dem_slope = gdaldem("slope", src, str(tmp_path / "slope.tif"), "-alg", alg)
    dem_aspect = gdaldem("aspect", src, str(tmp_path / "aspect.tif"), "-alg", alg)
    # gdaldem leaves the outermost rows and columns without a value; inside they agree.
    inner = (slice(1, -1), slice(1, -1))
    np.testing.assert_allclose(slope[inner], dem_slope[inner], atol=2e-3)
    # gdaldem gives the direction the slope faces (downhill); this aspect points uphill.
    difference = (aspect[inner] - dem_aspect[inner] - 180.0) % 360.0
    np.testing.assert_allclose(np.minimum(difference, 360.0 - difference), 0.0, atol=2e-2)


def test_the_first_metric_in_bit_order_is_delivered(make_raster):
    src = hills(make_raster)
    both = tarnvale.open(src).terrain(["aspect", "slope"]).to_memory().data()
    slope = tarnvale.open(src).terrain(["slope"]).to_memory().data()
    np.testing.assert_array_equal(both, slope)
    curvature = tarnvale.open(src).terrain(["total_curv", "tpi"]).to_memory().data()
    tpi = tarnvale.open(src).terrain(["tpi"]).to_memory().data()
    np.testing.assert_array_equal(curvature, tpi)


def test_terrain_unit_names_are_exact(make_raster):
    src = hills(make_raster)
    degrees = tarnvale.open(src).terrain(unit="degrees").to_memory().data()
    radians = tarnvale.open(src).terrain(unit="radians").to_memory().data()
    percent = tarnvale.open(src).terrain(unit="percent").to_memory().data()
    np.testing.assert_allclose(radians, np.radians(degrees), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(percent, 100 * np.tan(radians), rtol=1e-4, atol=1e-4)
    upper = tarnvale.open(src).terrain(unit="Radians").to_memory().data()
    np.testing.assert_array_equal(upper, degrees)


def test_save_local_writes_the_statistic(make_raster, tmp_path):
    path, data = random_raster(make_raster)
    out = str(tmp_path / "range.tif")
    tarnvale.open(path).focal("range", 2).save_local(out)
    expected = (ndimage.maximum_filter(data, 5, mode="nearest")
                - ndimage.minimum_filter(data, 5, mode="nearest"))
    np.testing.assert_allclose(read(out), expected, atol=1e-5)


def test_progress_when_verbose(make_raster, capfd):
    path, _ = random_raster(make_raster)
    chain = tarnvale.open(path).focal("sum", 1)
    chain.to_memory()
    assert capfd.readouterr().out == ""
    chain.to_memory(verbose=True)
    out = capfd.readouterr().out
    assert out.startswith("0") and out.rstrip().endswith("100 - done.")


@pytest.mark.parametrize("chain,message", [
    (lambda c: c.focal(radius=-1), "focal() radius must not be negative: -1"),
    (lambda c: c.texture(levels=56), "Texture levels must be between 1 and 55, got 56"),
    (lambda c: c.texture(levels=0), "Texture levels must be between 1 and 55, got 0"),
])
def test_arguments_no_kernel_runs_with_are_refused(make_raster, chain, message):
    with pytest.raises(RuntimeError) as e:
        chain(tarnvale.open(make_raster())).to_memory()
    assert str(e.value) == message


DIRECTIONS = [(1, 0), (1, 1), (0, 1), (-1, 1)]


def glcm_asm(data, window, levels, vmin, vmax, directions):
    """Angular second moment of the symmetric co-occurrence matrix of every window, averaged
    over the directions. Rows beyond the raster repeat its edge rows, as the strips' halo rows
    do; a column beyond the raster is clamped into it before the neighbour's offset is added,
    as the kernel clamps its input positions."""
    height, width = data.shape
    inv = np.float32(1) / (np.float32(vmax) - np.float32(vmin))
    grey = np.clip(np.trunc((data - np.float32(vmin)) * inv * np.float32(levels)), 0, levels - 1)
    grey = grey.astype(int)
    half = window // 2
    out = np.zeros((height, width))
    for y in range(height):
        for x in range(width):
            for dx, dy in directions:
                counts = np.zeros((levels, levels))
                for wy in range(-half, half + 1):
                    for wx in range(-half, half + 1):
                        ax = np.clip(x + wx, 0, width - 1)
                        bx = np.clip(ax + dx, 0, width - 1)
                        ay, by = (np.clip(y + wy + d, 0, height - 1) for d in (0, dy))
                        i, j = grey[ay, ax], grey[by, bx]
                        counts[i, j] += 1
                        counts[j, i] += 1
                out[y, x] += ((counts / counts.sum()) ** 2).sum()
    return (out / len(directions)).astype(np.float32)


def grey_raster(make_raster, stored=None):
    rng = np.random.default_rng(9)
    data = rng.integers(0, 16, size=(19, 13)).astype(np.float32)
    data[0, 0], data[-1, -1] = 0, 15  # the exact range is 0 to 15
    path = make_raster(width=13, height=19, options=["BLOCKYSIZE=4"], data=[data])
    if stored is not None:
        ds = gdal.Open(path, gdal.GA_Update)
        ds.GetRasterBand(1).SetStatistics(stored[0], stored[1], 1.0, 1.0)
        ds = None
    return path, data


@pytest.mark.parametrize("stored,given,expected_range", [
    (None, (0.0, 0.0), (0.0, 15.0)),       # exact statistics of the band
    ((0.0, 30.0), (0.0, 0.0), (0.0, 30.0)),  # the band's stored minimum and maximum
    (None, (4.0, 12.0), (4.0, 12.0)),      # the chain's own range
])
def test_texture_delivers_asm_over_its_value_range(make_raster, stored, given, expected_range):
    path, data = grey_raster(make_raster, stored)
    result = tarnvale.open(path).texture(window=5, levels=8, val_min=given[0],
                                         val_max=given[1]).to_memory().data()
    expected = glcm_asm(data, 5, 8, *expected_range, DIRECTIONS)
    np.testing.assert_allclose(result, expected, rtol=1e-5)


def test_separate_directions_make_one_pass(make_raster):
    path, data = grey_raster(make_raster)
    result = tarnvale.open(path).texture(window=3, levels=4,
                                         direction_mode="separate").to_memory().data()
    np.testing.assert_allclose(result, glcm_asm(data, 3, 4, 0.0, 15.0, DIRECTIONS[:1]),
                               rtol=1e-5)


def test_texture_without_a_value_range_is_refused(make_raster):
    nan = np.full((10, 10), np.nan, dtype=np.float32)
    path = make_raster(width=10, height=10, data=[nan])
    with pytest.raises(RuntimeError, match=f"^No value range for band 1 of {path}"):
        tarnvale.open(path).texture().to_memory()
