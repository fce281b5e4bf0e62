#!/usr/bin/env python3
"""Accuracy, consistency and speed of the odometry on rendered sequences (run by hand, never in CI).

usage: bench/odometry_accuracy.py [--build DIR] [--runner PROGRAM] [--cache DIR] [--core N]
                                  [--set quoted|wide|all] [--sequences NAME,...] [--no-mono]
                                  [--render-cpus LIST] [--label TEXT] [--keys '-KEY=VALUE ...'] [--slam]

The set: the four quoted 40 s sequences (handheld seed 1, figure8 seed 2, drone seed 3, slow seed 4)
and a wider one of 20 s sequences (the four trajectories with two more seeds each, a fisheye drone,
rolling shutter with a clock offset, lossless video, dropped frames with IMU gaps, low texture with
a brightness change). Renders them once with vio-sim's simulate.py into the cache folder (two at a
time), runs tools/murvex_vio_sim_run on each, stereo and mono, pinned to one core with taskset and
without the "vio" thread (times per frame set: the processing thread's CPU time, its wall time
beside it), scores every run with vio-sim's evaluate.py after yaw alignment and prints one table.

Besides ATE it prints the scale that best maps the estimate onto the ground truth (evaluate.py's
similarity alignment: below 1 the estimated path is too long; with one camera the scale is what
the accelerometer sets), the yaw error over time and the filter's consistency, both in the filter's
own world frame (ground truth turned and moved onto the first output, whose covariance is tiny, so
the error is what the filter's covariance speaks of): the yaw error at 1.5 s (the end of the still
start), at 5 s and at the end, its largest value, and the mean normalised estimation error squared
of position (3 degrees of freedom, mean 3 when consistent) and yaw (mean 1), against the
covariance divided by noiseScale^2 (the variances the settings give; the filter keeps them all
multiplied by that factor, 250000 by default, so against its covariance as kept the figures are
that much smaller).
With --slam every stereo run is repeated with SLAM on (-useSlam=true) and a second table sets the
ATE of the live outputs with SLAM on beside the ATE with SLAM off (SLAM on should never be worse),
with the frame step times of both.
Exit status 1 when a stereo run misses a requirement: a reset or a loss of tracking, ATE at or
above 0.5 % of the path length, coverage below 0.95.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# name: (set, simulate.py arguments). 'quoted': the sequences the figures are quoted for.
SEQUENCES = {
    'handheld-s1': ('quoted', ['--duration', '40', '--trajectory', 'handheld', '--seed', '1']),
    'figure8-s2': ('quoted', ['--duration', '40', '--trajectory', 'figure8', '--seed', '2']),
    'drone-s3': ('quoted', ['--duration', '40', '--trajectory', 'drone', '--seed', '3']),
    'slow-s4': ('quoted', ['--duration', '40', '--trajectory', 'slow', '--seed', '4']),
}
for _seed in (11, 12):
    for _trajectory in ('handheld', 'figure8', 'drone', 'slow'):
        SEQUENCES['%s-s%d-20s' % (_trajectory, _seed)] = (
            'wide', ['--duration', '20', '--trajectory', _trajectory, '--seed', str(_seed)])
SEQUENCES.update({
    'drone-s21-fisheye-20s': ('wide', ['--duration', '20', '--trajectory', 'drone', '--seed', '21',
                                       '--camera-model', 'kannala-brandt4']),
    'handheld-s55-rs-20s': ('wide', ['--duration', '20', '--trajectory', 'handheld', '--seed', '55',
                                     '--rolling-shutter', '0.02', '--time-offset', '0.015']),
    'figure8-s22-video-20s': ('wide', ['--duration', '20', '--trajectory', 'figure8', '--seed', '22', '--video']),
    'handheld-s23-drops-20s': ('wide', ['--duration', '20', '--trajectory', 'handheld', '--seed', '23',
                                        '--dropped-frames', '0.05', '--imu-gaps', '3']),
    'slow-s24-lowtex-20s': ('wide', ['--duration', '20', '--trajectory', 'slow', '--seed', '24',
                                     '--texture-density', '80', '--brightness-change', '0.15']),
})
STILL_END_S = 1.5  # seconds after the first sample: the still start is 1 s, then the ramp
MAX_ATE_SHARE = 0.005
MIN_COVERAGE = 0.95


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build', 'release'), help='build tree with the runner')
    ap.add_argument('--runner', default=None, help='the runner program (default: the build tree\'s)')
    ap.add_argument('--keys', default='', help='space-separated -KEY=VALUE configuration keys for every run')
    ap.add_argument('--cache', default=os.path.join(ROOT, 'build', 'odometry-accuracy'),
                    help='folder of the rendered sequences and the run outputs')
    ap.add_argument('--shared', default=os.environ.get('MURVEX_SHARED_DIR', os.path.join(ROOT, '..', 'shared')),
                    help='the shared folder holding tools/vio-sim')
    ap.add_argument('--core', type=int, default=5, help='the one CPU core every run is pinned to')
    ap.add_argument('--render-cpus', default=None, help='taskset CPU list for rendering (default: any)')
    ap.add_argument('--set', default='all', choices=('quoted', 'wide', 'all'), help='which sequences')
    ap.add_argument('--sequences', default=None, help='comma-separated names such as handheld-s1 (default: the set)')
    ap.add_argument('--label', default='', help='file name part of this run\'s outputs and results')
    ap.add_argument('--no-mono', action='store_true', help='skip the mono runs')
    ap.add_argument('--slam', action='store_true', help='repeat the stereo runs with SLAM on and compare')
    return ap.parse_args()


def pinned(cpus, command):
    return (['taskset', '-c', str(cpus)] if cpus is not None else []) + command


def render(simulate, folder, arguments, cpus):
    """Renders into a scratch folder first, so that an interrupted render is never reused."""
    if os.path.exists(os.path.join(folder, 'sim.json')):
        return
    scratch = folder + '.partial'
    shutil.rmtree(scratch, ignore_errors=True)
    command = [sys.executable, simulate, scratch] + arguments + ['--jobs', '2']
    subprocess.run(pinned(cpus, command), check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(folder, ignore_errors=True)
    os.rename(scratch, folder)


def number(pattern, text, default=None):
    m = re.search(pattern, text)
    return float(m.group(1)) if m else default


def yaw_of(q):
    """Yaw of body-to-world quaternions (w, x, y, z), rows of q."""
    w, x, y, z = q[:, 0], q[:, 1], q[:, 2], q[:, 3]
    return np.arctan2(2.0 * (x * y + w * z), w * w + x * x - y * y - z * z)


def wrapped(angle):
    return (angle + np.pi) % (2.0 * np.pi) - np.pi


def consistency(recording, outputs):
    """Yaw error over time and NEES in the filter's world frame; None without covariances."""
    gt = np.loadtxt(os.path.join(recording, 'groundtruth.csv'))
    t_gt, p_gt = gt[:, 0], gt[:, 1:4]
    q_gt = np.column_stack([gt[:, 7], gt[:, 4:7]])
    est = [json.loads(line) for line in open(outputs) if line.strip()]
    est = [e for e in est if 'yawVariance' in e]
    if not est:
        return None
    t = np.array([e['time'] for e in est])
    keep = (t >= t_gt[0]) & (t <= t_gt[-1])
    est = [e for e, k in zip(est, keep) if k]
    t = t[keep]
    p_est = np.array([[e['position'][k] for k in 'xyz'] for e in est])
    q_est = np.array([[e['orientation'][k] for k in 'wxyz'] for e in est])
    # The filter's frame: the ground truth turned and moved onto the first output, which the
    # filter gives with a tiny covariance (its start-up fixes the frame).
    yaw_true = np.interp(t, t_gt, np.unwrap(yaw_of(q_gt)))
    delta = yaw_of(q_est[:1])[0] - yaw_true[0]
    yaw_true = yaw_true + delta
    c, s = np.cos(delta), np.sin(delta)
    turn = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    p_true = np.column_stack([np.interp(t, t_gt, p_gt[:, k]) for k in range(3)])
    p_true = (p_true - p_true[0]) @ turn.T + p_est[0]
    yaw_error = wrapped(yaw_of(q_est) - yaw_true)
    nees_p, nees_yaw = [], []
    for e, dp, dy in zip(est, p_est - p_true, yaw_error):
        cov = np.array(e['positionCovariance']).reshape(3, 3)
        if np.all(np.isfinite(cov)) and np.linalg.det(cov) > 0:
            nees_p.append(dp @ np.linalg.solve(cov, dp))
        if e['yawVariance'] > 0:
            nees_yaw.append(dy * dy / e['yawVariance'])

    def at(seconds):
        i = np.searchsorted(t, t_gt[0] + seconds)
        return np.degrees(yaw_error[min(i, len(t) - 1)])
    return {
        'yaw_still_deg': at(STILL_END_S), 'yaw_5s_deg': at(5.0), 'yaw_end_deg': np.degrees(yaw_error[-1]),
        'yaw_max_deg': np.degrees(np.max(np.abs(yaw_error))),
        'nees_position': float(np.mean(nees_p)) if nees_p else None,
        'nees_yaw': float(np.mean(nees_yaw)) if nees_yaw else None,
    }


