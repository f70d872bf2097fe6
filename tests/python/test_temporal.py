import os
import re

import numpy as np
import pytest
from osgeo import gdal

import tarnvale

W, H, N = 37, 29, 5


@pytest.fixture
def stack(make_raster):
    """Five scenes of random values, written with GDAL; returns (paths, values)."""
    rng = np.random.default_rng(7)
    values = rng.uniform(-50, 100, (N, H, W)).astype(np.float32)
    values[1, 0, 0] = 0.0  # ratio against a zero
    values[:, 3, 4] = 2.5  # identical over time: std 0
    paths = [make_raster(f"scene{i}.tif", width=W, height=H, data=[values[i]],
                         options=["BLOCKYSIZE=4"]) for i in range(N)]
    return paths, values


def reference_trend(v, t):
    t = np.asarray(t, np.float64)
    n = len(t)
    num = n * np.tensordot(t, v, 1) - t.sum() * v.sum(0)
    return num / (n * (t * t).sum() - t.sum() ** 2)


@pytest.mark.parametrize("op,kwargs,reference", [
    ("diff", {}, lambda v: v[-1] - v[0]),
    ("diff", {"t0": 1, "t1": 3}, lambda v: v[3] - v[1]),
    ("ratio", {"t0": 1, "t1": -4}, lambda v: v[N - 1] / (v[1] + np.float32(1e-6))),
    ("anomaly_mean", {"t0": 2}, lambda v: v[2] - v.mean(0)),
    ("anomaly_baseline", {"t0": 4, "t1": 0, "baseline": "ignored"}, lambda v: v[4] - v[0]),
    ("mean", {}, lambda v: v.mean(0)),
    ("std", {}, lambda v: v.std(0)),
    ("min", {}, lambda v: v.min(0)),
    ("max", {}, lambda v: v.max(0)),
    ("trend", {}, lambda v: reference_trend(v, range(N))),
    ("trend", {"time_values": [0.0, 1.5, 2.0, 7.0, 9.25]},
     lambda v: reference_trend(v, [0.0, 1.5, 2.0, 7.0, 9.25])),
])
def test_operations_match_numpy(stack, op, kwargs, reference):
    paths, values = stack
    result = tarnvale.open_stack(paths).temporal(op, **kwargs).to_memory().data()
    expected = reference(values.astype(np.float64))
    np.testing.assert_allclose(result, expected, rtol=2e-5, atol=2e-3)
    if op == "std":
        assert result[3, 4] == 0.0


def test_trend_denominator_and_degenerate_axes(make_raster):
    # Times 0..4 give the denominator 5 x 30 - 100 = 50: a slope of 2 per step shows as 2.
    ramp = np.arange(5, dtype=np.float32)
    paths = [make_raster(f"t{i}.tif", width=3, height=2, data=[np.full((2, 3), 2 * i + 1, np.float32)])
             for i in ramp.astype(int)]
    np.testing.assert_array_equal(tarnvale.open_stack(paths).temporal("trend").to_memory().data(),
                                  np.full((2, 3), 2.0, np.float32))
    # Equal times, and a single scene: no slope to fit, 0 everywhere.
    flat = tarnvale.open_stack(paths[:3]).temporal("trend", time_values=[3, 3, 3])
    assert not flat.to_memory().data().any()
    single = tarnvale.open_stack(paths[:1])
    assert not single.temporal("trend").to_memory().data().any()
    assert not single.temporal("diff").to_memory().data().any()
    np.testing.assert_array_equal(single.temporal("mean").to_memory().data(),
                                  np.full((2, 3), 1.0, np.float32))


