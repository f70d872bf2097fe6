"""Texture end to end against scikit-image's grey-level co-occurrence matrices."""
import numpy as np
import pytest
from skimage.feature import graycomatrix, graycoprops

import tarnvale

WINDOW, LEVELS, VMIN, VMAX = 5, 16, 0.0, 32.0
# (dx, dy) and scikit-image's angle for the same offset: it steps sin(angle) rows down and
# cos(angle) columns right.
DIRECTIONS = [((1, 0), 0.0), ((1, 1), np.pi / 4), ((0, 1), np.pi / 2), ((-1, 1), 3 * np.pi / 4)]


def grey_levels(height, width, seed):
    """Grey levels, and values in the middle of each level's bin so that the quantisation
    cannot round them into a neighbouring level."""
    levels = np.random.default_rng(seed).integers(0, LEVELS, size=(height, width))
    levels[0, 0], levels[-1, -1] = 0, LEVELS - 1
    step = (VMAX - VMIN) / LEVELS
    return levels, (VMIN + (levels + 0.5) * step).astype(np.float32)


def peer_window(levels, x, y, dx, dy):
    """The cells whose pairs make the window's matrix: the window's own cells are the
    reference cells, and their neighbours reach one column or row beyond it. Only pairs
    whose both cells lie in the patch are counted by scikit-image, which is exactly these."""
    half = WINDOW // 2
    left = x - half + min(dx, 0)
    top = y - half
    return levels[top:top + WINDOW + dy, left:left + WINDOW + abs(dx)]


def peer_feature(levels, x, y, prop, directions):
    values = []
    for (dx, dy), angle in directions:
        patch = peer_window(levels, x, y, dx, dy).astype(np.uint8)
        matrix = graycomatrix(patch, [1], [angle], levels=LEVELS, symmetric=True, normed=True)
        values.append(graycoprops(matrix, prop)[0, 0])
    return np.mean(values)


@pytest.mark.parametrize("mode,directions", [("separate", DIRECTIONS[:1]),
                                             ("average", DIRECTIONS)])
def test_asm_matches_scikit_image_inside(make_raster, mode, directions):
    levels, values = grey_levels(37, 23, seed=3)
    # Strips are whole blocks of 16 rows: some interior windows cross a strip edge.
    path = make_raster(width=23, height=37, options=["TILED=YES", "BLOCKXSIZE=16",
                                                     "BLOCKYSIZE=16"], data=[values])
    result = tarnvale.open(path).texture(window=WINDOW, levels=LEVELS, direction_mode=mode,
                                         val_min=VMIN, val_max=VMAX).to_memory().data()
    half = WINDOW // 2
    # Interior: every window and its neighbours inside the raster, where no cell is clamped.
    for y in range(half, 37 - half - 1):
        for x in range(half + 1, 23 - half - 1):
            assert result[y, x] == pytest.approx(
                peer_feature(levels, x, y, "ASM", directions), rel=1e-5), (x, y)
