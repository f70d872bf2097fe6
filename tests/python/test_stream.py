import gc
import subprocess
import sys
import time

import numpy as np
import pytest
from osgeo import gdal

import tarnvale
from conftest import pixel_values


def drain(queue):
    chunks = []
    while (chunk := queue.next()) is not None:
        chunks.append(chunk)
    return chunks


def assemble(chunks, width, height):
    """Rebuilds the raster from its chunks, checking that every row arrives exactly once."""
    out = np.full((height, width), np.nan, np.float32)
    seen = np.zeros(height, int)
    for c in sorted(chunks, key=lambda c: c["y_offset"]):
        y = c["y_offset"]
        out[y:y + c["height"]] = c["data"]
        seen[y:y + c["height"]] += 1
    assert (seen == 1).all()
    return out


def process_status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def make_vrt(path, width, height):
    """A raster without sources: GDAL reads it as zeros, so it can be large without a file."""
    ds = gdal.GetDriverByName("VRT").Create(str(path), width, height, 1, gdal.GDT_Float32)
    ds.SetGeoTransform((0.0, 1.0, 0.0, 0.0, 0.0, -1.0))
    ds = None
    return str(path)


@pytest.mark.parametrize("buf_chunks", [1, 4, 0, -3])
def test_every_strip_arrives_once_and_rebuilds_to_memory(make_raster, buf_chunks):
    path = make_raster(width=130, height=333, bands=2, options=["BLOCKYSIZE=7"])
    chain = tarnvale.open(path).algebra("B2 * 2 - B1")
    chunks = drain(chain.iter_begin(buf_chunks))
    assert len(chunks) > 1
    for c in chunks:
        assert list(c) == ["y_offset", "width", "height", "data"]
        assert c["width"] == 130 and c["data"].shape == (c["height"], 130)
        assert c["data"].dtype == np.float32 and c["data"].flags.c_contiguous
        assert c["data"].flags.writeable
    np.testing.assert_array_equal(assemble(chunks, 130, 333), chain.to_memory().data())


def test_chunks_own_their_pixels(make_raster):
    path = make_raster(width=40, height=64, options=["BLOCKYSIZE=8"])
    queue = tarnvale.open(path).algebra("B1").iter_begin(2)  # the chain goes at once
    gc.collect()
    chunks = drain(queue)
    del queue
    gc.collect()
    assert len(chunks) > 1
    assert chunks[0]["data"].base is not None  # handed over, not copied
    chunks[0]["data"][:] = -1.0
    for c in chunks[1:]:
        y = c["y_offset"]
        np.testing.assert_array_equal(c["data"], pixel_values(40, 64, 0)[y:y + c["height"]])
    assert (chunks[0]["data"] == -1.0).all()


@pytest.mark.parametrize("make_chain", [
    lambda path: tarnvale.open(path),                        # nothing to compute
    lambda path: tarnvale.open(path + ".absent").algebra("B1"),
    lambda path: tarnvale.open(path).algebra("B7"),          # no such band
])
def test_a_chain_that_cannot_run_gives_an_empty_stream(make_raster, make_chain):
    queue = make_chain(make_raster()).iter_begin()
    assert queue.next() is None
    assert queue.next() is None


def test_binding_surface(make_raster):
    chain = tarnvale.open(make_raster())
    with pytest.raises(TypeError):
        tarnvale.ChunkQueue()
    with pytest.raises(TypeError):
        chain.iter_begin(2**31)
    with pytest.raises(TypeError):
        chain.iter_begin(2.0)
    assert tarnvale.ChunkQueue.next.__doc__.endswith(
        "Return the next chunk dict {y_offset, width, height, data} or None at EOF.\n")


def test_stream_and_to_memory_run_side_by_side(make_raster):
    streamed = make_raster("streamed.tif", width=96, height=400, options=["BLOCKYSIZE=10"])
    other = make_raster("other.tif", width=96, height=400, bands=2, options=["BLOCKYSIZE=10"])
    queue = tarnvale.open(streamed).algebra("B1 + 1").iter_begin(1)
    first = queue.next()  # the producer now holds its pool and waits on the full queue
    result = tarnvale.open(other).algebra("B1 * B2").to_memory().data()
    chunks = [first] + drain(queue)
    np.testing.assert_array_equal(assemble(chunks, 96, 400), pixel_values(96, 400, 0) + 1)
    np.testing.assert_array_equal(result, pixel_values(96, 400, 0) * pixel_values(96, 400, 1))


def test_an_abandoned_stream_releases_its_producer_and_memory(tmp_path):
    # Chunks above malloc's largest mmap threshold, so freed chunks leave the process.
    chain = tarnvale.open(make_vrt(tmp_path / "zeros.vrt", 10000, 8192)).algebra("B1 + 1")
    drain(chain.iter_begin())  # builds the engine's pool, which outlives every execution
    threads_before = process_status("Threads")
    rss_before = process_status("VmRSS")

    queue = chain.iter_begin(4)
    chunk = queue.next()
    assert (chunk["data"] == 1.0).all()
    chunk_kb = chunk["data"].nbytes // 1024
    del chunk, queue
    deadline = time.monotonic() + 10.0
    while process_status("Threads") > threads_before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert process_status("Threads") <= threads_before
    assert process_status("VmRSS") < rss_before + chunk_kb


def test_interpreter_exits_cleanly_while_a_stream_produces(tmp_path):
    # The producer is still computing its first strips when the interpreter exits.
    path = make_vrt(tmp_path / "zeros.vrt", 10000, 16384)
    script = "import sys, tarnvale; q = tarnvale.open(sys.argv[1]).algebra('B1 + 1').iter_begin(1)"
    for _ in range(4):
        done = subprocess.run([sys.executable, "-c", script, path], capture_output=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr.decode()
