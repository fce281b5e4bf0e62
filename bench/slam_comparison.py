#!/usr/bin/env python3
"""SLAM against odometry alone on rendered sequences that revisit the room.

usage: slam_comparison.py BUILD_DIR WORK_DIR [--duration S] [--sequences T:S,...] [--keys='-KEY=VALUE ...']
                          [--no-steps]

For every sequence (trajectory T, seed S) it renders, once, a recording with
../shared/tools/vio-sim/simulate.py under WORK_DIR (folder T-S-Ds) and replays it twice with
tools/murvex-replay: with SLAM off, and with -useSlam=true writing the key-frame trajectory
(-trajectoryPath) and the map (-mapSavePath). Each output file and the SLAM trajectory are scored
with evaluate.py (--align yaw). One row per run: ATE (in the SLAM row of the key-frame trajectory;
"live ATE" beside it, of the outputs published with SLAM on; both also as ratios to the odometry's
ATE), end drift, loop closures and key frames
in the final trajectory, size of the saved map, wall time per frame set; for the SLAM row also the
SLAM step time (median, p90) and the map points no track made, from bench_slam_driver's
BM_SlamKeyFrameStep on the same recording (skipped with --no-steps). --keys adds configuration keys
to both replays (not to the step benchmark, which runs the defaults). Run it by hand, e.g.
  taskset -c 0-1 /usr/bin/python3 bench/slam_comparison.py build/release /tmp/slam-bench
"""
import argparse
import json
import os
import subprocess
import sys
import time

from sim_recordings import VIO_SIM, render_once


def render(work, trajectory, seed, duration):
    return render_once(os.path.join(work, '%s-%s-%ds' % (trajectory, seed, duration)), trajectory, seed, duration)


def evaluate(recording, estimate):
    out = subprocess.run([sys.executable, os.path.join(VIO_SIM, 'evaluate.py'), recording, estimate, '--align', 'yaw'],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def replay(build, recording, out_dir, name, extra):
    outputs = os.path.join(out_dir, name + '.jsonl')
    command = [os.path.join(build, 'tools', 'murvex-replay'), '-i=' + recording, '-o=' + outputs] + extra
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    with open(outputs) as f:
        frames = sum(1 for line in f if line.strip())
    return outputs, seconds / max(frames, 1)


def slam_steps(build, recording):
    out = subprocess.run([os.path.join(build, 'bench', 'bench_slam_driver'), '--benchmark_filter=BM_SlamKeyFrameStep',
                          '--benchmark_format=json'], check=True, capture_output=True, text=True,
                         env=dict(os.environ, MURVEX_SLAM_BENCH_RECORDING=recording)).stdout
    return json.loads(out)['benchmarks'][0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build')
    ap.add_argument('work')
    ap.add_argument('--duration', type=int, default=100)
    ap.add_argument('--sequences', default='handheld:1,figure8:2')
    ap.add_argument('--keys', default='', help='space-separated -KEY=VALUE configuration keys for both replays')
    ap.add_argument('--no-steps', action='store_true')
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    keys = args.keys.split()
    header = ('sequence', 'run', 'ATE m', 'live ATE', 'ATE/odo', 'live/odo', 'drift %', 'loops', 'KFs', 'map B',
              'ms/frame', 'step ms', 'p90 ms', 'ORB pts')
    row = '%-10s %-5s %8s %8s %8s %8s %8s %6s %6s %9s %9s %8s %8s %8s'
    print(row % header)
    for item in args.sequences.split(','):
        trajectory, seed = item.split(':')
        recording = render(args.work, trajectory, seed, args.duration)
        out_dir = os.path.join(args.work, 'runs-%s-%s' % (trajectory, seed))
        os.makedirs(out_dir, exist_ok=True)
        odometry, per_frame = replay(args.build, recording, out_dir, 'odometry', keys)
        s = evaluate(recording, odometry)
        odometry_ate = s['ate_m']['rmse']
        print(row % (trajectory, 'odo', '%.3f' % odometry_ate, '%.3f' % odometry_ate, '1.00', '1.00',
                     '%.3f' % s['final_drift_pct'], '-', '-', '-',
                     '%.2f' % (1000 * per_frame), '-', '-', '-'))
        trajectory_file = os.path.join(out_dir, 'trajectory.jsonl')
        map_file = os.path.join(out_dir, 'map.bin')
        live, per_frame = replay(args.build, recording, out_dir, 'slam',
                              keys + ['-useSlam=true', '-trajectoryPath=' + trajectory_file,
                                      '-mapSavePath=' + map_file])
        s = evaluate(recording, trajectory_file)
        live_ate = evaluate(recording, live)['ate_m']['rmse']
        with open(trajectory_file) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        loops = sum(len(line.get('loopClosureIds', [])) for line in lines)
        steps = {} if args.no_steps else slam_steps(args.build, recording)
        print(row % (trajectory, 'slam', '%.3f' % s['ate_m']['rmse'], '%.3f' % live_ate,
                     '%.2f' % (s['ate_m']['rmse'] / odometry_ate), '%.2f' % (live_ate / odometry_ate),
                     '%.3f' % s['final_drift_pct'],
                     loops, len(lines),
                     os.path.getsize(map_file), '%.2f' % (1000 * per_frame),
                     '%.1f' % steps['median_ms'] if steps else '-', '%.1f' % steps['p90_ms'] if steps else '-',
                     '%d' % steps['image_points'] if steps else '-'))


if __name__ == '__main__':
    main()
