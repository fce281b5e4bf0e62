"""Runs the odometry program with settings the engine refuses and with pyramid levels beyond the
picture's.

usage: vio_sim_run_settings_test.py RUNNER RECORDING OUT_DIR

Every refused setting ends the program with status 1 and a message naming its key, before any
frame is read. Levels above the picture's last run like it: status 0 and outputs.
"""
import os
import subprocess
import sys

REFUSED = [
    ('-monoTrackFraction=-1', 'monoTrackFraction'),
    ('-maxTracks=0', 'maxTracks'),
    ('-opticalFlowWindowSize=2', 'opticalFlowWindowSize'),
    ('-opticalFlowMaxLevel=-1', 'opticalFlowMaxLevel'),
    ('-subPixelWindowSize=0', 'subPixelWindowSize'),
    ('-maxImuGap=-1', 'maxImuGap'),
]
LEVELS = [14, 40, 2147483647]
FRAMES = 20


def main():
    runner, recording, out_dir = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    outputs = os.path.join(out_dir, 'outputs.jsonl')
    failures = []
    for setting, key in REFUSED:
        run = subprocess.run([runner, recording, outputs, setting], capture_output=True, text=True)
        if run.returncode != 1 or key not in run.stderr:
            failures.append('%s: status %d, %r' % (setting, run.returncode, run.stderr[-300:]))
    for level in LEVELS:
        setting = '-opticalFlowMaxLevel=%d' % level
        if os.path.exists(outputs):
            os.remove(outputs)
        run = subprocess.run([runner, recording, outputs, '--max-frames', str(FRAMES), setting],
                             capture_output=True, text=True)
        published = 0
        if run.returncode == 0:
            with open(outputs) as lines:
                published = sum(1 for _ in lines)
        if run.returncode != 0 or published == 0:
            failures.append('%s: status %d, %d outputs, %r' % (setting, run.returncode, published, run.stderr[-300:]))
    if failures:
        sys.exit('\n'.join(failures))


if __name__ == '__main__':
    main()
