#!/usr/bin/env python3
"""How close the reconstructed mesh lies to the true surfaces of a rendered room.

usage: mesh_accuracy.py BUILD_DIR WORK_DIR [--rgbd] [--rgbd-baseline M] [--duration S] [--seed N]
                        [--align se3|yaw] [--per-key-frame] [-KEY=VALUE ...]

Renders, once, a hand-held recording with ../shared/tools/vio-sim/simulate.py under WORK_DIR
(stereo; with --rgbd a mono RGB-D one with depth and colour), replays it with SLAM and dense
reconstruction on so that the mesh is written at shut-down (stereo: tools/murvex_vio_sim_run, key
frames take their depth from the rectified pair; RGB-D: tools/murvex-replay, key frames take the
depth pictures; both clouds with normals), and compares the OBJ's vertices with the room: walls,
floor, ceiling, boxes and pillars of sim.json. The mesh is in the map frame; it is carried into the
world with the alignment that evaluate.py fits between the final key-frame trajectory (the map) and
the ground truth (se3 by default, as the scorer). Prints the share of all vertices within 5 cm of a
true surface and their RMS distance, then where the others lie: behind a true surface (outside the
room or inside a box or pillar, where no camera looks) or in front of it, the figures of the vertices
that faces use, and the share under the alignment of the run's TRACKING outputs instead (which also
carries the odometry's drift against the map). Then the pose errors of the key frames and of the
odometry outputs at the same times, each under its own alignment (every key frame with
--per-key-frame). Extra -KEY=VALUE arguments go to the run and replace the script's own keys of the same name
(-depthCloudNormals=false gives clouds without normals: the fusion then takes the viewing rays as
normals).

The engine tracks an RGB-D camera as a stereo pair whose second view is computed from the depth and
seen from calibration camera 1. The simulator's camera 1 of an RGB-D recording is a copy of camera 0
(no baseline, so nothing can be triangulated and the run gives no outputs): the RGB-D replay reads a
calibration whose camera 1 sits --rgbd-baseline metres (default 0.3) to the right of camera 0.
Run it by hand, for example
  /usr/bin/python3 bench/mesh_accuracy.py build/release /tmp/mesh-bench
  /usr/bin/python3 bench/mesh_accuracy.py build/release /tmp/mesh-bench --rgbd
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

from sim_recordings import VIO_SIM, render_once
sys.path.insert(0, VIO_SIM)
import evaluate  # noqa: E402
from scene import Box  # noqa: E402

NEAR = 0.05  # metres

RECONSTRUCTION_KEYS = ['-useSlam=true', '-slamAsync=false', '-reconstructionEnabled=true', '-depthCloudNormals=true']
STEREO_KEYS = ['-useRectification=true', '-keyframeDepthFrames=true', '-stereoDepthEnabled=true']


def render(work, rgbd, duration, seed):
    name = '%s-%ds-seed%d' % ('rgbd' if rgbd else 'stereo', duration, seed)
    extra = ['--mono', '--depth', '--color', '--video'] if rgbd else []
    return render_once(os.path.join(work, name), 'handheld', seed, duration, extra)


def rgbd_calibration(recording, out_dir, baseline):
    """RECORDING's calibration with camera 1 moved BASELINE metres along camera 0's x axis; its path."""
    with open(os.path.join(recording, 'calibration.json')) as f:
        calibration = json.load(f)
    cameras = calibration['cameras']
    if len(cameras) < 2:
        sys.exit('mesh_accuracy.py: %s has no camera entry for the depth stream' % recording)
    cameras[1]['imuToCamera'] = [list(row) for row in cameras[0]['imuToCamera']]
    cameras[1]['imuToCamera'][0][3] -= baseline
    path = os.path.join(out_dir, 'calibration-rgbd.json')
    with open(path, 'w') as f:
        json.dump(calibration, f)
    return path


def replay(build, recording, out_dir, rgbd, keys, rgbd_baseline=0.3):
    mesh = os.path.join(out_dir, 'mesh.obj')
    outputs = os.path.join(out_dir, 'outputs.jsonl')
    key_frames = os.path.join(out_dir, 'key_frames.jsonl')
    for path in (mesh, outputs, key_frames):
        if os.path.exists(path):
            os.remove(path)
    # A key given here replaces the script's own (the engine refuses a key given twice).
    given = {k.split('=')[0] for k in keys}
    own = [k for k in RECONSTRUCTION_KEYS + ([] if rgbd else STEREO_KEYS) if k.split('=')[0] not in given]
    keys = own + ['-reconstructionMeshOutputPath=' + mesh, '-trajectoryPath=' + key_frames] + keys
    if rgbd:
        calibration = rgbd_calibration(recording, out_dir, rgbd_baseline)
        command = [os.path.join(build, 'tools', 'murvex-replay'), '-i=' + recording, '-o=' + outputs,
                   '-calibrationPath=' + calibration] + keys
    else:
        command = [os.path.join(build, 'tools', 'murvex_vio_sim_run'), recording, outputs] + keys
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return mesh, outputs, key_frames


def obj_faces(path):
    rows = []
    with open(path) as f:
        for line in f:
            if line.startswith('f '):
                rows.append([int(x.split('/')[0]) - 1 for x in line.split()[1:4]])
    return np.array(rows, dtype=int).reshape(-1, 3)


def obj_vertices(path):
    rows = []
    with open(path) as f:
        for line in f:
            if line.startswith('v '):
                rows.append([float(x) for x in line.split()[1:4]])
    return np.array(rows).reshape(-1, 3)


def behind_surfaces(points, scene):
    """Points outside the room or inside a box or pillar."""
    lo, hi = np.array(scene['room_min']), np.array(scene['room_max'])
    behind = np.any((points < lo) | (points > hi), axis=1)
    for b in scene['boxes']:
        box = Box(b['center'], b['half_size'], np.radians(b['yaw_deg']), b['kind'])
        behind |= box.signed_distance(points) < 0
    return behind


def surface_distance(points, scene):
    """Unsigned distance to the nearest true surface: the room's six faces, then every box and
    pillar (their faces, the hidden bottom included: a vertex there is as near a surface)."""
    lo, hi = np.array(scene['room_min']), np.array(scene['room_max'])
    inside = np.minimum(points - lo, hi - points)
    outside = np.linalg.norm(np.maximum(np.maximum(lo - points, points - hi), 0), axis=1)
    d = np.where(outside > 0, outside, np.abs(inside.min(axis=1)))
    for b in scene['boxes']:
        box = Box(b['center'], b['half_size'], np.radians(b['yaw_deg']), b['kind'])
        d = np.minimum(d, np.abs(box.signed_distance(points)))
    return d


def trajectory_alignment(recording, poses, mode):
    """The alignment of POSES (TRACKING outputs or key frames, a JSON-lines file) to the ground truth:
    (s, R, t, ATE, matched poses)."""
    gt = evaluate.read_poses(recording, ['groundTruth', None])
    try:
        est = evaluate.read_poses(poses, [None], tracking_only=True)
    except evaluate.InputError as e:
        sys.exit('mesh_accuracy.py: the run gave no poses to align with (%s)' % e)
    idx, p_gt, _ = evaluate.associate(gt, est, 0.02)
    s, R, t, note = evaluate.alignment(mode, est.p[idx], p_gt)
    if note:
        print('alignment: ' + note)
    ate = np.sqrt(np.mean(np.sum((p_gt - (s * est.p[idx] @ R.T + t)) ** 2, axis=1)))
    return s, R, t, ate, len(idx)


def rotation_degrees(R):
    return np.degrees(np.arccos(np.clip((np.trace(R, axis1=-2, axis2=-1) - 1) / 2, -1, 1)))


def pose_errors(recording, poses, mode, times=None):
    """Times, position errors (m) and rotation errors (degrees) of POSES (at TIMES only, when given)
    against the ground truth, under their own alignment."""
    gt = evaluate.read_poses(recording, ['groundTruth', None])
    est = evaluate.read_poses(poses, [None], tracking_only=True)
    if times is not None:
        keep = np.array([np.min(np.abs(times - t)) < 1e-6 for t in est.t])
        est.t, est.p, est.R = est.t[keep], est.p[keep], est.R[keep]
    idx, p_gt, R_gt = evaluate.associate(gt, est, 0.02)
    _, R, t, _ = evaluate.alignment(mode, est.p[idx], p_gt)
    position = np.linalg.norm(p_gt - (est.p[idx] @ R.T + t), axis=1)
    rotation = rotation_degrees(np.transpose(R_gt, (0, 2, 1)) @ R @ est.R[idx])
    return est.t[idx], position, rotation


def print_pose_errors(recording, outputs, key_frames, mode, per_key_frame):
    times, kp, kr = pose_errors(recording, key_frames, mode)
    ot, op, orr = pose_errors(recording, outputs, mode, times)
    for name, p, r in (('key frames', kp, kr), ('outputs at the key frames', op, orr)):
        print('  %s (%d, own %s alignment): position mean %.3f max %.3f m, rotation mean %.2f max %.2f deg '
              '(spread %.2f deg)' % (name, len(p), mode, p.mean(), p.max(), r.mean(), r.max(), r.std()))
    if per_key_frame:
        for i, t in enumerate(times):
            j = np.nonzero(np.abs(ot - t) < 1e-6)[0]
            odometry = '%.3f m %.2f deg' % (op[j[0]], orr[j[0]]) if len(j) else 'none'
            print('    t %.3f: key frame %.3f m %.2f deg, output %s' % (t, kp[i], kr[i], odometry))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('build')
    ap.add_argument('work')
    ap.add_argument('--rgbd', action='store_true')
    ap.add_argument('--rgbd-baseline', type=float, default=0.3)
    ap.add_argument('--duration', type=int, default=10)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--align', choices=('se3', 'yaw'), default='se3')
    ap.add_argument('--per-key-frame', action='store_true')
    args, keys = ap.parse_known_args()
    os.makedirs(args.work, exist_ok=True)
    recording = render(args.work, args.rgbd, args.duration, args.seed)
    out_dir = os.path.join(args.work, os.path.basename(recording) + '-out')
    os.makedirs(out_dir, exist_ok=True)
    mesh, outputs, key_frames = replay(args.build, recording, out_dir, args.rgbd, keys, args.rgbd_baseline)
    s, R, t, ate, matched = trajectory_alignment(recording, key_frames, args.align)
    if not os.path.exists(mesh):
        sys.exit('mesh_accuracy.py: no mesh was written')
    vertices = obj_vertices(mesh)
    if not len(vertices):
        sys.exit('mesh_accuracy.py: the mesh has no vertices')
    with open(os.path.join(recording, 'sim.json')) as f:
        scene = json.load(f)['scene']
    world = s * vertices @ R.T + t
    d = surface_distance(world, scene)
    behind = behind_surfaces(world, scene)
    used = np.zeros(len(d), bool)
    used[obj_faces(mesh).ravel()] = True

    def figures(mask):
        if not mask.any():
            return 'none'
        return '%d, %.1f %% within, RMS %.3f m' % (mask.sum(), 100.0 * np.mean(d[mask] <= NEAR),
                                                  np.sqrt(np.mean(d[mask] ** 2)))
    print('%s: %d vertices, %.1f %% within %.0f cm of the true surfaces, RMS %.3f m '
          '(key-frame ATE %.3f m over %d key frames, %s alignment)'
          % ('RGB-D' if args.rgbd else 'stereo', len(d), 100.0 * np.mean(d <= NEAR), 100 * NEAR,
             np.sqrt(np.mean(d * d)), ate, matched, args.align))
    print('  behind a true surface: %s' % figures(behind))
    print('  in front of the true surfaces: %s' % figures(~behind))
    print('  used by faces: %s' % figures(used))
    s, R, t, ate, matched = trajectory_alignment(recording, outputs, args.align)
    d = surface_distance(s * vertices @ R.T + t, scene)
    print('  under the outputs\' alignment: %.1f %% within, RMS %.3f m (output ATE %.3f m over %d outputs)'
          % (100.0 * np.mean(d <= NEAR), np.sqrt(np.mean(d * d)), ate, matched))
    print_pose_errors(recording, outputs, key_frames, args.align, args.per_key_frame)


if __name__ == '__main__':
    main()
