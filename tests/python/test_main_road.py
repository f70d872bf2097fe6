import glob
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal

import tarnvale
from conftest import pixel_values

# "/" runs as the device's approximate division of a / (b + 1e-6).
DIVISION_RTOL = 2e-6


def band(path, number):
    ds = gdal.Open(path)  # the band is only valid while its dataset lives
    return ds.GetRasterBand(number).ReadAsArray().astype(np.float32)


@pytest.mark.parametrize("expression,reference", [
    ("B1 + B2 * 3", lambda b1, b2: b1 + b2 * np.float32(3)),
    ("B2 - B1 - 5", lambda b1, b2: b2 - b1 - np.float32(5)),
    ("(B1 - B2) / (B1 + B2)", lambda b1, b2: (b1 - b2) / (b1 + b2 + np.float32(1e-6))),
    ("B1 * 2 > B2", lambda b1, b2: (b1 * 2 > b2).astype(np.float32)),
    ("B1 + 1 >= B2 - 999", lambda b1, b2: (b1 + 1 >= b2 - 999).astype(np.float32)),
    ("B2 / 0", lambda b1, b2: b2 / np.float32(1e-6)),
])
def test_algebra_matches_numpy(make_raster, expression, reference):
    path = make_raster(width=300, height=70, bands=2,
                       options=["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"])
    result = tarnvale.open(path).algebra(expression).to_memory()
    assert (result.width, result.height) == (300, 70)
    expected = reference(band(path, 1), band(path, 2))
    np.testing.assert_allclose(result.data(), expected, rtol=DIVISION_RTOL)


def test_pixel_interleaved_bands_keep_their_order(make_raster):
    path = make_raster(bands=3, options=["INTERLEAVE=PIXEL", "BLOCKYSIZE=8"])
    data = tarnvale.open(path).algebra("B3 * 10 - B1").to_memory().data()
    np.testing.assert_array_equal(data, band(path, 3) * 10 - band(path, 1))


