"""Runs the odometry end to end on a rendered recording and scores it with vio-sim's evaluate.py.

usage: vio_sim_end_to_end.py RUNNER RECORDING EVALUATE OUTPUT_DIR [runner options]
Fails when the run fails, the odometry was reset or lost tracking, the trajectory error after yaw
alignment is above 1 % of the path length, or less than 80 % of the frames have an output (loose
bounds: a diverging or silent odometry fails, a slightly worse one passes).
"""
import json
import os
import re
import subprocess
import sys


def main():
    runner, recording, evaluate, out_dir = sys.argv[1:5]
    options = sys.argv[5:]
    os.makedirs(out_dir, exist_ok=True)
    outputs = os.path.join(out_dir, 'outputs%s.jsonl' % ''.join(o.strip('-') for o in options))
    run = subprocess.run([runner, recording, outputs] + options, check=True, stderr=subprocess.PIPE, text=True)
    sys.stderr.write(run.stderr)
    counts = re.search(r'resets (\d+), tracking lost (\d+) times', run.stderr)
    if not counts:
        sys.exit('the runner did not report its resets')
    if counts.group(1) != '0' or counts.group(2) != '0':
        sys.exit('the odometry was reset %s times and lost tracking %s times' % counts.groups())
    result = subprocess.run([sys.executable, evaluate, recording, outputs, '--align', 'yaw'],
                            check=True, capture_output=True, text=True)
    score = json.loads(result.stdout)
    ate, length, coverage = score['ate_m']['rmse'], score['path_length_m'], score['coverage']
    print('ATE %.4f m over %.2f m, coverage %.3f' % (ate, length, coverage))
    if not ate < 0.01 * length:
        sys.exit('ATE %.4f m is above 1 %% of the path length %.2f m' % (ate, length))
    if not coverage >= 0.8:
        sys.exit('coverage %.3f is below 0.8' % coverage)


if __name__ == '__main__':
    main()
