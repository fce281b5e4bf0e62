"""Runs a rendered recording through the public SDK and through the odometry directly, and
checks that both give the same outputs (times, statuses and poses); then once more through the
SDK with SLAM on, which must give an output for every frame, end tracking and stay near the
odometry's poses.

usage: sdk_sim_end_to_end.py SDK_RUNNER ODOMETRY_RUNNER RECORDING OUTPUT_DIR
"""
import json
import os
import subprocess
import sys


def run(runner, recording, path, *extra):
    # A guard against a hang only, far above the normal time.
    subprocess.run([runner, recording, path, *extra], check=True, timeout=600)
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    sdk, odometry, recording, out_dir = sys.argv[1:5]
    os.makedirs(out_dir, exist_ok=True)
    through_sdk = run(sdk, recording, os.path.join(out_dir, 'sdk.jsonl'))
    direct = run(odometry, recording, os.path.join(out_dir, 'odometry.jsonl'))
    if not direct:
        sys.exit('the odometry gave no outputs')
    if len(through_sdk) != len(direct):
        sys.exit('%d outputs through the SDK, %d from the odometry' % (len(through_sdk), len(direct)))
    for k, (a, b) in enumerate(zip(through_sdk, direct)):
        if a['time'] != b['time'] or a['status'] != b['status']:
            sys.exit('output %d: %s at %r through the SDK, %s at %r directly'
                     % (k, a['status'], a['time'], b['status'], b['time']))
        for key in ('position', 'orientation'):
            for axis, value in b[key].items():
                if abs(a[key][axis] - value) > 1e-9:
                    sys.exit('output %d: %s.%s %r through the SDK, %r directly'
                             % (k, key, axis, a[key][axis], value))
    print('%d outputs agree' % len(direct))

    with_slam = run(sdk, recording, os.path.join(out_dir, 'sdk_slam.jsonl'), '--slam')
    if [a['time'] for a in with_slam] != [b['time'] for b in direct]:
        sys.exit('with SLAM: %d outputs at other times than the %d without' % (len(with_slam), len(direct)))
    if with_slam[-1]['status'] != 'TRACKING':
        sys.exit('with SLAM: last output %s' % with_slam[-1]['status'])
    # SLAM corrections of a short, drift-free run are centimetres.
    worst = max(sum((a['position'][k] - b['position'][k]) ** 2 for k in 'xyz') ** 0.5
                for a, b in zip(with_slam, direct))
    if worst > 0.1:
        sys.exit('with SLAM: positions up to %.3f m from the odometry\'s' % worst)
    print('with SLAM: %d outputs, at most %.3f m from the odometry alone' % (len(with_slam), worst))


if __name__ == '__main__':
    main()
