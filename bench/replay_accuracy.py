#!/usr/bin/env python3
"""Accuracy and speed of the replay program against the odometry-level runner.

usage: replay_accuracy.py BUILD_DIR WORK_DIR [--duration S] [--sequences T:S,...] [--forms png,video]

For every sequence (trajectory T, seed S) it renders, once, a PNG recording with
../shared/tools/vio-sim/simulate.py under WORK_DIR and encodes its --video form, then runs

  odometry  tools/murvex_vio_sim_run on the PNG recording (the odometry end-to-end path),
  replay    tools/murvex-replay on each form (the replayer, the engine and the JSON writer),

scores every output file with evaluate.py (--align yaw) and prints one row per run: ATE, coverage,
wall time per frame set, and for the replay runs the difference to the odometry run on the same
pictures. Both programs decode the pictures themselves, run the filter inside the input calls and
convert every output to a JSON line, so the difference is what the replay path adds: the replayer's
reading and filter chain, its queue, the engine's sample conversion and copies, the output
conversion and the JSON writing. The runner decodes each picture and then processes it, one after the
other, whereas the replayer decodes on the reading thread while its worker processes the line
before, so the replay may take less wall time per frame set than the runner. Run it by hand on an otherwise quiet machine, for example
  taskset -c 0-5 /usr/bin/python3 bench/replay_accuracy.py build/release /tmp/replay-bench
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

from sim_recordings import VIO_SIM, render_once
DEFAULT_SEQUENCES = 'handheld:1,figure8:2,drone:3,slow:4'


def render(work, trajectory, seed, duration):
    return render_once(os.path.join(work, '%s-%s-%ds-png' % (trajectory, seed, duration)), trajectory, seed, duration)


def video_form(png):
    """The --video form of a PNG recording without rendering it again: the same files, and the
    frame folders encoded the way simulate.py --video does (FFV1, grey, lossless)."""
    folder = png[:-len('png')] + 'video'
    if os.path.exists(os.path.join(folder, 'sim.json')):
        return folder
    os.makedirs(folder, exist_ok=True)
    for camera, video in ((1, 'data.mkv'), (2, 'data2.mkv')):
        frames = os.path.join(png, 'frames%d' % camera)
        if os.path.isdir(frames):
            subprocess.run(['ffmpeg', '-loglevel', 'error', '-y', '-framerate', '20', '-i',
                            os.path.join(frames, '%08d.png'), '-c:v', 'ffv1', '-level', '3', '-pix_fmt', 'gray',
                            os.path.join(folder, video)], check=True)
    for name in sorted(os.listdir(png)):
        if not name.startswith('frames'):
            shutil.copy(os.path.join(png, name), folder)
    return folder


def frame_count(recording):
    with open(os.path.join(recording, 'data.jsonl')) as data:
        return sum(1 for line in data if '"frames"' in line)


def timed(command):
    start = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        sys.exit('failed: %s\n%s' % (' '.join(command), result.stderr))
    return seconds, result.stderr


def evaluate(recording, outputs):
    result = subprocess.run([sys.executable, os.path.join(VIO_SIM, 'evaluate.py'), recording, outputs,
                             '--align', 'yaw'], capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def row(name, form, score, seconds, frames, step_ms=None, base_ms=None):
    per_frame_ms = 1e3 * seconds / frames
    extra = ''
    if step_ms is not None:
        extra += '  frame step median %.2f ms' % step_ms
    if base_ms is not None:
        extra += '  overhead %+.2f ms per frame set (%+.1f %%)' % (per_frame_ms - base_ms,
                                                                  100.0 * (per_frame_ms / base_ms - 1.0))
    print('  %-9s %-6s ATE %.4f m (%.2f %% of %.1f m)  coverage %.3f  %.2f ms per frame set%s' % (
        name, form, score['ate_m']['rmse'], 100.0 * score['ate_m']['rmse'] / score['path_length_m'],
        score['path_length_m'], score['coverage'], per_frame_ms, extra), flush=True)
    return per_frame_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('build_dir')
    parser.add_argument('work_dir')
    parser.add_argument('--duration', type=int, default=40)
    parser.add_argument('--sequences', default=DEFAULT_SEQUENCES)
    parser.add_argument('--forms', default='png,video')
    args = parser.parse_args()

    runner = os.path.join(args.build_dir, 'tools', 'murvex_vio_sim_run')
    replay = os.path.join(args.build_dir, 'tools', 'murvex-replay')
    os.makedirs(args.work_dir, exist_ok=True)
    forms = args.forms.split(',')
    for sequence in args.sequences.split(','):
        trajectory, seed = sequence.split(':')
        print('%s, seed %s, %d s' % (trajectory, seed, args.duration), flush=True)
        png = render(args.work_dir, trajectory, seed, args.duration)
        recordings = {'png': png}
        if 'video' in forms:
            recordings['video'] = video_form(png)
        frames = frame_count(png)

        outputs = os.path.join(args.work_dir, '%s-%s-odometry.jsonl' % (trajectory, seed))
        seconds, log = timed([runner, png, outputs])
        step = re.search(r'frame step: median ([0-9.]+) ms', log)
        base_ms = row('odometry', 'png', evaluate(png, outputs), seconds, frames,
                      step_ms=float(step.group(1)) if step else None)

        for form in forms:
            outputs = os.path.join(args.work_dir, '%s-%s-replay-%s.jsonl' % (trajectory, seed, form))
            seconds, _ = timed([replay, '-i=' + recordings[form], '-o=' + outputs])
            row('replay', form, evaluate(recordings[form], outputs), seconds, frames, base_ms=base_ms)


if __name__ == '__main__':
    main()