@pytest.mark.parametrize("height,options", [
    (5, ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"]),  # shorter than one block
    (1000, ["BLOCKYSIZE=512"]),                            # a last strip shorter than the rest
    (37, ["BLOCKYSIZE=1"]),
])
def test_strip_sizes_cover_every_row(make_raster, height, options):
    path = make_raster(width=40, height=height, options=options)
    data = tarnvale.open(path).algebra("B1").to_memory().data()
    np.testing.assert_array_equal(data, pixel_values(40, height, 0))


def test_worker_count_does_not_change_the_result(make_raster):
    path = make_raster(width=128, height=333, bands=2, options=["BLOCKYSIZE=7"])
    script = ("import sys, tarnvale; "
              "r = tarnvale.open(sys.argv[1]).algebra('B1 * B2').to_memory(); "
              "sys.stdout.buffer.write(r.data().tobytes())")
    outputs = []
    for threads in ("1", "3", "11"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        outputs.append(subprocess.run([sys.executable, "-c", script, path], env=env,
                                      check=True, capture_output=True).stdout)
    assert outputs[0] == outputs[1] == outputs[2]
    expected = band(path, 1) * band(path, 2)
    np.testing.assert_array_equal(np.frombuffer(outputs[0], np.float32).reshape(333, 128), expected)


def test_empty_program_gives_zeros(make_raster):
    data = tarnvale.open(make_raster()).algebra("").to_memory().data()
    assert data.shape == (48, 64)
    assert not data.any()


def scanline_mask(ring, width, height):
    """Pixels inside a ring given in pixel coordinates: scanline at each row's top edge,
    half-open edge test, crossings truncated, paired in order."""
    mask = np.zeros((height, width), bool)
    rows = [r for _, r in ring]
    for y in range(max(0, int(min(rows))), min(height - 1, int(max(rows))) + 1):
        xs = []
        for (c0, r0), (c1, r1) in zip(ring, ring[1:]):
            if r0 <= y < r1 or r1 <= y < r0:
                xs.append(c0 + (y - r0) / (r1 - r0) * (c1 - c0))
        xs.sort()
        for a, b in zip(xs[0::2], xs[1::2]):
            mask[y, max(0, int(a)):min(width - 1, int(b)) + 1] = True
    return mask


def polygon(ring_px, gt=(500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0)):
    ring = [[gt[0] + c * gt[1], gt[3] + r * gt[5]] for c, r in ring_px]
    return {"type": "Polygon", "coordinates": [ring]}


TRIANGLE = [(3.5, 2.0), (60.7, 10.2), (20.1, 45.9), (3.5, 2.0)]
U_SHAPE = [(5, 5), (15, 5), (15, 30), (25, 30), (25, 5), (35, 5), (35, 40), (5, 40), (5, 5)]


@pytest.mark.parametrize("ring", [TRIANGLE, U_SHAPE])
def test_clip_follows_the_scanline_rule(make_raster, ring):
    path = make_raster()
    data = tarnvale.open(path).algebra("B1").clip(json.dumps(polygon(ring))).to_memory().data()
    mask = scanline_mask(ring, 64, 48)
    assert mask.any() and not mask.all()
    np.testing.assert_array_equal(data, np.where(mask, pixel_values(64, 48, 0), 0))


def test_clips_merge_and_multipolygons_union(make_raster):
    path = make_raster()
    left = [(0, 0), (10, 0), (10, 10), (0, 10), (0, 0)]
    right = [(40, 20), (50, 20), (50, 30), (40, 20)]
    multi = {"type": "MultiPolygon",
             "coordinates": [polygon(left)["coordinates"], polygon(right)["coordinates"]]}
    two_clips = (tarnvale.open(path).algebra("B1").clip(json.dumps(polygon(left)))
                 .clip(json.dumps(polygon(right))).to_memory().data())
    one_multi = tarnvale.open(path).algebra("B1").clip(json.dumps(multi)).to_memory().data()
    expected_mask = scanline_mask(left, 64, 48) | scanline_mask(right, 64, 48)
    np.testing.assert_array_equal(two_clips, np.where(expected_mask, pixel_values(64, 48, 0), 0))
    np.testing.assert_array_equal(one_multi, two_clips)


def test_clip_with_a_point_masks_everything(make_raster):
    point = {"type": "Point", "coordinates": [500100.0, 3999900.0]}
    data = tarnvale.open(make_raster()).algebra("B1").clip(json.dumps(point)).to_memory().data()
    assert not data.any()


def test_save_local_writes_the_fixed_layout(make_raster, tmp_path):
    src = make_raster(width=700, height=600, bands=2)
    out = str(tmp_path / "out.tif")
    assert tarnvale.open(src).algebra("B2 - B1").save_local(out) is None
    ds = gdal.Open(out)
    b = ds.GetRasterBand(1)
    assert (ds.RasterCount, b.DataType, b.GetBlockSize(), b.GetNoDataValue()) == \
        (1, gdal.GDT_Float32, [512, 512], None)
    assert ds.GetMetadata("IMAGE_STRUCTURE")["COMPRESSION"] == "DEFLATE"
    assert ds.GetMetadata("IMAGE_STRUCTURE")["PREDICTOR"] == "3"
    assert ds.GetGeoTransform() == gdal.Open(src).GetGeoTransform()
    assert ds.GetProjection() == gdal.Open(src).GetProjection()
    np.testing.assert_array_equal(b.ReadAsArray(), band(src, 2) - band(src, 1))
    with open(out, "rb") as f:
        assert f.read(4) == b"II+\x00"  # BigTIFF


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_save_local_to_a_full_disk_fails(make_raster):
    # Every write to /dev/full fails with "no space left"; the output must not pass as written.
    chain = tarnvale.open(make_raster(width=600, height=600)).algebra("B1")
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        with pytest.raises(RuntimeError, match=r"^(Write failed|Cannot finish output): /dev/full"):
            chain.save_local("/dev/full")
    finally:
        gdal.PopErrorHandler()


def test_save_s3_to_a_local_path_and_to_a_failing_one(make_raster, tmp_path, monkeypatch):
    temp = tmp_path / "gdal-temp"
    temp.mkdir()
    monkeypatch.setenv("CPL_TMPDIR", str(temp))
    chain = tarnvale.open(make_raster()).algebra("B1 * 2")
    out = str(tmp_path / "copy.tif")
    chain.save_s3(out)
    np.testing.assert_array_equal(band(out, 1), pixel_values(64, 48, 0) * 2)
    with pytest.raises(RuntimeError) as e:
        chain.save_s3(str(tmp_path / "no-such-dir" / "copy.tif"))
    assert str(e.value) == ("S3 upload failed. Ensure the path starts with /vsis3/ and AWS "
                            "credentials are valid.")
    assert os.listdir(temp) == []


def test_memory_check_names_the_sizes(make_raster):
    # 10^6 x 10^6 float32 pixels: 4 * 10^12 bytes, beyond any machine's memory.
    chain = tarnvale.open(make_raster()).algebra("B1").reproject(
        "EPSG:32633", 1.0, 1.0, te_xmin=0.0, te_ymin=0.0, te_xmax=1e6, te_ymax=1e6)
    with pytest.raises(RuntimeError, match=r"^MemoryError: raster requires 3814697 MB but only \d+ "
                       r"MB is safely available\. Use iter_begin\(\) to stream chunks instead\.$"):
        chain.to_memory()
    with pytest.raises(RuntimeError, match="^MemoryError: raster requires 3814697 MB"):
        chain.save_s3("/vsimem/never.tif")


def test_raster_result_copies_its_pixels(make_raster):
    path = make_raster()
    result = tarnvale.open(path).algebra("B1").to_memory()
    assert result.proj == gdal.Open(path).GetProjection()
    first = result.data()
    first[:] = -1
    second = result.data()
    assert second.dtype == np.float32 and second.flags.c_contiguous and second.flags.writeable
    np.testing.assert_array_equal(second, pixel_values(64, 48, 0))
    with pytest.raises(AttributeError):
        result.width = 3


def truncated_raster(make_raster):
    """A compressed raster cut in half: reading its lower tiles fails."""
    path = make_raster(width=256, height=512, options=["TILED=YES", "COMPRESS=DEFLATE",
                                                       "BLOCKXSIZE=64", "BLOCKYSIZE=64"],
                       data=[np.random.default_rng(1).random((512, 256), dtype=np.float32)])
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)
    return path


def test_truncated_source_fails_naming_path_and_rows(make_raster):
    path = truncated_raster(make_raster)
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        with pytest.raises(RuntimeError, match=r"^Read failed: .*\.tif rows \d+ to \d+"):
            tarnvale.open(path).algebra("B1").to_memory()
    finally:
        gdal.PopErrorHandler()


@pytest.mark.parametrize("call,error,message", [
    (lambda c: c.algebra("B1 + .").to_memory(), ValueError, "stof"),
    (lambda c: c.algebra("B99999999999").to_memory(), IndexError, "stoi"),
    (lambda c: c.to_memory(), RuntimeError,
     "Chain must contain at least one algebra(), focal(), terrain(), texture(), or "
     "zonal_stats() operation."),
    (lambda c: c.algebra("B1").clip("not json").to_memory(), RuntimeError,
     "Invalid GeoJSON for clip operation."),
])
def test_exception_mapping(make_raster, call, error, message):
    with pytest.raises(error) as e:
        call(tarnvale.open(make_raster()))
    assert str(e.value) == message


def test_reprojection_with_a_neighbourhood_operation_is_refused(make_raster):
    chain = tarnvale.open(make_raster()).reproject("EPSG:4326").focal()
    with pytest.raises(RuntimeError, match="cannot be combined"):
        chain.to_memory()


def test_progress_only_when_verbose(make_raster, capfd):
    chain = tarnvale.open(make_raster()).algebra("B1")
    chain.to_memory()
    chain.to_memory(verbose=None)
    assert capfd.readouterr().out == ""
    chain.to_memory(verbose=True)
    out = capfd.readouterr().out
    if out.startswith("[Backend] "):  # the process's first verbose execution
        out = out.split("\n", 1)[1]
    assert out.startswith("0") and out.rstrip().endswith("100 - done.")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory and quarantine count in the peak")
def test_save_local_of_a_raster_larger_than_the_working_set_keeps_memory_bounded(tmp_path):
    # 256 MiB of float32 pixels against two workers' strips of a few MiB each: the peak stays
    # below the raster's size only if the strips do not grow with the raster and the output's
    # finished blocks do not pile up in GDAL's cache.
    width, height = 4096, 16384
    src, out = str(tmp_path / "large.tif"), str(tmp_path / "large_out.tif")
    ds = gdal.GetDriverByName("GTiff").Create(src, width, height, 1, gdal.GDT_Float32,
                                              ["BLOCKYSIZE=16"])
    rows = np.arange(1024 * width, dtype=np.float32).reshape(1024, width) % 997
    for y0 in range(0, height, 1024):
        ds.GetRasterBand(1).WriteArray(rows + y0, 0, y0)
    ds = None
    # The child's own peak: getrusage would also count the forking test process's, since
    # Linux keeps that maximum across exec.
    script = ("import sys, tarnvale; "
              "tarnvale.open(sys.argv[1]).algebra('B1').save_local(sys.argv[2]); "
              "print([int(l.split()[1]) * 1024 for l in open('/proc/self/status') "
              "if l.startswith('VmHWM:')][0])")
    env = dict(os.environ, OMP_NUM_THREADS="2")
    peak = int(subprocess.run([sys.executable, "-c", script, src, out], env=env, check=True,
                              capture_output=True, text=True).stdout)
    assert peak < width * height * 4
    source, written = gdal.Open(src), gdal.Open(out)
    for y0 in range(0, height, 4096):
        np.testing.assert_array_equal(written.ReadAsArray(0, y0, width, 4096),
                                      source.ReadAsArray(0, y0, width, 4096))


@pytest.mark.parametrize("target", ["{name}", "./{name}", "{dir}/../{dir_name}/{name}", "link"])
def test_save_local_onto_its_own_source_is_refused(make_raster, tmp_path, monkeypatch, target):
    path = make_raster(name="own.tif")
    monkeypatch.chdir(tmp_path)
    os.link(path, tmp_path / "link")
    before = (tmp_path / "own.tif").read_bytes()
    out = target.format(name="own.tif", dir=tmp_path, dir_name=tmp_path.name)
    with pytest.raises(RuntimeError, match="^Cannot write onto the chain's own source: "):
        tarnvale.open("own.tif").algebra("B1 * 2").save_local(out)
    assert (tmp_path / "own.tif").read_bytes() == before


@pytest.mark.parametrize("call", [
    lambda src, d: tarnvale.open(src + "\0.tif"),
    lambda src, d: tarnvale.open(src).algebra("B1").save_local(d + "/out.tif\0x"),
    lambda src, d: tarnvale.open(src).algebra("B1").save_s3("\0" + d + "/out.tif"),
    lambda src, d: tarnvale.open_stack([src, src + "\0"]),
])
def test_paths_with_a_nul_character_are_refused(make_raster, tmp_path, call):
    with pytest.raises(ValueError, match="^Path contains a NUL character: .*\\\\0"):
        call(make_raster(), str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["src.tif"]


def test_invalid_expression_message_quotes_only_its_start(make_raster):
    chain = tarnvale.open(make_raster())
    expression = "é" + "+ B1 " * 200_000  # an operator lacks an operand from the first "+"
    with pytest.raises(RuntimeError) as e:
        chain.algebra(expression).to_memory()
    assert str(e.value) == ("Invalid algebra expression: \"" + expression[:200] +
                            "...\" (an operator lacks an operand)")
    short = "B1 +"
    with pytest.raises(RuntimeError, match='^Invalid algebra expression: "B1 \\+" '):
        chain.algebra(short).to_memory()


def test_save_s3_scratch_file_goes_to_the_temporary_folder(make_raster, tmp_path):
    # Not even root can create files in /proc: a working directory that takes no files.
    src, dest = make_raster(), str(tmp_path / "copy.tif")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    script = "import sys, tarnvale; tarnvale.open(sys.argv[1]).algebra('B1').save_s3(sys.argv[2])"
    for env in ({"TMPDIR": str(scratch)}, {"CPL_TMPDIR": str(scratch), "TMPDIR": "/nonexistent"}):
        env = {k: v for k, v in os.environ.items() if k not in ("TMPDIR", "CPL_TMPDIR")} | env
        subprocess.run([sys.executable, "-c", script, src, dest], cwd="/proc", env=env, check=True)
        np.testing.assert_array_equal(band(dest, 1), pixel_values(64, 48, 0))
        assert os.listdir(scratch) == []
        os.remove(dest)
    failing = subprocess.run([sys.executable, "-c", script, src, dest], cwd="/proc",
                             env=dict(os.environ, CPL_TMPDIR="/nonexistent"),
                             capture_output=True, text=True)
    assert "RuntimeError: Cannot create output: /nonexistent/tarnvale" in failing.stderr


def test_failure_with_verbose_ends_the_line_and_prints_no_gdal_errors(make_raster):
    path = truncated_raster(make_raster)
    script = ("import sys, tarnvale\n"
              "try:\n"
              "    tarnvale.open(sys.argv[1]).algebra('B1').to_memory(verbose=True)\n"
              "except RuntimeError as e:\n"
              "    print('raised:', e)\n")
    run = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True)
    assert run.stderr == ""
    out = "".join(line for line in run.stdout.splitlines(True) if not line.startswith("[Backend]"))
    progress, raised = out.split("\n", 1)
    assert progress.startswith("0") and "done" not in progress
    assert raised.startswith("raised: Read failed: ")


EVERYWHERE = ('{"type": "Polygon", "coordinates": [[[-1e9, -1e9], [1e9, -1e9], [1e9, 1e9], '
              '[-1e9, 1e9], [-1e9, -1e9]]]}')


@pytest.mark.parametrize("call", [
    f"tarnvale.open(path).zonal_stats('{EVERYWHERE}')",
    "tarnvale.open_stack([path, path]).temporal('mean')",
], ids=["zonal_stats", "temporal"])
def test_engines_on_the_calling_thread_print_no_gdal_errors(make_raster, call):
    script = ("import sys, tarnvale\n"
              "path = sys.argv[1]\n"
              "try:\n"
              f"    {call}\n"
              "except RuntimeError as e:\n"
              "    print('raised:', e)\n")
    run = subprocess.run([sys.executable, "-c", script, truncated_raster(make_raster)],
                         capture_output=True, text=True)
    assert run.stderr == ""
    assert run.stdout.startswith("raised: Read failed: ")


def test_first_verbose_execution_names_the_backend(make_raster):
    script = ("import sys, tarnvale; c = tarnvale.open(sys.argv[1]).algebra('B1'); "
              "c.to_memory(); c.to_memory(verbose=True); c.to_memory(verbose=True)")
    env = dict(os.environ, CUDA_VISIBLE_DEVICES="")
    out = subprocess.run([sys.executable, "-c", script, make_raster()], env=env, check=True,
                         capture_output=True, text=True).stdout
    lines = [line for line in out.splitlines() if line.startswith("[Backend]")]
    # A build without CUDA has no reason to give.
    assert lines in (["[Backend] Using the host backend: CUDA_VISIBLE_DEVICES is empty."],
                     ["[Backend] Using the host backend."])
    assert out.startswith(lines[0])


def test_strips_of_any_pixel_count_keep_bands_aligned(make_raster):
    # 1831 x 13 pixels per strip is not a multiple of four: band blocks placed back to back
    # would leave band 2 off the 16-byte boundary the device's vector loads need.
    path = make_raster(width=1831, height=39, bands=2, options=["BLOCKYSIZE=13"])
    data = tarnvale.open(path).algebra("(B2 - B1) / (B2 + B1)").to_memory().data()
    b1, b2 = band(path, 1), band(path, 2)
    np.testing.assert_allclose(data, (b2 - b1) / (b2 + b1 + np.float32(1e-6)), rtol=DIVISION_RTOL)