def run(args, runner, evaluate, name, recording, mono, slam=False):
    out_dir = os.path.join(args.cache, 'runs')
    os.makedirs(out_dir, exist_ok=True)
    outputs = os.path.join(out_dir, '%s%s-%s%s.jsonl' % (name, '-' + args.label if args.label else '',
                                                         'mono' if mono else 'stereo', '-slam' if slam else ''))
    command = pinned(args.core, [runner, recording, outputs] + (['--mono'] if mono else []) + args.keys.split() +
                     (['-useSlam=true'] if slam else []))
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError('%s failed:\n%s' % (' '.join(command), done.stderr))
    log = done.stderr
    with open(outputs + '.log', 'w') as f:
        f.write(log)
    scored = subprocess.run([sys.executable, evaluate, recording, outputs, '--align', 'yaw'],
                            capture_output=True, text=True)
    score = json.loads(scored.stdout) if scored.returncode == 0 and scored.stdout.strip() else {}
    ate = score.get('ate_m', {}).get('rmse')
    result = {
        'sequence': name,
        'cameras': 'mono' if mono else 'stereo',
        'path_m': score.get('path_length_m'),
        'ate_m': ate,
        'ate_pct': 100.0 * ate / score['path_length_m'] if ate is not None and score.get('path_length_m') else None,
        'final_drift_pct': score.get('final_drift_pct'),
        'scale': score.get('sim3_scale'),
        'coverage': score.get('coverage', 0.0),
        'first_tracking_s': number(r'first TRACKING output [-\d.]+ s \(([-\d.]+) s after', log),
        'median_ms': number(r'frame step: median ([\d.]+) ms', log),
        'p90_ms': number(r'frame step: median [\d.]+ ms, 90th percentile ([\d.]+) ms', log),
        'wall_median_ms': number(r'wall time: median ([\d.]+) ms', log),
        'resets': int(number(r'resets (\d+)', log, -1)),
        'losses': int(number(r'tracking lost (\d+) times', log, -1)),
    }
    result.update(consistency(recording, outputs) or {})
    return result


