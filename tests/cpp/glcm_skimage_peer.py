"""Peer of the texture kernel test: scikit-image's co-occurrence features of every interior
window of a raster of grey levels stored at the middles of their bins.

Usage: glcm_skimage_peer.py RASTER WINDOW LEVELS VMIN VMAX
Prints one line per direction and interior pixel: direction index, x, y, then ASM, contrast,
dissimilarity, homogeneity and correlation.
"""
import sys

import numpy as np
from osgeo import gdal
from skimage.feature import graycomatrix, graycoprops

# (dx, dy) in the kernel's order, and scikit-image's angle for the same offset: it steps
# sin(angle) rows down and cos(angle) columns right.
DIRECTIONS = [((1, 0), 0.0), ((1, 1), np.pi / 4), ((0, 1), np.pi / 2), ((-1, 1), 3 * np.pi / 4)]
PROPS = ["ASM", "contrast", "dissimilarity", "homogeneity", "correlation"]


def main(path, window, levels, vmin, vmax):
    dataset = gdal.Open(path)  # held: its bands die with it
    values = dataset.GetRasterBand(1).ReadAsArray().astype(np.float64)
    grey = np.floor((values - vmin) / ((vmax - vmin) / levels)).astype(np.uint8)
    height, width = grey.shape
    half = window // 2
    for d, ((dx, dy), angle) in enumerate(DIRECTIONS):
        # The window's cells are the reference cells; their neighbours reach one column or
        # row beyond it, and scikit-image counts exactly the pairs inside such a patch.
        for y in range(half, height - half - 1):
            for x in range(half + 1, width - half - 1):
                left = x - half + min(dx, 0)
                patch = grey[y - half:y - half + window + dy, left:left + window + abs(dx)]
                matrix = graycomatrix(patch, [1], [angle], levels=levels, symmetric=True,
                                      normed=True)
                props = [graycoprops(matrix, p)[0, 0] for p in PROPS]
                print(d, x, y, *(repr(float(v)) for v in props))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