@pytest.mark.parametrize("call,message", [
    (lambda s: s.temporal("Mean"), "StackChain::temporal: unknown op 'Mean'"),
    (lambda s: s.temporal(""), "StackChain::temporal: unknown op ''"),
    (lambda s: s.temporal("diff", t0=5), "StackChain::temporal: t0 5 is not a scene index of a "
                                         "stack of 5 scenes"),
    (lambda s: s.temporal("ratio", t1=7), "StackChain::temporal: t1 7 is not a scene index of a "
                                          "stack of 5 scenes"),
    (lambda s: s.temporal("anomaly_mean", t0=-1), "StackChain::temporal: t0 -1 is not a scene "
                                                  "index of a stack of 5 scenes"),
    (lambda s: s.temporal("trend", time_values=[1, 2]), "StackChain::temporal: 2 time values for "
                                                        "a stack of 5 scenes"),
])
def test_refused_arguments(stack, call, message):
    with pytest.raises(RuntimeError) as e:
        call(tarnvale.open_stack(stack[0]))
    assert str(e.value) == message


def test_open_stack_messages(make_raster, tmp_path):
    same = make_raster("a.tif", width=10, height=8)
    wider = make_raster("b.tif", width=12, height=8)
    taller = make_raster("c.tif", width=10, height=9)
    absent = str(tmp_path / "absent.tif")
    cases = [
        ([], "open_stack: empty file list"),
        ([same, same, wider, taller],
         "open_stack: scene 2 size (12x8) differs from scene 0 (10x8). Reproject first."),
        # Every file is described before sizes are compared.
        ([same, absent, wider], "Cannot open: " + absent),
    ]
    for files, message in cases:
        with pytest.raises(RuntimeError) as e:
            tarnvale.open_stack(files)
        assert str(e.value) == message
    assert isinstance(tarnvale.open_stack([same, same]), tarnvale.StackChain)
    with pytest.raises(TypeError):
        tarnvale.StackChain()


def test_returned_chains_keep_their_results(stack):
    paths, values = stack
    # Operations on the stack do not change what is reduced.
    s = tarnvale.open_stack(paths).algebra("B1 * 100").reproject("EPSG:4326")
    before = set(gdal.ReadDir("/vsimem/") or [])
    first = s.temporal("max")
    second = tarnvale.open_stack(paths).temporal("min")
    made = set(gdal.ReadDir("/vsimem/") or []) - before
    assert len(made) == 2
    assert all(re.fullmatch(r"tarnvale_temporal_\d+\.tif", name) for name in made)
    for chain in (first, second):
        info = chain.get_info()
        assert (info["width"], info["height"]) == (W, H)
        assert info["geotransform"] == list(gdal.Open(paths[0]).GetGeoTransform())
        assert info["crs"] == gdal.Open(paths[0]).GetProjection()
    np.testing.assert_array_equal(first.to_memory().data(), values.max(0))
    np.testing.assert_array_equal(second.to_memory().data(), values.min(0))
    np.testing.assert_array_equal((first.algebra("B1 - 1")).to_memory().data(), values.max(0) - 1)


def test_scene_files_changed_after_open_stack(make_raster):
    def removed(paths):
        os.remove(paths[2])
        return "Cannot open scene: " + paths[2]

    def resized(paths):
        make_raster("s0.tif", width=8, height=9)
        return ("run_engine_temporal: scene 0 " + paths[0] + " is 8x9 now, not 8x6 as when the "
                "stack was opened")

    def truncated(paths):
        with open(paths[1], "r+b") as f:
            f.truncate(os.path.getsize(paths[1]) // 2)
        return "Read failed: " + paths[1] + " rows 0 to 5: "

    for change in (removed, resized, truncated):
        paths = [make_raster(f"s{i}.tif", width=8, height=6, options=["COMPRESS=DEFLATE"])
                 for i in range(3)]
        stack = tarnvale.open_stack(paths)
        message = change(paths)
        before = set(gdal.ReadDir("/vsimem/") or [])
        gdal.PushErrorHandler("CPLQuietErrorHandler")
        try:
            with pytest.raises(RuntimeError) as e:
                stack.temporal("mean")
        finally:
            gdal.PopErrorHandler()
        assert str(e.value).startswith(message)
        assert set(gdal.ReadDir("/vsimem/") or []) == before  # no result file left behind
