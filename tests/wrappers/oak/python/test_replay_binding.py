"""murvex.Replay: configuration text, construction, callbacks, interruption and shut-down."""
import gc
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import murvex
import murvex_replay_testing
from hang_guard import HANG_GUARD_S

# Rendered recordings of cmake/MurvexSimRecordings.cmake: 1.5 s of stereo that gives outputs, and
# ten seconds of IMU samples with one tiny frame per second that take ten seconds in real time.
RECORDING = os.environ["MURVEX_SIM_STEREO_SHORT_DIR"]
LONG_RECORDING = os.environ["MURVEX_SIM_HANDHELD_IMU_DIR"]


def paced_seconds(recording):
    """How long a run paced at real time lasts at least: the span of the recording's frame lines."""
    with open(os.path.join(recording, "data.jsonl")) as data:
        times = [line["time"] for line in map(json.loads, data) if "frames" in line]
    return times[-1] - times[0]


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Unprintable:
    def __str__(self):
        raise ZeroDivisionError("no text")


@pytest.mark.parametrize(
    "configuration, text",
    [
        ({}, ""),
        ({"useSlam": True}, "useSlam: True\n"),
        # Items keep their order; values are Python's str of them, keys str or bytes.
        (
            {"b": 0.5, "a": None, "c": [1, 2], "d": "some/path x", b"e": 3, "f": Text("x: y")},
            "b: 0.5\na: None\nc: [1, 2]\nd: some/path x\ne: 3\nf: x: y\n",
        ),
    ],
)
def test_configuration_text(configuration, text):
    assert murvex_replay_testing.configurationYaml(configuration) == text


@pytest.mark.parametrize(
    "configuration",
    [
        {"useSlam: True #": 1},  # would set useSlam and comment out the rest of the line
        {"a\nuseSlam": True},
        {b"a\ruseSlam": True},
        {"": 1},
        {"&anchor useSlam": True},
        {"ok": 1, "camPoseCount": "12\nuseSlam: True"},
        {"camPoseCount": Text("12\r\nuseSlam: True")},
    ],
)
def test_configuration_that_would_inject_lines_is_refused_before_anything_is_built(configuration):
    with pytest.raises(ValueError):
        murvex_replay_testing.configurationYaml(configuration)
    # The folder does not exist: a replay that got as far as reading it would fail differently.
    with pytest.raises(ValueError):
        murvex.Replay("/nonexistent/recording", configuration=configuration)


def test_configuration_keys_and_values_that_do_not_convert():
    with pytest.raises(RuntimeError, match="Unable to cast"):
        murvex_replay_testing.configurationYaml({1: "x"})
    with pytest.raises(RuntimeError, match="Unable to cast"):
        murvex.Replay("/nonexistent/recording", None, {1: "x"})
    with pytest.raises(ZeroDivisionError):
        murvex.Replay("/nonexistent/recording", configuration={"a": Unprintable()})


def test_arguments_that_do_not_convert_raise_type_error():
    for arguments in [(3,), (RECORDING, 3), (RECORDING, None, [("a", 1)])]:
        with pytest.raises(TypeError):
            murvex.Replay(*arguments)


def run_with_mapper_callback(callback, keyword):
    if keyword:
        replay = murvex.Replay(RECORDING, mapperCallback=callback, configuration={"useSlam": True})
    else:
        replay = murvex.Replay(RECORDING, callback, {"useSlam": True})
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()


