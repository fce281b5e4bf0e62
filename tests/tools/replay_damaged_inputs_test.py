"""Replays damaged copies of a recording and bad SLAM file settings.

usage: replay_damaged_inputs_test.py PROGRAM RECORDING OUT_DIR PART

PART is one of the groups of CHECKS: each is a test of its own, so that they run side by side and
each one's time guard stays far above its normal time (every replay starts several ffmpeg and
ffprobe processes, which a loaded machine makes slow).

Data that jumps forward in time (30 s, 1e9 s) after frame set 100 must not be reported as tracking
through the jump. An accelerometer burst the filter cannot integrate or one frame line far in the
past neither aborts the run nor stops its outputs. A line that cannot be replayed fails the run
wherever it is, the last line too. A
SLAM file, trajectory or mesh that cannot be read or written ends the run with one error naming it
and a non-zero exit status; a run too short for a key frame says why no map was written. A
recording without frame sets fails saying what it lacks (one whose video is missing, or is no regular
file, or whose calibration is none, at the start), and a calibration under which nothing comes out
says why.
"""
import json
import math
import os
import subprocess
import sys
import time

JUMP_AFTER_FRAME = 100
# The recording's rig moves a few metres at walking speed.
MAX_DISTANCE_M = 20.0
MAX_SPEED_M_S = 10.0
# Damaged runs replay 150 frame sets, the last at 8.45 s: tracking must be back well before.
DAMAGED_RUN_FRAMES = 150
TRACKING_UNTIL_S = 8.0
# Refused runs end in a second: only a run waiting for ever reaches this.
HANG_GUARD_S = 120


def edited_copy(recording, out_dir, name, edit, replaced=()):
    """The recording with data.jsonl's lines (texts) passed through `edit`; the other entries are
    links, except those named in `replaced`, which the caller writes."""
    folder = os.path.join(out_dir, name)
    os.makedirs(folder, exist_ok=True)
    for entry in os.listdir(recording):
        target = os.path.join(folder, entry)
        if entry != 'data.jsonl' and entry not in replaced and not os.path.lexists(target):
            os.symlink(os.path.abspath(os.path.join(recording, entry)), target)
    with open(os.path.join(recording, 'data.jsonl')) as source:
        lines = source.read().splitlines()
    with open(os.path.join(folder, 'data.jsonl'), 'w') as out:
        out.writelines(text + '\n' for text in edit(lines))
    return folder


def line_edits(edit):
    """An edit of data.jsonl's texts that passes each parsed line to `edit(line, frame sets before it)`."""
    def edit_lines(lines):
        frames = 0
        for text in lines:
            line = json.loads(text)
            edit(line, frames)
            if 'frames' in line:
                frames += 1
            yield json.dumps(line)
    return edit_lines


def shifted_copy(recording, out_dir, name, shift):
    """The recording with every line after frame set JUMP_AFTER_FRAME moved `shift` seconds later."""
    def shift_line(line, frames):
        if frames > JUMP_AFTER_FRAME and 'time' in line:
            line['time'] += shift
    return edited_copy(recording, out_dir, name, line_edits(shift_line))


def replay(program, arguments):
    return subprocess.run([program] + arguments, capture_output=True, text=True)


def replay_beside_fifo(program, arguments, fifo):
    """replay() of a run that may wait for a writer of `fifo`, and whether it did: past a hang guard far
    above the run's normal time, a writer comes and goes until the run ends, so that the waiting
    reader (the program or its ffprobe) sees the end of its data."""
    process = subprocess.Popen([program] + arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        stdout, stderr = process.communicate(timeout=HANG_GUARD_S)
        return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr), False
    except subprocess.TimeoutExpired:
        while process.poll() is None:
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:  # no reader at this moment
                pass
            time.sleep(0.01)
        stdout, stderr = process.communicate()
        return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr), True