def verdict(r):
    problems = []
    if r['resets'] != 0 or r['losses'] != 0:
        problems.append('reset/lost')
    if r['ate_pct'] is None or r['ate_pct'] >= 100.0 * MAX_ATE_SHARE:
        problems.append('ATE')
    if r['coverage'] < MIN_COVERAGE:
        problems.append('coverage')
    return 'ok' if not problems else ','.join(problems)


def fmt(value, spec):
    return format(value, spec) if value is not None else '-'


def print_table(results):
    header = ('sequence', 'cams', 'path m', 'ATE cm', 'ATE %', 'drift %', 'scale', 'cover', '1st TRK s', 'med ms',
              'p90 ms', 'wall med', 'resets', 'lost', 'yaw1.5s', 'yaw5s', 'yawEnd', 'yawMax', 'NEESp', 'NEESyaw',
              'verdict')
    rows = [header]
    for r in results:
        rows.append((r['sequence'], r['cameras'], fmt(r['path_m'], '.1f'),
                     fmt(r['ate_m'] * 100 if r['ate_m'] is not None else None, '.2f'), fmt(r['ate_pct'], '.3f'),
                     fmt(r['final_drift_pct'], '.3f'), fmt(r.get('scale'), '.3f'), fmt(r['coverage'], '.3f'), fmt(r['first_tracking_s'], '.2f'),
                     fmt(r['median_ms'], '.2f'), fmt(r['p90_ms'], '.2f'), fmt(r['wall_median_ms'], '.2f'),
                     str(r['resets']), str(r['losses']), fmt(r.get('yaw_still_deg'), '.2f'),
                     fmt(r.get('yaw_5s_deg'), '.2f'), fmt(r.get('yaw_end_deg'), '.2f'), fmt(r.get('yaw_max_deg'), '.2f'),
                     fmt(r.get('nees_position'), '.3g'), fmt(r.get('nees_yaw'), '.3g'), verdict(r)))
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    for row in rows:
        print('  '.join(cell.rjust(w) for cell, w in zip(row, widths)))