@pytest.mark.parametrize("keyword", [False, True])
def test_mapper_outputs_reach_the_python_callback(keyword):
    outputs = []
    run_with_mapper_callback(outputs.append, keyword)
    assert outputs and all(isinstance(output, murvex.mapping.MapperOutput) for output in outputs)
    # The last output, and only it, is final.
    assert [output.finalMap for output in outputs] == [False] * (len(outputs) - 1) + [True]
    key_frames = outputs[-1].map.keyFrames
    assert key_frames and list(key_frames) == sorted(key_frames)
    for key, key_frame in key_frames.items():
        assert isinstance(key_frame, murvex.mapping.KeyFrame) and key_frame.id == key
        primary = key_frame.frameSet.primaryFrame
        assert primary.depthScale == -1.0
        assert isinstance(primary.cameraPose, murvex.CameraPose)
    # Pictures come with the first output that lists a key frame.
    images = [key_frame.frameSet.primaryFrame.image for output in outputs
              for key_frame in output.map.keyFrames.values()]
    images = [image for image in images if image is not None]
    assert images
    for image in images:
        assert image.toArray().shape[:2] == (image.getHeight(), image.getWidth())
    # The frame set's views run in the engine: an undistorted copy keeps the picture's layout.
    frame_set = next(key_frame.frameSet for output in outputs for key_frame in output.map.keyFrames.values()
                     if key_frame.frameSet.primaryFrame.image is not None)
    undistorted = frame_set.getUndistortedFrame(frame_set.primaryFrame)
    assert isinstance(undistorted, murvex.mapping.Frame)
    original = frame_set.primaryFrame.image
    assert (undistorted.image.getWidth(), undistorted.image.getHeight(), undistorted.image.getColorFormat()) == (
        original.getWidth(), original.getHeight(), original.getColorFormat())
    with pytest.raises(ValueError, match="getUndistortedFrame called with null distortedFrame"):
        frame_set.getUndistortedFrame(None)
    with pytest.raises(ValueError, match="getAlignedDepthFrame called with null depth frame"):
        frame_set.getAlignedDepthFrame(frame_set.primaryFrame)
    with pytest.raises(TypeError):
        frame_set.getUndistortedFrame(original)
    updated = [output.updatedKeyFrames for output in outputs]
    assert any(updated)
    assert all(ids == sorted(ids) and all(isinstance(i, int) for i in ids) for ids in updated)


def test_a_mapper_callback_that_raises_is_reported_and_the_replay_goes_on(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_type))
    calls = []

    def failing(output):
        calls.append(output.finalMap)
        raise ValueError("callback failed")

    run_with_mapper_callback(failing, False)
    assert len(calls) > 1 and calls[-1] is True
    assert reported == [ValueError] * len(calls)


def test_configuration_reaches_the_engine():
    # Positional and keyword forms; an empty dictionary sets nothing.
    murvex.Replay(RECORDING).close()
    murvex.Replay(RECORDING, None, {}).close()
    murvex.Replay(RECORDING, None, {"camPoseCount": 12}).close()
    murvex.Replay(RECORDING, configuration={"camPoseCount": 12}).close()
    # The engine refuses a key that nothing reads: proof that the text got there.
    with pytest.raises(RuntimeError, match="notAKey"):
        murvex.Replay(RECORDING, configuration={"notAKey": 1})
    with pytest.raises(TypeError):
        murvex.Replay(RECORDING).setPlaybackSpeed("fast")


def replay_outputs(replay):
    outputs = []
    replay.setOutputCallback(outputs.append)
    replay.setPlaybackSpeed(-1)
    assert replay.runReplay() is None
    return outputs


def test_outputs_reach_the_python_callback_and_outlive_the_replay():
    replay = murvex.Replay(RECORDING)
    outputs = replay_outputs(replay)
    assert outputs
    assert all(isinstance(output, murvex.VioOutput) for output in outputs)
    times = [output.pose.time for output in outputs]
    assert times == sorted(times)
    # The data has been played: a second run returns at once.
    assert replay.runReplay() is None
    replay.close()
    del replay
    gc.collect()
    assert outputs[-1].pose.time == times[-1]


def test_the_extended_callback_gets_each_output_with_its_frames():
    replay = murvex.Replay(RECORDING)
    delivered = []
    replay.setExtendedOutputCallback(lambda output, frames: delivered.append((output, frames)))
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    assert delivered
    for output, frames in delivered:
        assert isinstance(output, murvex.VioOutput) and isinstance(frames, list)
        assert frames and all(isinstance(frame, murvex.Frame) for frame in frames)
        assert frames[0].index == 0 and frames[0].image is not None


