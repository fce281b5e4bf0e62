#!/usr/bin/python3
"""Cost of handing a key frame's point cloud (and a mesh) to Python as NumPy arrays.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/point_cloud_array_cost.py [POINTS] [RUNS]

Builds a point cloud of POINTS points (default 20000) with normals and RGB colours, and one with
grey colours, through the test helper module `_murvex_testing` (built with the Python tests), and
prints the median time of RUNS calls (default 200) of each array getter. Each array is one copy
of the rows made in native code; for comparison the script also times reading the positions one
element at a time (one Python object per point), which is what the arrays spare the caller.
"""
import statistics
import sys
import time

import murvex  # noqa: F401 (registers the classes the helper returns)
import _murvex_testing as testing


def median_microseconds(call, runs):
    durations = []
    for _ in range(runs):
        started = time.perf_counter()
        call()
        durations.append(time.perf_counter() - started)
    return statistics.median(durations) * 1e6


def main():
    points = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rgb = testing.pointCloud(points, True, "rgb")
    gray = testing.pointCloud(points, False, "gray")
    mesh = testing.mesh(points, True)
    cases = [
        ("PointCloud.getPositionData", rgb.getPositionData),
        ("PointCloud.getNormalData", rgb.getNormalData),
        ("PointCloud.getRGB24Data (rgb)", rgb.getRGB24Data),
        ("PointCloud.getRGB24Data (grey)", gray.getRGB24Data),
        ("Mesh.getPositionData", mesh.getPositionData),
        ("Mesh.getFaceVertices", mesh.getFaceVertices),
    ]
    print(f"{points} points, median of {runs} calls (an upper bound on a shared machine)")
    for name, call in cases:
        array = call()
        print(f"  {name:34s} {median_microseconds(call, runs):10.1f} us  {array.shape} {array.dtype}")
    total = sum(median_microseconds(call, runs) for _, call in cases[:3])
    print(f"  {'all three point-cloud arrays':34s} {total:10.1f} us")
    element_runs = max(1, runs // 50)
    per_element = median_microseconds(lambda: [rgb.getPosition(i) for i in range(points)], element_runs)
    print(f"  {'positions one by one (getPosition)':34s} {per_element:10.1f} us  (median of {element_runs})")


if __name__ == "__main__":
    main()