def print_slam_table(results, slam_results):
    print('live outputs with SLAM on against off (stereo)')
    rows = [('sequence', 'ATE off cm', 'ATE on cm', 'on/off', 'med ms off', 'med ms on')]
    for off, on in zip(results, slam_results):
        ratio = on['ate_m'] / off['ate_m'] if on['ate_m'] is not None and off['ate_m'] else None
        rows.append((off['sequence'], fmt(off['ate_m'] * 100 if off['ate_m'] is not None else None, '.2f'),
                     fmt(on['ate_m'] * 100 if on['ate_m'] is not None else None, '.2f'), fmt(ratio, '.3f'),
                     fmt(off['median_ms'], '.2f'), fmt(on['median_ms'], '.2f')))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        print('  '.join(cell.rjust(w) for cell, w in zip(row, widths)))


def main():
    args = parse_args()
    runner = args.runner or os.path.join(args.build, 'tools', 'murvex_vio_sim_run')
    vio_sim = os.path.join(args.shared, 'tools', 'vio-sim')
    simulate, evaluate = os.path.join(vio_sim, 'simulate.py'), os.path.join(vio_sim, 'evaluate.py')
    for path in (runner, simulate, evaluate):
        if not os.path.exists(path):
            sys.exit('missing %s (build the murvex_vio_sim_run target; --shared names the shared folder)' % path)
    wanted = args.sequences.split(',') if args.sequences else None
    sequences = [name for name, (which, _) in SEQUENCES.items()
                 if (wanted is not None and name in wanted) or (wanted is None and args.set in ('all', which))]
    if not sequences:
        sys.exit('no sequence matches %s' % args.sequences)
    os.makedirs(args.cache, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for job in [pool.submit(render, simulate, os.path.join(args.cache, n), SEQUENCES[n][1], args.render_cpus)
                    for n in sequences]:
            job.result()

    results = []
    for mono in ([False] if args.no_mono else [False, True]):
        for name in sequences:
            results.append(run(args, runner, evaluate, name, os.path.join(args.cache, name), mono))
            print('%s %s done' % (name, results[-1]['cameras']), file=sys.stderr, flush=True)
    slam_results = []
    if args.slam:
        for name in sequences:
            slam_results.append(run(args, runner, evaluate, name, os.path.join(args.cache, name), False, True))
            print('%s stereo SLAM done' % name, file=sys.stderr, flush=True)
    with open(os.path.join(args.cache, 'results%s.json' % ('-' + args.label if args.label else '')), 'w') as f:
        json.dump(results + [dict(r, slam=True) for r in slam_results], f, indent=1)
    print('runs pinned to core %d; timings are rough on a loaded machine' % args.core)
    print_table(results)
    if slam_results:
        print_slam_table([r for r in results if r['cameras'] == 'stereo'], slam_results)
    failed = [r for r in results if r['cameras'] == 'stereo' and verdict(r) != 'ok']
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