def test_none_removes_the_callback_and_a_later_callback_replaces_it():
    replay = murvex.Replay(RECORDING)
    removed, replaced = [], []
    replay.setOutputCallback(removed.append)
    replay.setOutputCallback(None)
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay = murvex.Replay(RECORDING)
    replay.setOutputCallback(removed.append)
    replay.setOutputCallback(replaced.append)
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    assert replaced and not removed
    # The engine is gone once the data has been played.
    with pytest.raises(RuntimeError, match="engine is gone"):
        replay.setOutputCallback(None)


def test_a_callback_that_raises_is_reported_and_the_replay_goes_on(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_type))
    replay = murvex.Replay(RECORDING)
    calls = []

    def failing(output):
        calls.append(output)
        raise ValueError("callback failed")

    replay.setOutputCallback(failing)
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()
    assert len(calls) > 1
    assert reported == [ValueError] * len(calls)


def copy_with_bad_frame_number(folder, last):
    """RECORDING with a frame number the engine refuses, in its middle frame line or its last line."""
    for entry in os.listdir(RECORDING):
        if entry != "data.jsonl":
            os.symlink(os.path.join(RECORDING, entry), folder / entry)
    with open(os.path.join(RECORDING, "data.jsonl")) as source:
        lines = source.read().splitlines()
    frames = [i for i, text in enumerate(lines) if '"frames"' in text]
    index = frames[-1] if last else frames[len(frames) // 2]
    line = json.loads(lines[index])
    line["number"] = -1
    lines = lines[:index] + [json.dumps(line)] + ([] if last else lines[index + 1:])
    (folder / "data.jsonl").write_text("\n".join(lines) + "\n")
    return str(folder)


@pytest.mark.parametrize("last", [False, True])
def test_a_line_that_cannot_be_replayed_raises_also_when_it_is_the_last(tmp_path, last):
    replay = murvex.Replay(copy_with_bad_frame_number(tmp_path, last))
    replay.setPlaybackSpeed(-1)
    with pytest.raises(ValueError, match="frame number must not be negative"):
        replay.runReplay()
    replay.close()


def test_outputs_that_cannot_be_written_raise(tmp_path):
    plain_file = tmp_path / "plain-file"
    plain_file.write_text("x")
    unmakeable = str(plain_file / "sub" / "mesh.obj")
    # Stereo depth gives the key frames the clouds a mesh is made of.
    mesh = {"useSlam": True, "reconstructionEnabled": True, "useRectification": True, "keyframeDepthFrames": True,
            "stereoDepthEnabled": True}
    for configuration, named in [
        ({"useSlam": True, "trajectoryPath": "/dev/full"}, "/dev/full"),
        (dict(mesh, reconstructionMeshOutputPath="/dev/full"), "/dev/full"),
        (dict(mesh, reconstructionMeshOutputPath=unmakeable), unmakeable),
    ]:
        replay = murvex.Replay(RECORDING, configuration=configuration)
        replay.setPlaybackSpeed(-1)
        with pytest.raises(RuntimeError) as raised:
            replay.runReplay()
        assert named in str(raised.value)
        replay.close()


def test_a_map_that_cannot_be_saved_costs_no_other_output(tmp_path):
    outputs = []
    trajectory = tmp_path / "trajectory.jsonl"
    replay = murvex.Replay(RECORDING, mapperCallback=outputs.append,
                           configuration={"useSlam": True, "mapSavePath": "/dev/full", "trajectoryPath": str(trajectory)})
    replay.setPlaybackSpeed(-1)
    with pytest.raises(RuntimeError, match="mapSavePath /dev/full"):
        replay.runReplay()
    replay.close()
    assert outputs and outputs[-1].finalMap
    assert trajectory.read_text().splitlines()


def start_replay_on_another_thread(replay):
    errors = []

    def start():
        try:
            replay.startReplay()
        except RuntimeError as error:
            errors.append(error)

    thread = threading.Thread(target=start)
    thread.start()
    thread.join()
    assert not errors


# The interrupted run gives the lines back: a later run goes on from there, on any thread.
@pytest.mark.parametrize(
    "next_run",
    [lambda replay: None, lambda replay: replay.startReplay(), start_replay_on_another_thread],
    ids=["none", "startReplay", "startReplay on another thread"],
)
def test_interrupt_during_run_replay_raises_keyboard_interrupt_and_a_later_run_or_close_works(next_run):
    replay = murvex.Replay(LONG_RECORDING)
    replay.setPlaybackSpeed(1.0)
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        replay.runReplay()
    # Ended before the data: whatever the machine's speed, the whole run would take longer.
    assert time.monotonic() - started < paced_seconds(LONG_RECORDING)
    timer.join()
    next_run(replay)
    replay.close()


SHUTDOWN_SCRIPT = """
import sys, time
import murvex
calls = []
def callback(output):
    calls.append(output)
    time.sleep({pause})  # later outputs wait behind this call for the interpreter lock
{construction}
replay.setPlaybackSpeed(-1)
replay.startReplay()
while not calls:
    time.sleep(0.001)
{ending}
print("returned", flush=True)
"""

CONSTRUCTIONS = {
    "output callback": ("replay = murvex.Replay(sys.argv[1])\nreplay.setOutputCallback(callback)", 0.01),
    # The engine's mapper waits at shut-down until its final output has reached the callback,
    # which is still busy with the first one when the replay is dropped.
    "mapper callback": ("replay = murvex.Replay(sys.argv[1], callback, {'useSlam': True})", 0.3),
}


@pytest.mark.parametrize("callback", list(CONSTRUCTIONS))
@pytest.mark.parametrize(
    "ending",
    [
        "del replay",  # the last reference goes while outputs are delivered
        "replay.close(); del replay",
        "pass",  # the interpreter exits with the replay running
    ],
)
def test_dropping_a_running_replay_with_a_python_callback_returns(callback, ending):
    construction, pause = CONSTRUCTIONS[callback]
    script = SHUTDOWN_SCRIPT.format(construction=construction, pause=pause, ending=ending)
    # A deadlock fails here instead of holding up the run.
    result = subprocess.run(
        [sys.executable, "-c", script, RECORDING], capture_output=True, text=True, timeout=HANG_GUARD_S
    )
    assert result.returncode == 0, result.stderr
    assert "returned" in result.stdout


def run_script(script, recording):
    # A deadlock fails here instead of holding up the run; a crash shows in the exit code.
    return subprocess.run([sys.executable, "-c", script, recording], capture_output=True, text=True,
                          timeout=HANG_GUARD_S)


RELEASE_IN_CALLBACK_SCRIPT = """
import sys, threading
import murvex
released = threading.Event()
owner = {{}}
def callback(*arguments):
    if owner.pop("replay", None) is not None:  # the last reference goes on the engine's thread
        released.set()
{construction}
replay.setPlaybackSpeed(-1)
replay.startReplay()
owner["replay"] = replay
del replay
assert released.wait({hang_guard})
print("returned", flush=True)
"""


@pytest.mark.parametrize(
    "construction",
    [
        "replay = murvex.Replay(sys.argv[1])\nreplay.setOutputCallback(callback)",
        "replay = murvex.Replay(sys.argv[1])\nreplay.setExtendedOutputCallback(callback)",
        "replay = murvex.Replay(sys.argv[1], callback, {'useSlam': True})",
    ],
    ids=["output", "extended output", "mapper"],
)
def test_a_replay_released_inside_its_own_callback_goes_and_the_process_exits(construction):
    script = RELEASE_IN_CALLBACK_SCRIPT.format(construction=construction, hang_guard=HANG_GUARD_S)
    result = run_script(script, RECORDING)
    assert result.returncode == 0, result.stderr
    assert "returned" in result.stdout


CLOSE_IN_CALLBACK_SCRIPT = """
import sys, threading
import murvex
answers = []
answered = threading.Event()
def callback(output):
    if answered.is_set():
        return
    try:
        replay.close()
        answers.append("closed")
    except RuntimeError as error:
        answers.append("refused: " + str(error))
    answered.set()
{construction}
replay.setPlaybackSpeed(-1)
replay.startReplay()
assert answered.wait({hang_guard})
replay.close()
print(answers[0], flush=True)
"""


@pytest.mark.parametrize(
    "construction, callback",
    [
        ("replay = murvex.Replay(sys.argv[1])\nreplay.setOutputCallback(callback)", "output callback"),
        ("replay = murvex.Replay(sys.argv[1], callback, {'useSlam': True})", "mapper callback"),
    ],
    ids=["output", "mapper"],
)
def test_close_inside_a_callback_of_a_started_replay_raises(construction, callback):
    result = run_script(CLOSE_IN_CALLBACK_SCRIPT.format(construction=construction, hang_guard=HANG_GUARD_S), RECORDING)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused: ") and callback in result.stdout


CALLS_INSIDE_A_CALLBACK_SCRIPT = """
import sys, threading
import murvex
calls = 0
answers = []
answered = threading.Event()
def callback(*arguments):
    global calls
    calls += 1
    if calls != {at}:
        return
    for call in {calls}:
        try:
            getattr(replay, call)()
            answers.append(call + " returns")
        except RuntimeError:
            answers.append(call + " refused")
    answered.set()
{construction}
replay.setPlaybackSpeed(-1)
{run}
assert answered.wait({hang_guard})
replay.close()
replay.runReplay()  # finished: returns at once
print(", ".join(answers), flush=True)
"""


# No call inside a callback of the replay waits for the run that called it.
@pytest.mark.parametrize(
    "run, calls, expected",
    [
        ("replay.runReplay()", ["close", "runReplay"], "close returns, runReplay returns"),
        ("replay.runReplay()", ["close", "startReplay"], "close returns, startReplay returns"),
        ("replay.runReplay()", ["runReplay"], "runReplay refused"),
        ("replay.runReplay()", ["startReplay"], "startReplay refused"),
        ("replay.startReplay()", ["close", "runReplay"], "close refused, runReplay refused"),
        ("replay.startReplay()", ["startReplay"], "startReplay returns"),
    ],
)
@pytest.mark.parametrize(
    "construction, at",
    [
        ("replay = murvex.Replay(sys.argv[1])\nreplay.setOutputCallback(callback)", 10),
        ("replay = murvex.Replay(sys.argv[1], callback, {'useSlam': True})", 1),
    ],
    ids=["output", "mapper"],
)
def test_calls_inside_a_callback_never_wait_for_the_run_that_called_it(run, calls, expected, construction, at):
    script = CALLS_INSIDE_A_CALLBACK_SCRIPT.format(at=at, calls=calls, construction=construction, run=run,
                                                   hang_guard=HANG_GUARD_S)
    result = run_script(script, RECORDING)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


SECOND_RUN_SCRIPT = """
import sys, threading
import murvex
replay = murvex.Replay(sys.argv[1])
replay.setPlaybackSpeed(-1)
under_way, answered = threading.Event(), threading.Event()
def callback(output):
    # The first run cannot end while its first output waits here.
    under_way.set()
    answered.wait({hang_guard})
replay.setOutputCallback(callback)
first = threading.Thread(target={first})
first.start()
assert under_way.wait({hang_guard})
try:
    {second}
    print("second run accepted", flush=True)
except RuntimeError as error:
    print("refused:", error, flush=True)
answered.set()
replay.close()
first.join()
print("returned", flush=True)
"""


@pytest.mark.parametrize(
    "first, second",
    [
        ("replay.startReplay", "replay.runReplay()"),
        ("replay.runReplay", "replay.runReplay()"),
        ("replay.runReplay", "replay.startReplay()"),
    ],
)
def test_a_second_run_while_one_is_under_way_raises(first, second):
    result = run_script(SECOND_RUN_SCRIPT.format(first=first, second=second, hang_guard=HANG_GUARD_S), RECORDING)
    assert result.returncode == 0, result.stderr
    assert "refused: " in result.stdout and "already running" in result.stdout
    assert "returned" in result.stdout


EXIT_DURING_A_CALL_SCRIPT = """
import sys, threading, time
import murvex
replay = murvex.Replay(sys.argv[1])
replay.setPlaybackSpeed(1.0)  # ten seconds of data: the replay is under way when the interpreter exits
{start}
def call():
    time.sleep({delay})
    replay.{call}()
threading.Thread(target=call, daemon=True).start()
time.sleep(0.2)
sys.exit(3)
"""


# The interpreter ends a daemon thread that asks for its lock back while it exits.
@pytest.mark.parametrize(
    "call, start, delay", [("runReplay", "", 0), ("close", "replay.startReplay()", 0.1)], ids=["runReplay", "close"]
)
def test_the_interpreter_exits_with_its_own_status_while_a_daemon_thread_is_in_a_call(call, start, delay):
    script = EXIT_DURING_A_CALL_SCRIPT.format(call=call, start=start, delay=delay)
    # Whether the call is still under way at exit is a race: several runs, side by side.
    runs = [subprocess.Popen([sys.executable, "-c", script, LONG_RECORDING], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(3)]
    try:
        for run in runs:
            _, errors = run.communicate(timeout=HANG_GUARD_S)
            assert run.returncode == 3, errors
    finally:
        for run in runs:
            run.kill()


# The rendered 10 s stereo sequence: long enough for SLAM key frames and a saved map.
STEREO_10S = os.environ["MURVEX_SIM_STEREO_HANDHELD_10S_DIR"]


def run_scripts(script, arguments, runs):
    """`runs` copies of the script side by side (races show in some runs only); their results."""
    started = [subprocess.Popen([sys.executable, "-c", script, *arguments(i)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for i in range(runs)]
    try:
        # A hang fails here.
        return [(run.communicate(timeout=HANG_GUARD_S), run.returncode) for run in started]
    finally:
        for run in started:
            run.kill()


AFTER_A_FAILED_RUN_SCRIPT = """
import sys, time
import murvex
replay = murvex.Replay(sys.argv[1])
replay.setPlaybackSpeed(-1)
replay.startReplay()
while True:  # until the replay thread has stopped on the line it cannot replay (a hang fails the run)
    try:
        replay.runReplay()
        break
    except RuntimeError as error:
        assert "already running" in str(error), error
        time.sleep(0.02)
replay.runReplay()
replay.close()
print("returned", flush=True)
"""


def test_a_replay_stopped_by_an_error_reads_nothing_more(tmp_path):
    result = run_script(AFTER_A_FAILED_RUN_SCRIPT, copy_with_bad_frame_number(tmp_path, False))
    assert result.returncode == 0, result.stderr
    assert "returned" in result.stdout and "frame number must not be negative" in result.stderr


CLOSE_IN_A_SLOW_CALLBACK_SCRIPT = """
import sys, time
import murvex
replay = murvex.Replay(sys.argv[1], configuration={configuration})
replay.setPlaybackSpeed(-1)
calls = []
def callback(output):
    calls.append(output)
    time.sleep(0.03)  # the worker waits for room in the output queue meanwhile
    if len(calls) == {closing}:
        replay.close()
replay.setOutputCallback(callback)
replay.runReplay()
replay.runReplay()  # finished: returns at once
print("returned", len(calls), flush=True)
"""


# close() in a callback of runReplay() returns at once; the run ends at its next line.
@pytest.mark.parametrize("configuration, closing", [("{'vioOutputQueueSize': 1}", 1), ("{}", 10)])
def test_close_inside_a_slow_callback_of_run_replay_ends_the_run(configuration, closing):
    script = CLOSE_IN_A_SLOW_CALLBACK_SCRIPT.format(configuration=configuration, closing=closing)
    result = run_script(script, STEREO_10S)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("returned")
    assert int(result.stdout.split()[1]) < 100  # of about 200 outputs


DROPPED_ON_A_DAEMON_THREAD_AT_EXIT_SCRIPT = """
import sys, threading, time
import murvex
dropping = threading.Event()
def run():
    replay = murvex.Replay(sys.argv[1])
    replay.setOutputCallback(lambda output: time.sleep(0.01))
    replay.startReplay()
    time.sleep(0.3)
    dropping.set()
    del replay  # the last reference
threading.Thread(target=run, daemon=True).start()
dropping.wait()
time.sleep(float(sys.argv[2]))
sys.exit(3)
"""


def test_a_replay_dropped_on_a_daemon_thread_while_the_interpreter_exits_keeps_the_status():
    results = run_scripts(DROPPED_ON_A_DAEMON_THREAD_AT_EXIT_SCRIPT, lambda i: [RECORDING, str(0.005 * i)], 10)
    for (_, errors), status in results:
        assert status == 3, errors


CALLBACKS_REPLACED_WHILE_DELIVERING_SCRIPT = """
import sys, time
import murvex
replay = murvex.Replay(sys.argv[1])
replay.setPlaybackSpeed(-1)
replacing = sys.argv[2]
seen = []
def make(extended):
    def callback(*arguments):
        seen.append(len(arguments))
        if replacing == "itself":  # drops the callable that runs, then raises
            replay.setOutputCallback(make(False))
            raise ValueError("raised after replacing itself")
    return callback
replay.setOutputCallback(make(False))
if replacing == "itself":
    replay.runReplay()
else:
    replay.startReplay()
    deadline = time.monotonic() + float(sys.argv[3])  # a hang guard: the end of the data ends the loop
    while time.monotonic() < deadline:
        try:
            replay.setOutputCallback(make(False))
            replay.setExtendedOutputCallback(make(True))
        except RuntimeError as error:  # the end of the data
            assert "after the end" in str(error), error
            break
        time.sleep(0.001)
replay.close()
print("returned", len(seen), flush=True)
"""


# A callable that is running is never freed: a replaced one goes when its call returns.
@pytest.mark.parametrize("replacing", ["owner", "itself"])
def test_callbacks_replaced_while_outputs_are_delivered(replacing):
    results = run_scripts(CALLBACKS_REPLACED_WHILE_DELIVERING_SCRIPT,
                          lambda i: [RECORDING, replacing, str(HANG_GUARD_S)], 3)
    for (output, errors), status in results:
        assert status == 0, errors
        assert output.startswith("returned") and int(output.split()[1]) > 0
        if replacing == "itself":
            assert "raised after replacing itself" in errors


INTERRUPTED_SLAM_RUN_SCRIPT = """
import os, signal, sys
import murvex
replay = murvex.Replay(sys.argv[1], configuration={"useSlam": True, "mapSavePath": sys.argv[2]})
replay.setPlaybackSpeed(-1)
outputs = [0]
def callback(output):  # keeps the script's globals, and the replay, alive to the end
    outputs[0] += 1
    if outputs[0] == 60:  # three seconds of data: key frames for a map
        os.kill(os.getpid(), signal.SIGINT)
replay.setOutputCallback(callback)
try:
    replay.runReplay()
except KeyboardInterrupt:
    print("interrupted", flush=True)
replay.close()
"""


# The replay a script still holds at its end finishes as its destruction would: the map is saved.
def test_a_replay_alive_at_interpreter_exit_writes_its_final_outputs(tmp_path):
    map_path = tmp_path / "map.bin"
    result = subprocess.run([sys.executable, "-c", INTERRUPTED_SLAM_RUN_SCRIPT, STEREO_10S, str(map_path)],
                            capture_output=True, text=True, timeout=HANG_GUARD_S)
    assert result.returncode == 0, result.stderr
    assert "interrupted" in result.stdout
    assert map_path.stat().st_size > 0
