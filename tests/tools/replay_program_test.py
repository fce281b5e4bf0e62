"""Runs the replay program on whole recordings and checks the JSON lines it writes.

usage: replay_program_test.py PROGRAM EVALUATE OUT_DIR SCORED_RECORDING... -- REAL_RECORDING

Every recording must be replayed completely and tracked all along: from the first output on (within
the first second of frames) one output per frame set, at its time and in order, each TRACKING. The recordings before "--" have ground truth: their trajectory error after yaw
alignment must stay below 1 % of the path length. The option handling is checked on the real one.
"""
import json
import os
import shutil
import subprocess
import sys

FIRST_OUTPUT_WITHIN_S = 1.0
TIME_TOLERANCE_S = 1e-6


def frame_times(recording):
    times = []
    with open(os.path.join(recording, 'data.jsonl')) as data:
        for line in data:
            if '"frames"' in line:
                times.append(json.loads(line)['time'])
    return times


def replay(program, arguments):
    return subprocess.run([program] + arguments, capture_output=True, text=True)


def read_outputs(path):
    with open(path) as lines:
        return [json.loads(line) for line in lines]


def check_complete(name, outputs, times, failures):
    # Outputs start once the odometry is initialised; from then on every frame set has one. The
    # engine's time arithmetic may move a time by a rounding step.
    output_times = [o['time'] for o in outputs]
    first = next((i for i, t in enumerate(times) if output_times and abs(t - output_times[0]) < TIME_TOLERANCE_S), -1)
    if first < 0 or len(output_times) != len(times) - first or any(
            abs(a - b) >= TIME_TOLERANCE_S for a, b in zip(output_times, times[first:])):
        failures.append('%s: %d outputs for %d frame sets, not one per frame set at its time from the first on'
                        % (name, len(outputs), len(times)))
        return
    if times[first] - times[0] > FIRST_OUTPUT_WITHIN_S:
        failures.append('%s: first output %.2f s after the first frame' % (name, times[first] - times[0]))
    lost = [o['time'] for o in outputs if o['status'] != 'TRACKING']
    if lost:
        failures.append('%s: %d outputs not TRACKING, the first at %.3f s' % (name, len(lost), lost[0]))


def check_recording(program, evaluate, out_dir, recording, scored, failures):
    name = os.path.basename(os.path.normpath(recording))
    outputs = os.path.join(out_dir, name + '.jsonl')
    result = replay(program, ['-i=' + recording, '-o=' + outputs])
    if result.returncode != 0:
        failures.append('%s: exit status %d: %s' % (name, result.returncode, result.stderr))
        return
    check_complete(name, read_outputs(outputs), frame_times(recording), failures)
    if not scored:
        return
    score = json.loads(subprocess.run([sys.executable, evaluate, recording, outputs, '--align', 'yaw'],
                                      check=True, capture_output=True, text=True).stdout)
    ate, length = score['ate_m']['rmse'], score['path_length_m']
    print('%s: ATE %.4f m over %.2f m' % (name, ate, length))
    if not ate < 0.01 * length:
        failures.append('%s: ATE %.4f m is above 1 %% of the path length %.2f m' % (name, ate, length))


