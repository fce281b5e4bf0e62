#!/usr/bin/env python3
"""Accuracy and speed of the odometry on four rendered 40 s sequences (run by hand, never in CI).

usage: bench/odometry_accuracy.py [--build DIR] [--cache DIR] [--core N] [--sequences NAME,...]
                                  [--no-mono] [--render-cpus LIST]

Renders the sequences once with vio-sim's simulate.py into the cache folder (two at a time),
runs tools/murvex_vio_sim_run on each, stereo and mono, pinned to one core with taskset and
without the "vio" thread (times per frame set: the processing thread's CPU time, its wall time
beside it), scores every run with vio-sim's evaluate.py after yaw alignment and
prints one table. Exit status 1 when a stereo run misses a requirement: a reset or a loss of
tracking, ATE at or above 0.5 % of the path length, coverage below 0.95.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# (trajectory, seed): the sequences the figures are quoted for.
SEQUENCES = (('handheld', 1), ('figure8', 2), ('drone', 3), ('slow', 4))
DURATION_S = 40
MAX_ATE_SHARE = 0.005
MIN_COVERAGE = 0.95


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build', 'release'), help='build tree with the runner')
    ap.add_argument('--cache', default=os.path.join(ROOT, 'build', 'odometry-accuracy'),
                    help='folder of the rendered sequences and the run outputs')
    ap.add_argument('--shared', default=os.environ.get('MURVEX_SHARED_DIR', os.path.join(ROOT, '..', 'shared')),
                    help='the shared folder holding tools/vio-sim')
    ap.add_argument('--core', type=int, default=5, help='the one CPU core every run is pinned to')
    ap.add_argument('--render-cpus', default=None, help='taskset CPU list for rendering (default: any)')
    ap.add_argument('--sequences', default=None, help='comma-separated names such as handheld-s1 (default: all)')
    ap.add_argument('--no-mono', action='store_true', help='skip the mono runs')
    return ap.parse_args()


def pinned(cpus, command):
    return (['taskset', '-c', str(cpus)] if cpus is not None else []) + command


def render(simulate, folder, trajectory, seed, cpus):
    """Renders into a scratch folder first, so that an interrupted render is never reused."""
    if os.path.exists(os.path.join(folder, 'sim.json')):
        return
    scratch = folder + '.partial'
    shutil.rmtree(scratch, ignore_errors=True)
    command = [sys.executable, simulate, scratch, '--duration', str(DURATION_S), '--trajectory', trajectory,
               '--seed', str(seed), '--jobs', '2']
    subprocess.run(pinned(cpus, command), check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(folder, ignore_errors=True)
    os.rename(scratch, folder)


def number(pattern, text, default=None):
    m = re.search(pattern, text)
    return float(m.group(1)) if m else default


def run(args, runner, evaluate, name, recording, mono):
    out_dir = os.path.join(args.cache, 'runs')
    os.makedirs(out_dir, exist_ok=True)
    outputs = os.path.join(out_dir, '%s-%s.jsonl' % (name, 'mono' if mono else 'stereo'))
    command = pinned(args.core, [runner, recording, outputs] + (['--mono'] if mono else []))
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
    return {
        'sequence': name,
        'cameras': 'mono' if mono else 'stereo',
        'path_m': score.get('path_length_m'),
        'ate_m': ate,
        'ate_pct': 100.0 * ate / score['path_length_m'] if ate is not None and score.get('path_length_m') else None,
        'final_drift_pct': score.get('final_drift_pct'),
        'coverage': score.get('coverage', 0.0),
        'first_tracking_s': number(r'first TRACKING output [-\d.]+ s \(([-\d.]+) s after', log),
        'median_ms': number(r'frame step: median ([\d.]+) ms', log),
        'p90_ms': number(r'frame step: median [\d.]+ ms, 90th percentile ([\d.]+) ms', log),
        'wall_median_ms': number(r'wall time: median ([\d.]+) ms', log),
        'resets': int(number(r'resets (\d+)', log, -1)),
        'losses': int(number(r'tracking lost (\d+) times', log, -1)),
    }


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
    header = ('sequence', 'cams', 'path m', 'ATE cm', 'ATE %', 'drift %', 'cover', '1st TRK s', 'med ms',
              'p90 ms', 'wall med', 'resets', 'lost', 'verdict')
    rows = [header]
    for r in results:
        rows.append((r['sequence'], r['cameras'], fmt(r['path_m'], '.1f'),
                     fmt(r['ate_m'] * 100 if r['ate_m'] is not None else None, '.2f'), fmt(r['ate_pct'], '.3f'),
                     fmt(r['final_drift_pct'], '.3f'), fmt(r['coverage'], '.3f'), fmt(r['first_tracking_s'], '.2f'),
                     fmt(r['median_ms'], '.2f'), fmt(r['p90_ms'], '.2f'), fmt(r['wall_median_ms'], '.2f'),
                     str(r['resets']), str(r['losses']), verdict(r)))
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    for row in rows:
        print('  '.join(cell.rjust(w) for cell, w in zip(row, widths)))


def main():
    args = parse_args()
    runner = os.path.join(args.build, 'tools', 'murvex_vio_sim_run')
    vio_sim = os.path.join(args.shared, 'tools', 'vio-sim')
    simulate, evaluate = os.path.join(vio_sim, 'simulate.py'), os.path.join(vio_sim, 'evaluate.py')
    for path in (runner, simulate, evaluate):
        if not os.path.exists(path):
            sys.exit('missing %s (build the murvex_vio_sim_run target; --shared names the shared folder)' % path)
    wanted = args.sequences.split(',') if args.sequences else None
    sequences = [(t, s, '%s-s%d' % (t, s)) for t, s in SEQUENCES if wanted is None or '%s-s%d' % (t, s) in wanted]
    if not sequences:
        sys.exit('no sequence matches %s' % args.sequences)
    os.makedirs(args.cache, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for job in [pool.submit(render, simulate, os.path.join(args.cache, n), t, s, args.render_cpus)
                    for t, s, n in sequences]:
            job.result()

    results = []
    for mono in ([False] if args.no_mono else [False, True]):
        for _, _, name in sequences:
            results.append(run(args, runner, evaluate, name, os.path.join(args.cache, name), mono))
            print('%s %s done' % (name, results[-1]['cameras']), file=sys.stderr, flush=True)
    with open(os.path.join(args.cache, 'results.json'), 'w') as f:
        json.dump(results, f, indent=1)
    print('runs pinned to core %d; timings are rough on a loaded machine' % args.core)
    print_table(results)
    failed = [r for r in results if r['cameras'] == 'stereo' and verdict(r) != 'ok']
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
