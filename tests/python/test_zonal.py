import json
import os

import numpy as np
import pytest
from osgeo import gdal

import tarnvale
from conftest import pixel_values

GT = (500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0)
FLOAT32_MAX = 3.4028234663852886e38


def world(column, row):
    """Georeferenced coordinates of a pixel-space point on the test grid."""
    return [GT[0] + GT[1] * column, GT[3] + GT[5] * row]


def ring(points):
    """A closed GeoJSON ring from pixel-space points."""
    return [world(c, r) for c, r in points + points[:1]]


def polygon(points):
    return {"type": "Polygon", "coordinates": [ring(points)]}


def multi_polygon(*members):
    return {"type": "MultiPolygon", "coordinates": [[ring(m)] for m in members]}


def box(c0, r0, c1, r1):
    return [(c0, r0), (c1, r0), (c1, r1), (c0, r1)]


def scanline_ids(rings, width, height):
    """Zone ids of the grid by the scanline rule, written independently of the module: the
    scanline of row y lies on its top edge, an edge crosses it when one end is at or above it
    and the other below, crossings pair up in sorted order and truncate to inclusive columns;
    later rings overwrite earlier ones."""
    ids = np.zeros((height, width), dtype=np.int32)
    for zone, points in enumerate(rings, start=1):
        closed = points + points[:1]
        rows = [r for _, r in closed]
        for y in range(max(0, int(min(rows))), min(height - 1, int(max(rows))) + 1):
            crossings = sorted(
                c0 + (y - r0) / (r1 - r0) * (c1 - c0)
                for (c0, r0), (c1, r1) in zip(closed, closed[1:])
                if r0 <= y < r1 or r1 <= y < r0)
            for a, b in zip(crossings[0::2], crossings[1::2]):
                begin, end = max(0, int(a)), min(width - 1, int(b))
                ids[y, begin:end + 1] = zone
    return ids


@pytest.fixture
def random_raster(make_raster):
    def make(width=160, height=120, options=()):
        data = np.random.default_rng(7).uniform(0, 100, (height, width)).astype(np.float32)
        return make_raster(width=width, height=height, options=list(options), data=[data]), data
    return make


SHAPES = [
    [(10.5, 3.2), (70.8, 20.6), (25.3, 90.9)],                              # triangle
    [(80, 10), (150, 10), (150, 100), (130, 100), (130, 30), (100, 30),     # U, open at the
     (100, 100), (80, 100)],                                                 # bottom
    [(5, 60.5), (60, 60.5), (60, 118.7), (5, 118.7)],                        # overlaps the triangle
    [(-20, 105), (30, 95), (200, 130), (-40, 140)],                          # beyond the edges
]


def test_zones_match_numpy_over_a_scanline_mask(random_raster):
    path, data = random_raster(options=["TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32"])
    results = tarnvale.open(path).zonal_stats(json.dumps(multi_polygon(*SHAPES)))
    ids = scanline_ids(SHAPES, 160, 120)
    assert [r.zone_id for r in results] == [1, 2, 3, 4]
    for r in results:
        values = data[ids == r.zone_id].astype(np.float64)
        assert values.size > 100
        assert r.count == values.size
        assert (r.min, r.max) == (values.min(), values.max())
        np.testing.assert_allclose([r.sum, r.mean], [values.sum(), values.mean()], rtol=1e-5)
        np.testing.assert_allclose(r.std_dev, values.std(), rtol=1e-4)


def test_pixel_aligned_boxes_agree_with_exactextract(random_raster):
    exactextract = pytest.importorskip("exactextract")
    from exactextract.feature import JSONFeatureSource

    path, _ = random_raster()
    boxes = [(3, 4, 40, 50), (60, 0, 159, 30), (20, 70, 120, 119), (0, 60, 10, 119)]
    results = tarnvale.open(path).zonal_stats(json.dumps(multi_polygon(*[box(*b) for b in boxes])))
    # The scanline rule keeps the column a crossing falls on, so a box whose right edge lies
    # on column c1 covers c1 too; exactextract counts cells inside the polygon, and is given
    # the box that covers the same cells.
    features = [{"type": "Feature", "properties": {"id": i + 1},
                 "geometry": polygon(box(c0, r0, c1 + 1, r1))}
                for i, (c0, r0, c1, r1) in enumerate(boxes)]
    expected = exactextract.exact_extract(path, JSONFeatureSource(features),
                                          ["count", "sum", "mean", "min", "max", "stdev"])
    for r, feature in zip(results, expected, strict=True):
        e = feature["properties"]
        assert r.count == e["count"]
        assert (r.min, r.max) == (e["min"], e["max"])
        np.testing.assert_allclose([r.sum, r.mean], [e["sum"], e["mean"]], rtol=1e-5)
        np.testing.assert_allclose(r.std_dev, e["stdev"], rtol=1e-4)


def empty_zone(zone_id):
    return {"zone_id": zone_id, "mean": 0.0, "min": FLOAT32_MAX, "max": -FLOAT32_MAX,
            "std_dev": 0.0, "count": 0, "sum": 0.0}