def check_options(program, out_dir, recording, failures):
    outputs = os.path.join(out_dir, 'options.jsonl')
    map_path = os.path.join(out_dir, 'never-written.bin')
    cases = [
        # (arguments, exit status, text expected in standard output or standard error)
        (['-help'], 0, 'Supported arguments'),
        (['-o=' + outputs], 1, 'inputPath'),
        (['-i=' + os.path.join(out_dir, 'no-such-recording'), '-o=' + outputs], 1, 'no-such-recording'),
        (['-i=' + recording, '-o=' + os.path.join(out_dir, 'no-such-folder', 'out.jsonl')], 1, 'no-such-folder'),
        (['-i=' + recording, '-o=' + outputs, '-noSuchKey=1'], 1, 'noSuchKey'),
        (['-i=' + recording, '-o=' + outputs, '-maxFrames=abc'], 1, 'maxFrames'),
        (['-i=' + recording, '-o=' + outputs, '-outputType=tail'], 1, 'outputType'),
        # Outputs the settings would skip are refused before the replay; inputs go unread, with a warning.
        (['-i=' + recording, '-mapSavePath=' + map_path, '-trajectoryPath=' + map_path], 1,
         'mapSavePath, trajectoryPath need SLAM'),
        (['-i=' + recording, '-reconstructionMeshOutputPath=' + map_path], 1, 'reconstructionMeshOutputPath needs SLAM'),
        (['-i=' + recording, '-maxFrames=3', '-fixedMap=true', '-mapLoadPath=' + map_path], 0,
         'mapLoadPath needs SLAM, which is off: not used'),
        (['-i=' + recording, '-maxFrames=3', '-aprilTagPath=' + map_path], 0, 'aprilTagPath needs SLAM, which is off: not used'),
        (['-i=' + recording, '-useSlam=true', '-reconstructionMeshOutputPath=' + map_path], 1,
         'reconstructionEnabled is off'),
        (['-i=' + recording, '-useSlam=true', '-mapSavePath=' + out_dir], 1, 'is a folder'),
    ]
    for arguments, status, text in cases:
        result = replay(program, arguments)
        if result.returncode != status or text not in result.stdout + result.stderr:
            failures.append('%s: exit status %d, expected %d with "%s" in: %s%s'
                            % (' '.join(arguments), result.returncode, status, text, result.stdout, result.stderr))
    # What a replay records replays with all its frame sets; the internal frame sets, which are not
    # recorded, refuse recording before anything is written.
    for options, refusal in (([], None), (['-useInputFrameSets=true'], None),
                             (['-useFrameSets=true'], '-useFrameSets (-f) feeds frame sets that are not recorded')):
        recorded = os.path.join(out_dir, 'recorded' + ''.join(options))
        shutil.rmtree(recorded, ignore_errors=True)
        result = replay(program, ['-i=' + recording, '-maxFrames=3', '-r=' + recorded] + options)
        name = 'recording with %s' % (options or 'no option')
        if refusal:
            if result.returncode != 1 or refusal not in result.stderr or os.path.exists(recorded):
                failures.append('%s: exit status %d, recording made %s, expected a failure with "%s": %s'
                                % (name, result.returncode, os.path.exists(recorded), refusal, result.stderr))
            continue
        again = replay(program, ['-i=' + recorded])
        if result.returncode != 0 or again.returncode != 0 or 'murvex-replay: 3 frame sets' not in again.stderr:
            failures.append('%s: exit status %d, its replay %d, expected 0 and 3 frame sets: %s%s'
                            % (name, result.returncode, again.returncode, result.stderr, again.stderr))
    # A live engine without SLAM records the SLAM files it was given in vio_config.yaml: its recording
    # replays, with one warning naming them, and writes none of them.
    engine_made = os.path.join(out_dir, 'engine-made')
    os.makedirs(engine_made, exist_ok=True)
    for name in os.listdir(recording):
        link = os.path.join(engine_made, name)
        if name != 'vio_config.yaml' and not os.path.lexists(link):
            os.symlink(os.path.join(os.path.abspath(recording), name), link)
    with open(os.path.join(engine_made, 'vio_config.yaml'), 'w') as config:
        config.write('useSlam: false\nmapSavePath: %s\nmapLoadPath: %s\naprilTagPath: %s\n' % (map_path, map_path, map_path))
    result = replay(program, ['-i=' + engine_made, '-maxFrames=3'])
    warning = 'Murvex WARN: mapSavePath, mapLoadPath, aprilTagPath need SLAM, which is off: not used.'
    if result.returncode != 0 or result.stderr.count(warning) != 1 or os.path.exists(map_path):
        failures.append('recording with SLAM files made without SLAM: exit status %d, expected 0 with "%s" once: %s'
                        % (result.returncode, warning, result.stderr))
    # The frame limit, through its short name, beside a parameter key (mono on a stereo recording).
    result = replay(program, ['-i=' + recording, '-o=' + outputs, '-frames=40', '-useStereo=false'])
    if result.returncode != 0:
        failures.append('-frames=40: exit status %d: %s' % (result.returncode, result.stderr))
    else:
        # The limit also cuts the IMU samples after the last frame set, which may then stay unprocessed.
        limited = read_outputs(outputs)
        times = frame_times(recording)
        check_complete('-frames=40 -useStereo=false', limited,
                       times[:40] if limited and abs(limited[-1]['time'] - times[39]) < TIME_TOLERANCE_S else times[:39],
                       failures)


def main():
    program, evaluate, out_dir = sys.argv[1:4]
    separator = sys.argv.index('--')
    scored, real = sys.argv[4:separator], sys.argv[separator + 1]
    os.makedirs(out_dir, exist_ok=True)
    failures = []
    for recording in scored:
        check_recording(program, evaluate, out_dir, recording, True, failures)
    check_recording(program, evaluate, out_dir, real, False, failures)
    check_options(program, out_dir, real, failures)
    if failures:
        sys.exit('\n'.join(failures))


if __name__ == '__main__':
    main()
