"""Saves the SLAM map of a stereo, a mono and an RGB-D replay and loads each in a second replay.

usage: replay_saved_maps_test.py PROGRAM OUT_DIR STEREO_RECORDING RGBD_RECORDING

Every map the engine writes must load: the second replay of each recording reads the first one's
map (-mapLoadPath with -fixedMap) and must finish without an error. Fails when a first run writes
no map, or when a run exits non-zero or prints an error or a failed SLAM step.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                'bench'))
import mesh_accuracy  # noqa: E402

FRAMES = 150
SLAM_KEYS = ['-useSlam=true', '-slamAsync=false']


def replay(program, arguments):
    return subprocess.run([program] + arguments, capture_output=True, text=True)


def problems(result):
    """The lines of a run that tell of a failure."""
    if result.returncode != 0:
        return ['exit status %d: %s' % (result.returncode, result.stderr.strip())]
    return [line for line in result.stderr.splitlines() if 'ERROR' in line or 'failed' in line]


def main():
    program, out_dir, stereo, rgbd = sys.argv[1:5]
    os.makedirs(out_dir, exist_ok=True)
    # The engine tracks an RGB-D camera as a stereo pair whose second view sits at calibration camera 1.
    rgbd_keys = ['-calibrationPath=' + mesh_accuracy.rgbd_calibration(rgbd, out_dir, 0.3)]
    sessions = [('stereo', stereo, []), ('mono', stereo, ['-useStereo=false']), ('rgbd', rgbd, rgbd_keys)]
    failures = []
    for name, recording, keys in sessions:
        path = os.path.join(out_dir, name + '-map.bin')
        if os.path.exists(path):
            os.remove(path)
        common = ['-i=' + recording, '-o=' + os.path.join(out_dir, name + '.jsonl'), '-frames=%d' % FRAMES]
        saved = replay(program, common + SLAM_KEYS + keys + ['-mapSavePath=' + path])
        failures += ['%s, saving: %s' % (name, p) for p in problems(saved)]
        if not os.path.exists(path):
            failures.append('%s: no map was written' % name)
            continue
        loaded = replay(program, common + SLAM_KEYS + keys + ['-mapLoadPath=' + path, '-fixedMap=true'])
        failures += ['%s, loading: %s' % (name, p) for p in problems(loaded)]
        print('%s: map of %d bytes saved and loaded' % (name, os.path.getsize(path)))
    if failures:
        sys.exit('\n'.join(failures))


if __name__ == '__main__':
    main()