@pytest.mark.parametrize("geometry,counts", [
    (polygon(box(0, 0, 4, 3)), [15]),
    (multi_polygon(box(0, 0, 1, 1), box(10, 10, 14, 12), box(20, 0, 22, 1)), [2, 10, 3]),
    ({"type": "GeometryCollection", "geometries": [
        {"type": "Point", "coordinates": world(1, 1)},
        polygon(box(2, 2, 4, 4)),
        multi_polygon(box(0, 0, 30, 30))]}, [6]),
    # The second box covers columns 3 .. 6 of rows 1 .. 2, taking them from the first.
    (multi_polygon(box(0, 0, 4, 4), box(3, 1, 6, 3)), [20 - 4, 8]),
], ids=["polygon", "multipolygon", "collection", "overlap"])
def test_zones_by_geometry_type(make_raster, geometry, counts):
    path = make_raster()
    results = tarnvale.open(path).zonal_stats(json.dumps(geometry))
    assert [r.zone_id for r in results] == list(range(1, len(counts) + 1))
    assert [r.count for r in results] == counts


def test_a_zone_without_pixels_reports_its_empty_values(make_raster):
    path = make_raster()
    inside, outside, hidden = box(0, 0, 3, 2), box(100, 100, 110, 110), box(1, 0, 2, 1)
    results = tarnvale.open(path).zonal_stats(json.dumps(multi_polygon(outside, hidden, inside)))
    assert [r.to_dict() for r in results[:2]] == [empty_zone(1), empty_zone(2)]
    assert results[2].count == 8


@pytest.mark.parametrize("geojson", [
    "not json", '{"type": "Point", "coordinates": [500000, 4000000]}',
    '{"type": "MultiPolygon", "coordinates": []}',
    json.dumps({"type": "GeometryCollection", "geometries": [multi_polygon(box(0, 0, 5, 5))]}),
])
def test_text_without_zones_gives_an_empty_list(make_raster, geojson):
    assert tarnvale.open(make_raster()).zonal_stats(geojson) == []


def test_constant_zone_has_zero_deviation_and_nodata_counts(make_raster):
    path = make_raster(data=[np.full((48, 64), 2.0, dtype=np.float32)])
    ds = gdal.Open(path, gdal.GA_Update)
    ds.GetRasterBand(1).SetNoDataValue(2.0)  # source nodata values are values like any other
    ds = None
    (r,) = tarnvale.open(path).zonal_stats(json.dumps(polygon(box(5, 5, 40, 30))))
    assert (r.count, r.mean, r.std_dev, r.min, r.max) == (36 * 25, 2.0, 0.0, 2.0, 2.0)


@pytest.mark.parametrize("band,source_band", [(0, 0), (-3, 0), (2, 1), (3, 2), (99, 2)])
def test_band_is_clamped_to_the_source(make_raster, band, source_band):
    path = make_raster(bands=3)
    (r,) = tarnvale.open(path).zonal_stats(json.dumps(polygon(box(0, 0, 4, 3))), band=band)
    assert r.min == pixel_values(64, 48, source_band)[0, 0]


def test_other_operations_leave_the_source_band_alone(make_raster):
    path = make_raster()
    geojson = json.dumps(multi_polygon(box(0, 0, 9, 9), box(30, 20, 50, 40)))
    plain = [r.to_dict() for r in tarnvale.open(path).zonal_stats(geojson)]
    chain = (tarnvale.open(path).algebra("B1 * 100").clip(geojson)
             .reproject("EPSG:4326").focal("max", 2))
    assert [r.to_dict() for r in chain.zonal_stats(geojson, stats=["median", "nonsense"])] == plain


def test_repeated_calls_agree(random_raster):
    path, _ = random_raster()
    geojson = json.dumps(multi_polygon(*SHAPES))
    first, second = (tarnvale.open(path).zonal_stats(geojson) for _ in range(2))
    for a, b in zip(first, second, strict=True):
        assert (a.count, a.min, a.max) == (b.count, b.min, b.max)
        np.testing.assert_allclose(a.sum, b.sum, rtol=1e-6)


@pytest.mark.parametrize("chain,message", [
    (lambda path: tarnvale.open(path).clip("not json"), "Invalid GeoJSON for clip operation."),
    (lambda path: tarnvale.open(path + ".missing"), "Cannot open: "),
])
def test_failures_before_reading(make_raster, chain, message):
    with pytest.raises(RuntimeError, match="^" + message.replace(".", r"\.")):
        chain(make_raster()).zonal_stats(json.dumps(polygon(box(0, 0, 4, 4))))


def test_failed_read_names_the_path(make_raster):
    path = make_raster(width=256, height=512, options=["TILED=YES", "COMPRESS=DEFLATE",
                                                       "BLOCKXSIZE=64", "BLOCKYSIZE=64"],
                       data=[np.random.default_rng(1).random((512, 256), dtype=np.float32)])
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        with pytest.raises(RuntimeError, match=r"^Read failed: " + path + r" rows \d+ to \d+"):
            tarnvale.open(path).zonal_stats(json.dumps(polygon(box(0, 0, 10, 10))))
    finally:
        gdal.PopErrorHandler()


def test_verbose_reports_progress(make_raster, capfd):
    tarnvale.open(make_raster()).zonal_stats(json.dumps(polygon(box(0, 0, 4, 4))), verbose=True)
    assert capfd.readouterr().out.startswith("0")


def test_zone_result_is_a_read_only_record(make_raster):
    (r,) = tarnvale.open(make_raster()).zonal_stats(json.dumps(polygon(box(0, 0, 4, 3))))
    d = r.to_dict()
    assert list(d) == ["zone_id", "mean", "min", "max", "std_dev", "count", "sum"]
    assert type(d["count"]) is int and type(d["zone_id"]) is int and type(d["sum"]) is float
    assert d == {name: getattr(r, name) for name in d}
    with pytest.raises(AttributeError):
        r.mean = 5.0
    assert r.mean == d["mean"]
    with pytest.raises(TypeError):
        tarnvale.ZoneResult()