def check_jump(program, recording, out_dir, name, shift, failures):
    folder = shifted_copy(recording, out_dir, name, shift)
    outputs_path = os.path.join(out_dir, name + '.jsonl')
    result = replay(program, ['-i=' + folder, '-o=' + outputs_path])
    if result.returncode != 0:
        failures.append('%s: exit status %d: %s' % (name, result.returncode, result.stderr))
        return
    with open(outputs_path) as lines:
        tracking = [json.loads(line) for line in lines]
    tracking = [o for o in tracking if o['status'] == 'TRACKING']
    if not tracking:
        failures.append('%s: no output is TRACKING' % name)
        return
    previous = None
    for output in tracking:
        p = output['position']
        position = (p['x'], p['y'], p['z'])
        if math.dist(position, (0, 0, 0)) > MAX_DISTANCE_M:
            failures.append('%s: TRACKING at %.1f m from the start, at %.3f s' % (name, math.dist(position, (0, 0, 0)),
                                                                                  output['time']))
            return
        if previous:
            dt = output['time'] - previous[0]
            speed = math.dist(position, previous[1]) / dt if dt > 0 else math.inf
            if speed > MAX_SPEED_M_S:
                failures.append('%s: TRACKING at %.1f m/s, at %.3f s' % (name, speed, output['time']))
                return
        previous = (output['time'], position)
    print('%s: %d TRACKING outputs, the last at %.3f s' % (name, len(tracking), tracking[-1]['time']))


def accelerometer_burst(line, frames):
    """Accelerometer x of 1e30 from 4.0 to 5.3 s: too long a gap of usable samples, the back end is rebuilt."""
    sensor = line.get('sensor')
    if sensor and sensor['type'] == 'accelerometer' and 4.0 <= line['time'] <= 5.3:
        sensor['values'][0] = 1e30


def far_past_frame(line, frames):
    """One frame line in the middle with a time long before every other."""
    if 'frames' in line and frames == JUMP_AFTER_FRAME:
        line['time'] = -1e18


def check_damaged_lines(program, recording, out_dir, failures):
    """Damaged lines end neither the run nor its outputs: it tracks again until the end of the run."""
    for name, edit in [('accelerometer-burst', accelerometer_burst), ('far-past-frame', far_past_frame)]:
        folder = edited_copy(recording, out_dir, name, line_edits(edit))
        outputs_path = os.path.join(out_dir, name + '.jsonl')
        result = replay(program, ['-i=' + folder, '-o=' + outputs_path, '-maxFrames=%d' % DAMAGED_RUN_FRAMES])
        if result.returncode != 0:
            failures.append('%s: exit status %d: %s' % (name, result.returncode, result.stderr[-2000:]))
            continue
        with open(outputs_path) as lines:
            tracking = [o['time'] for o in map(json.loads, lines) if o['status'] == 'TRACKING']
        if not tracking or tracking[-1] < TRACKING_UNTIL_S:
            failures.append('%s: the last TRACKING output is at %s s' % (name, tracking[-1] if tracking else None))


def slam_run(recording, out_dir):
    return ['-i=' + recording, '-o=' + os.path.join(out_dir, 'files.jsonl'), '-useSlam=true']


def check_file_errors(program, slam, cases, failures):
    """Each case's settings end the run with a failure and one error line naming its file."""
    for settings, named in cases:
        result = replay(program, slam + settings)
        errors = [line for line in result.stderr.splitlines() if named in line]
        if result.returncode == 0 or len(errors) != 1:
            failures.append('%s: exit status %d and %d lines naming the file, expected a failure and one: %s'
                            % (' '.join(settings), result.returncode, len(errors), result.stderr))


