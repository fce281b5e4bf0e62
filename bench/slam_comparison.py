#!/usr/bin/env python3
"""SLAM against odometry alone on rendered sequences that revisit the room.

usage: slam_comparison.py BUILD_DIR WORK_DIR [--duration S] [--sequences T:S,...]

For every sequence (trajectory T, seed S) it renders, once, a recording with
../shared/tools/vio-sim/simulate.py under WORK_DIR and replays it twice with tools/murvex-replay:
with SLAM off, and with -useSlam=true writing the key-frame trajectory (-trajectoryPath) and the
map (-mapSavePath). Each output file and the SLAM trajectory are scored with evaluate.py
(--align yaw). One row per run: ATE, end drift, loop closures and key frames in the final
trajectory, map points in the saved map, and wall time per frame set. Run it by hand, for example
  taskset -c 0-1 /usr/bin/python3 bench/slam_comparison.py build/release /tmp/slam-bench
"""
import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VIO_SIM = os.path.join(os.path.dirname(ROOT), 'shared', 'tools', 'vio-sim')


def render(work, trajectory, seed, duration):
    folder = os.path.join(work, '%s-%s-%ds' % (trajectory, seed, duration))
    if not os.path.exists(os.path.join(folder, 'sim.json')):
        subprocess.run([sys.executable, os.path.join(VIO_SIM, 'simulate.py'), folder, '--force', '--duration',
                        str(duration), '--trajectory', trajectory, '--seed', str(seed), '--jobs', '2'],
                       check=True, stdout=subprocess.DEVNULL)
    return folder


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


def figure(summary, *names):
    for name in names:
        for key, value in summary.items():
            if name in key and isinstance(value, (int, float)):
                return value
    return float('nan')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build')
    ap.add_argument('work')
    ap.add_argument('--duration', type=int, default=100)
    ap.add_argument('--sequences', default='handheld:1,figure8:2')
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    print('%-14s %-5s %8s %8s %6s %6s %8s %10s' % ('sequence', 'run', 'ATE m', 'drift m', 'loops', 'KFs',
                                                  'map B', 'ms/frame'))
    for item in args.sequences.split(','):
        trajectory, seed = item.split(':')
        recording = render(args.work, trajectory, seed, args.duration)
        out_dir = os.path.join(args.work, 'runs-%s-%s' % (trajectory, seed))
        os.makedirs(out_dir, exist_ok=True)
        odometry, per_frame = replay(args.build, recording, out_dir, 'odometry', [])
        s = evaluate(recording, odometry)
        print('%-14s %-5s %8.3f %8.3f %6s %6s %8s %10.2f' % (trajectory, 'odo', figure(s, 'ate'),
                                                             figure(s, 'drift'), '-', '-', '-', 1000 * per_frame))
        trajectory_file = os.path.join(out_dir, 'trajectory.jsonl')
        map_file = os.path.join(out_dir, 'map.bin')
        _, per_frame = replay(args.build, recording, out_dir, 'slam',
                              ['-useSlam=true', '-trajectoryPath=' + trajectory_file, '-mapSavePath=' + map_file])
        s = evaluate(recording, trajectory_file)
        with open(trajectory_file) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        loops = sum(len(line.get('loopClosureIds', [])) for line in lines)
        print('%-14s %-5s %8.3f %8.3f %6d %6d %8s %10.2f' % (trajectory, 'slam', figure(s, 'ate'), figure(s, 'drift'),
                                                             loops, len(lines), os.path.getsize(map_file),
                                                             1000 * per_frame))


if __name__ == '__main__':
    main()
