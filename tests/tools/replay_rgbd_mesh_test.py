"""Replays a rendered mono RGB-D recording with SLAM and dense reconstruction and scores the mesh.

usage: replay_rgbd_mesh_test.py PROGRAM RECORDING OUT_DIR [--min-share S]

The key frames' clouds come from the recorded depth pictures. The replay reads the recording with a
calibration whose camera 1 has a baseline (see bench/mesh_accuracy.py: the engine tracks an RGB-D
camera as a stereo pair). Fails when the run fails, gives no TRACKING outputs, writes no OBJ or an
empty one, or when fewer than S (default 0.9) of the vertices lie within 5 cm of the room's true
surfaces after the alignment of the final key-frame trajectory (the map the mesh was made from).
Prints the share and the RMS, also under the outputs' alignment.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                'bench'))
import mesh_accuracy  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('program')
    ap.add_argument('recording')
    ap.add_argument('out_dir')
    ap.add_argument('--min-share', type=float, default=0.9)
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    build = os.path.dirname(os.path.dirname(args.program))
    mesh, outputs, key_frames = mesh_accuracy.replay(build, args.recording, args.out_dir, True, [])
    if not os.path.exists(mesh):
        sys.exit('no mesh was written')
    vertices = mesh_accuracy.obj_vertices(mesh)
    if not len(vertices):
        sys.exit('the mesh has no vertices')
    with open(os.path.join(args.recording, 'sim.json')) as f:
        scene = json.load(f)['scene']
    shares = {}
    for name, poses in (('key frames', key_frames), ('outputs', outputs)):
        s, R, t, ate, matched = mesh_accuracy.trajectory_alignment(args.recording, poses, 'se3')
        d = mesh_accuracy.surface_distance(s * vertices @ R.T + t, scene)
        shares[name] = np.mean(d <= mesh_accuracy.NEAR)
        print('RGB-D mesh placed by the %s: %d vertices, %.1f %% within 5 cm of the true surfaces, RMS %.3f m '
              '(ATE %.3f m over %d poses)' % (name, len(d), 100 * shares[name], np.sqrt(np.mean(d * d)), ate, matched))
    share = shares['key frames']
    if not share >= args.min_share:
        sys.exit('%.1f %% of the vertices within 5 cm, below %.1f %%' % (100 * share, 100 * args.min_share))


if __name__ == '__main__':
    main()
