#!/usr/bin/env python3
"""Position error of tag-localised replays in the tags' world frame, without any alignment.

usage: replay_landmarks_accuracy.py BUILD_DIR WORK_DIR [--duration S] [--sequences T:S,...] [--from S] [-- -key=value ...]

For every sequence (trajectory T, seed S) it renders, once, a recording with 8 tags of 0.3 m on the walls of a
6 x 5 x 3 m room and their apriltags.json under WORK_DIR (../shared/tools/vio-sim/simulate.py), replays it with
tools/murvex-replay -useSlam=true -useLandmarks=true -aprilTagPath=..., and prints the median, 90th percentile and
largest position error of the outputs from --from seconds (default 10) after the first frame against the ground
truth as they are, and the wall time per frame set. Settings after "--" go to every replay (for example
-slamAlignmentUpdateDistance=0.01: the outputs are re-anchored to the SLAM map whenever it moves them by more than
this, 0.05 m by default, which bounds how far the odometry may drift from the tags between re-anchorings). Run it by hand, for example
  taskset -c 0-3 /usr/bin/python3 bench/replay_landmarks_accuracy.py build/release /tmp/landmark-bench
"""
import argparse
import importlib.util
import os
import sys
import time

from sim_recordings import ROOT, render_once
DEFAULT_SEQUENCES = 'handheld:4,handheld:5,slow:6'


def load_scoring():
    """The replay and the error computation of the CTest check (tests/tools/replay_landmarks_test.py)."""
    path = os.path.join(ROOT, 'tests', 'tools', 'replay_landmarks_test.py')
    spec = importlib.util.spec_from_file_location('replay_landmarks_test', path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def render(work, trajectory, seed, duration):
    return render_once(os.path.join(work, 'tags-%s-%s-%ds' % (trajectory, seed, duration)), trajectory, seed,
                       duration, ['--apriltags', '8', '--apriltag-size', '0.3', '--room', '6,5,3'])


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('build_dir')
    parser.add_argument('work_dir')
    parser.add_argument('--duration', type=int, default=40)
    parser.add_argument('--sequences', default=DEFAULT_SEQUENCES)
    parser.add_argument('--from', dest='start', type=float, default=10.0)
    arguments = sys.argv[1:]
    settings = arguments[arguments.index('--') + 1:] if '--' in arguments else []
    args = parser.parse_args(arguments[:len(arguments) - len(settings) - (1 if settings else 0)])

    scoring = load_scoring()
    replay = os.path.join(args.build_dir, 'tools', 'murvex-replay')
    os.makedirs(args.work_dir, exist_ok=True)
    for sequence in args.sequences.split(','):
        trajectory, seed = sequence.split(':')
        recording = render(args.work_dir, trajectory, seed, args.duration)
        frames = len(scoring.frame_times(recording))
        start = time.monotonic()
        outputs = scoring.replay_with_tags(replay, recording,
                                           os.path.join(args.work_dir, 'tags-%s-%s-outputs.jsonl' % (trajectory, seed)),
                                           settings)
        seconds = time.monotonic() - start
        errors, problems = scoring.errors_from(recording, outputs, args.start)
        if not errors:
            print('%-8s seed %-3s no outputs from %.1f s on; %s' % (trajectory, seed, args.start, '; '.join(problems)))
            continue
        print('%-8s seed %-3s %d s: from %.1f s on median %.4f m, 90 %% %.4f m, max %.4f m (%d outputs)  '
              '%.2f ms per frame set%s' % (
                  trajectory, seed, args.duration, args.start, scoring.median(errors), percentile(errors, 0.9),
                  max(errors), len(errors), 1e3 * seconds / frames, ('  ' + '; '.join(problems)) if problems else ''),
              flush=True)


if __name__ == '__main__':
    main()
