"""Replays a rendered recording with tags on its walls and checks that the outputs land in the tags' frame.

usage: replay_landmarks_test.py PROGRAM RECORDING OUT_DIR [--from S] [--max-median M]

The replay program runs with -useSlam=true -useLandmarks=true -aprilTagPath=RECORDING/apriltags.json. The
simulator's world is the tags' world, so once SLAM has localised against the tags, the output positions are
compared with the ground truth as they are, without any alignment: from S seconds after the first frame
(default 10) every frame set must have a TRACKING output and the median position error must stay below M metres
(default 0.03).
"""
import argparse
import bisect
import json
import os
import subprocess
import sys


def frame_times(recording):
    with open(os.path.join(recording, 'data.jsonl')) as data:
        return [json.loads(line)['time'] for line in data if '"frames"' in line]


def ground_truth(recording):
    """(times, positions) of groundtruth.csv (TUM: t tx ty tz qx qy qz qw)."""
    times, positions = [], []
    with open(os.path.join(recording, 'groundtruth.csv')) as lines:
        for line in lines:
            if line.strip() and not line.startswith('#'):
                values = [float(v) for v in line.split()]
                times.append(values[0])
                positions.append(values[1:4])
    return times, positions


def position_at(truth, t):
    """Ground-truth position at t, linear between the samples around it; None outside them."""
    times, positions = truth
    i = bisect.bisect_left(times, t)
    if i == len(times) or (i == 0 and times[0] != t):
        return None
    if times[i] == t:
        return positions[i]
    a = (t - times[i - 1]) / (times[i] - times[i - 1])
    return [p + a * (q - p) for p, q in zip(positions[i - 1], positions[i])]


def replay_with_tags(program, recording, outputs, settings=()):
    """Runs the replay (further -key=value settings appended); returns its outputs or exits with its error."""
    command = [program, '-i=' + recording, '-o=' + outputs, '-useSlam=true', '-useLandmarks=true',
               '-aprilTagPath=' + os.path.join(recording, 'apriltags.json')] + list(settings)
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit('failed (%d): %s\n%s' % (result.returncode, ' '.join(command), result.stderr))
    with open(outputs) as lines:
        return [json.loads(line) for line in lines]


def errors_from(recording, outputs, start_s):
    """Position errors without alignment of the outputs from start_s after the first frame, and the
    problems found (frame sets without an output from then on, outputs not TRACKING)."""
    times = frame_times(recording)
    start = times[0] + start_s
    truth = ground_truth(recording)
    problems = []
    late = [o for o in outputs if o['time'] >= start - 1e-9]
    expected = sum(1 for t in times if t >= start - 1e-9)
    if len(late) != expected:
        problems.append('%d outputs for the %d frame sets from %.1f s on' % (len(late), expected, start_s))
    lost = [o['time'] for o in late if o['status'] != 'TRACKING']
    if lost:
        problems.append('%d outputs not TRACKING, the first at %.3f s' % (len(lost), lost[0] - times[0]))
    errors = []
    for output in late:
        true = position_at(truth, output['time'])
        if true is None:
            problems.append('no ground truth at %.3f s' % output['time'])
            continue
        estimate = [output['position'][k] for k in 'xyz']
        errors.append(sum((e - g) ** 2 for e, g in zip(estimate, true)) ** 0.5)
    return errors, problems


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 2] if n % 2 else 0.5 * (ordered[n // 2 - 1] + ordered[n // 2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('program')
    parser.add_argument('recording')
    parser.add_argument('out_dir')
    parser.add_argument('--from', dest='start', type=float, default=10.0)
    parser.add_argument('--max-median', type=float, default=0.03)
    args = parser.parse_args()

    os.makedirs(args.out_dir, exist_ok=True)
    outputs = replay_with_tags(args.program, args.recording, os.path.join(args.out_dir, 'landmarks.jsonl'))
    errors, problems = errors_from(args.recording, outputs, args.start)
    if not errors:
        sys.exit('no outputs from %.1f s on; %s' % (args.start, '; '.join(problems)))
    print('position error without alignment from %.1f s on: median %.4f m, max %.4f m over %d outputs'
          % (args.start, median(errors), max(errors), len(errors)))
    if not median(errors) < args.max_median:
        problems.append('median position error %.4f m is not below %.4f m' % (median(errors), args.max_median))
    if problems:
        sys.exit('\n'.join(problems))


if __name__ == '__main__':
    main()
