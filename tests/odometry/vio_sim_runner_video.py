"""Runs the simulation runner on a recording whose pictures are videos and checks that every
frames line of data.jsonl became a frame step and that outputs came out.

usage: vio_sim_runner_video.py RUNNER RECORDING OUTPUT_DIR
"""
import os
import re
import subprocess
import sys


def main():
    runner, recording, out_dir = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    outputs = os.path.join(out_dir, 'outputs.jsonl')
    run = subprocess.run([runner, recording, outputs], check=True, stderr=subprocess.PIPE, text=True)
    sys.stderr.write(run.stderr)
    with open(os.path.join(recording, 'data.jsonl')) as f:
        frames = sum(1 for line in f if '"frames"' in line)
    counts = re.search(r'frames (\d+), frame steps (\d+), outputs (\d+)', run.stderr)
    if not counts:
        sys.exit('the runner did not report its counts')
    read, steps, published = (int(n) for n in counts.groups())
    if not read == steps == frames:
        sys.exit('%d frames lines, %d frame sets read, %d frame steps' % (frames, read, steps))
    if published == 0:
        sys.exit('no outputs')


if __name__ == '__main__':
    main()