def check_slam_files(program, recording, out_dir, failures):
    """Maps and tag files that cannot be read or written, and settings refused when the engine is built."""
    corrupt_map = os.path.join(out_dir, 'corrupt.bin')
    with open(corrupt_map, 'w') as out:
        out.write('not a map')
    malformed_tags = os.path.join(out_dir, 'malformed.json')
    with open(malformed_tags, 'w') as out:
        out.write('[{')
    missing = os.path.join(out_dir, 'no-such-folder')
    check_file_errors(program, slam_run(recording, out_dir), [
        # (settings, the file the error must name)
        (['-mapSavePath=' + os.path.join(missing, 'map.bin')], os.path.join(missing, 'map.bin')),
        (['-mapSavePath=/dev/full'], '/dev/full'),  # a full disk when the map is written at the end
        (['-fixedMap=true', '-mapLoadPath=' + os.path.join(missing, 'map.bin')], os.path.join(missing, 'map.bin')),
        (['-fixedMap=true', '-mapLoadPath=' + corrupt_map], corrupt_map),
        (['-aprilTagPath=' + os.path.join(missing, 'tags.json')], os.path.join(missing, 'tags.json')),
        (['-aprilTagPath=' + malformed_tags], malformed_tags),
        # point-to-plane ICP on stereo-depth clouds made without normals, refused when the engine is built
        (['-icpEnabled=true', '-useRectification=true', '-keyframeDepthFrames=true', '-stereoDepthEnabled=true'],
         'depthCloudNormals'),
    ], failures)


def check_output_files(program, recording, out_dir, failures):
    """Trajectories and meshes that cannot be written; a run too short for a key frame writes no map."""
    slam = slam_run(recording, out_dir)
    plain_file = os.path.join(out_dir, 'plain-file')
    with open(plain_file, 'w') as out:
        out.write('x')
    # Stereo depth gives the key frames the clouds a mesh is made of; 60 frame sets make a few.
    mesh = ['-reconstructionEnabled=true', '-useRectification=true', '-keyframeDepthFrames=true',
            '-stereoDepthEnabled=true', '-maxFrames=60']
    check_file_errors(program, slam, [
        (['-trajectoryPath=/dev/full', '-maxFrames=60'], '/dev/full'),
        (mesh + ['-reconstructionMeshOutputPath=/dev/full'], '/dev/full'),
        (mesh + ['-reconstructionMeshOutputPath=' + os.path.join(plain_file, 'sub', 'mesh.obj')],
         os.path.join(plain_file, 'sub', 'mesh.obj')),
    ], failures)

    short_map = os.path.join(out_dir, 'short.bin')
    result = replay(program, slam + ['-maxFrames=3', '-mapSavePath=' + short_map])
    if result.returncode != 0 or 'no map written to ' + short_map not in result.stderr or os.path.exists(short_map):
        failures.append('-maxFrames=3 with a map to save: exit status %d, map written %s: %s'
                        % (result.returncode, os.path.exists(short_map), result.stderr))


def check_line_errors(program, recording, out_dir, failures):
    """A frame line with a negative number, which the engine refuses, as frame line 100 and as the
    last line of data cut after frame line 40."""
    def bad_frame_line(last):
        def edit(lines):
            frames = [i for i, text in enumerate(lines) if '"frames"' in text]
            index = frames[40] if last else frames[100]
            line = json.loads(lines[index])
            line['number'] = -1
            return lines[:index] + [json.dumps(line)] + ([] if last else lines[index + 1:])
        return edit
    for name, last in (('bad-frame-number-inside', False), ('bad-frame-number-last', True)):
        folder = edited_copy(recording, out_dir, name, bad_frame_line(last))
        result = replay(program, ['-i=' + folder])
        if result.returncode == 0 or 'frame number' not in result.stderr:
            failures.append('%s: exit status %d, expected a failure naming the frame number: %s'
                            % (name, result.returncode, result.stderr))


def check_empty_runs(program, recording, out_dir, failures):
    """Recordings that give the engine no frame set (a video missing, a FIFO in its place or a device as
    the calibration are refused at the start), and calibrations under which no output comes."""
    cut_video = os.path.join(out_dir, 'cut-video')
    edited_copy(recording, out_dir, 'cut-video', lambda lines: lines, replaced=('data.mkv',))
    video = os.path.join(cut_video, 'data.mkv')
    if os.path.islink(video):  # never write through a link into the recording
        os.remove(video)
    with open(os.path.join(recording, 'data.mkv'), 'rb') as source, open(video, 'wb') as out:
        out.write(source.read(5000))
    fifo_video = edited_copy(recording, out_dir, 'fifo-video', lambda lines: lines, replaced=('data.mkv',))
    if not os.path.exists(os.path.join(fifo_video, 'data.mkv')):
        os.mkfifo(os.path.join(fifo_video, 'data.mkv'))
    zero_calibration = edited_copy(recording, out_dir, 'zero-calibration', lambda lines: lines,
                                   replaced=('calibration.json',))
    if not os.path.lexists(os.path.join(zero_calibration, 'calibration.json')):
        os.symlink('/dev/zero', os.path.join(zero_calibration, 'calibration.json'))
    empty = [
        # (folder, text expected in standard error)
        (edited_copy(recording, out_dir, 'empty-data', lambda lines: []), 'has no frame lines'),
        (edited_copy(recording, out_dir, 'version-only', lambda lines: lines[:1]), 'has no frame lines'),
        (edited_copy(recording, out_dir, 'no-frame-lines', lambda lines: [t for t in lines if '"frames"' not in t]),
         'has no frame lines'),
        (cut_video, 'gave pictures for none of its 200 frame lines'),
        # The frame lines have pictures of camera 0: its video is needed and must be a regular file.
        (edited_copy(recording, out_dir, 'no-video', lambda lines: lines, replaced=('data.mkv',)),
         'have pictures of camera 0, but the recording has no video of it (data.mov, data.avi, data.mp4, data.mkv, '
         'data.bin or frames1/00000000.png in '),
        (fifo_video, 'Could not open video: %s is a FIFO, not a regular file.' % os.path.join(fifo_video, 'data.mkv')),
        (zero_calibration, '%s is a character device, not a regular file.'
         % os.path.join(zero_calibration, 'calibration.json')),
    ]
    for folder, text in empty:
        result, hung = replay_beside_fifo(program, ['-i=' + folder], os.path.join(folder, 'data.mkv'))
        if hung or result.returncode == 0 or text not in result.stderr:
            failures.append('%s: exit status %d%s, expected a failure with "%s": %s'
                            % (os.path.basename(folder), result.returncode, ' after waiting for a FIFO' if hung else '',
                               text, result.stderr))

    with open(os.path.join(recording, 'calibration.json')) as source:
        calibration = json.load(source)
    for focal_length in (1e300, 1e20):
        for camera in calibration['cameras']:
            camera['focalLengthX'] = camera['focalLengthY'] = focal_length
        path = os.path.join(out_dir, 'focal-%g.json' % focal_length)
        with open(path, 'w') as out:
            json.dump(calibration, out)
        outputs_path = os.path.join(out_dir, 'focal-%g.jsonl' % focal_length)
        # The odometry tracks from the 15th frame set on with the recording's own calibration.
        result = replay(program, ['-i=' + recording, '-o=' + outputs_path, '-calibrationPath=' + path,
                                  '-maxFrames=40'])
        with open(outputs_path) as lines:
            written = lines.read()
        # Either the run fails with its reason or it says why no output came.
        said = result.returncode != 0 or 'no output: ' in result.stderr
        if written or not said:
            failures.append('focal length %g: exit status %d, %d bytes of outputs, expected none and a reason: %s'
                            % (focal_length, result.returncode, len(written), result.stderr))


def jumps(program, recording, out_dir, failures):
    check_jump(program, recording, out_dir, 'jump-30s', 30.0, failures)
    check_jump(program, recording, out_dir, 'jump-1e9s', 1e9, failures)


CHECKS = {
    'jumps': jumps,
    'damaged-lines': check_damaged_lines,
    'slam-files': check_slam_files,
    'output-files': check_output_files,
    'line-errors': check_line_errors,
    'empty-runs': check_empty_runs,
}


def main():
    program, recording, out_dir, part = sys.argv[1:5]
    out_dir = os.path.join(out_dir, part)
    os.makedirs(out_dir, exist_ok=True)
    failures = []
    CHECKS[part](program, recording, out_dir, failures)
    if failures:
        sys.exit('\n'.join(failures))


if __name__ == '__main__':
    main()
