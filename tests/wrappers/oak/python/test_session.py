"""Sessions on the stand-in device: outputs, closing, USB speed, camera control, device errors."""
import faulthandler
import json
import os
import re
import subprocess
import sys
import threading
import time

import cv2
import depthai as dai
import numpy as np
import pytest

import murvex
from hang_guard import HANG_GUARD_S
from session_support import HEIGHT, WIDTH, count_hook_calls, gray_frame, handler, start

Configuration = murvex.depthai.Configuration
Pipeline = murvex.depthai.Pipeline
TERMINATED = "Murvex terminated during waitForOutput (not safe)"


# ---------------------------------------------------------------- rendered stereo sequence

SIM = os.environ.get("MURVEX_SIM_DEVICE_STEREO_DIR")
EVALUATOR = os.environ.get("MURVEX_SIM_EVALUATOR")


def read_recording(folder):
    samples = {"accelerometer": [], "gyroscope": []}
    frames = []
    with open(os.path.join(folder, "data.jsonl")) as lines:
        for line in lines:
            entry = json.loads(line)
            if "sensor" in entry:
                samples[entry["sensor"]["type"]].append((entry["time"], entry["sensor"]["values"]))
            elif "frames" in entry:
                frames.append((entry["time"], entry["number"]))
    return samples, frames


def imu_messages(samples, batch=8):
    """The recording's IMU (rendered at 2000 Hz) as the device's 500 Hz accelerometer and 400 Hz
    gyroscope: one packet per gyroscope report with the newest accelerometer report."""
    accelerometer = samples["accelerometer"][::4]
    gyroscope = samples["gyroscope"][::5]
    packets, a = [], 0
    for t, values in gyroscope:
        while a + 1 < len(accelerometer) and accelerometer[a + 1][0] <= t:
            a += 1
        ta, acc = accelerometer[a]
        packets.append(dai.IMUPacket(dai.IMUReport(*acc, ta), dai.IMUReport(*values, t)))
    return [dai.IMUData(packets[i:i + batch]) for i in range(0, len(packets), batch)]


def intrinsic_matrix(camera):
    return np.array([[camera["focalLengthX"], 0, camera["principalPointX"]],
                     [0, camera["focalLengthY"], camera["principalPointY"]], [0, 0, 1]])


def sequence_device_outputs(folder, cameras):
    """The device's rectified pair has one set of intrinsics, the right camera's: the rendered left
    images (no distortion) are mapped onto them."""
    samples, frames = read_recording(folder)
    to_right = intrinsic_matrix(cameras[1]) @ np.linalg.inv(intrinsic_matrix(cameras[0]))
    primary, secondary = [], []
    for t, n in frames:
        for stream, images in (("frames1", primary), ("frames2", secondary)):
            image = cv2.imread(os.path.join(folder, stream, "%08d.png" % n), cv2.IMREAD_GRAYSCALE)
            if images is primary:
                image = cv2.warpPerspective(image, to_right, (WIDTH, HEIGHT), flags=cv2.INTER_LINEAR)
            images.append(gray_frame(image, t, n))
    outputs = {"murvex_imu": imu_messages(samples), "murvex_primary": primary, "murvex_secondary": secondary}
    return outputs, frames[-1][0], len(frames)


def ate(folder, lines, tmp_path, name):
    path = tmp_path / (name + ".jsonl")
    path.write_text("".join(line + "\n" for line in lines))
    summary = subprocess.run(["/usr/bin/python3", EVALUATOR, folder, str(path), "--align", "yaw"],
                             check=True, capture_output=True, text=True).stdout
    return json.loads(summary)["ate_m"]["rmse"]


def rendered_device(folder):
    """The rendered recording as the device's calibration and streams, and the IMU-to-left matrix
    that the pipeline must be given."""
    with open(os.path.join(folder, "calibration.json")) as f:
        cameras = json.load(f)["cameras"]
    imu_to_left = np.array(cameras[0]["imuToCamera"])
    imu_to_right = np.array(cameras[1]["imuToCamera"])
    c = cameras[1]
    calibration = handler(imu_to_left, imu_to_right,
                          (c["focalLengthX"], c["focalLengthY"], c["principalPointX"], c["principalPointY"]))
    outputs, _, frame_count = sequence_device_outputs(folder, cameras)
    return calibration, outputs, frame_count, imu_to_left.tolist()


@pytest.fixture(scope="module")
def rendered():
    return rendered_device(SIM)


def engine_paced_pipeline(imu_to_left, *arguments, **settings):
    """A pipeline whose engine runs its filter inside the device worker's input calls, as the replay
    does: with a device that sends as fast as its messages are taken, the worker takes the next
    one once the engine is done with the last, so no frame is dropped on any machine."""
    configuration = Configuration(useFeatureTracker=False, **settings)
    # Nor is an output dropped when the caller falls behind.
    configuration.internalParameters = {"vioThread": "false", "outputQueueDropOldest": "false"}
    pipeline = Pipeline(dai.Pipeline(), configuration, *arguments)
    pipeline.imuToCameraLeft = imu_to_left
    return pipeline


# Output times follow the frame times by the estimated time offset of the cameras, far less than
# the 50 ms between frames.
SAME_FRAME_S = 0.005


def frame_time(message):
    return message.deviceTime() - message.getExposureTime().total_seconds() / 2


@pytest.mark.skipif(not SIM or not EVALUATOR, reason="needs the rendered device recording")
def test_a_rendered_stereo_sequence_through_the_device_gives_the_replay_accuracy(rendered, tmp_path, capfd):
    calibration, outputs, frame_count, imu_to_left = rendered
    pipeline = engine_paced_pipeline(imu_to_left)
    hooked = count_hook_calls(pipeline, ("imu", "monoPrimary", "monoSecondary"))
    frame_times = [frame_time(frame) for frame in outputs["murvex_primary"]]

    session, device = start(outputs, calibration=calibration, pipeline=pipeline)
    # Ends the wait below if the engine stops delivering.
    watchdog = threading.Timer(HANG_GUARD_S, session.close)
    watchdog.start()
    lines = []
    try:
        with session:
            # Until the last frame's output: no frame is dropped, so it comes.
            while not lines or json.loads(lines[-1])["time"] < frame_times[-1] - SAME_FRAME_S:
                lines.append(session.waitForOutput().asJson())
    finally:
        watchdog.cancel()
    assert "Dropping frames" not in capfd.readouterr().err
    # The IMU after the last frame may still wait on the device.
    imu_taken = len(outputs["murvex_imu"]) - len(device.outputQueues["murvex_imu"].messages)
    assert hooked == {"imu": imu_taken, "monoPrimary": frame_count, "monoSecondary": frame_count}
    # The first frames go to the start-up of the odometry.
    times = [json.loads(line)["time"] for line in lines]
    assert len(times) >= frame_count // 2
    assert times == sorted(times) and all(min(abs(t - f) for f in frame_times) < SAME_FRAME_S for t in times)

    # The replay with the session's engine configuration.
    configuration = dict(line.split(": ", 1) for line in pipeline.murvexConfigurationYAML.splitlines())
    replayed = []
    replay = murvex.Replay(SIM, None, configuration)
    replay.setPlaybackSpeed(-1.0)
    replay.setOutputCallback(lambda output: replayed.append(output.asJson()))
    replay.runReplay()
    replay.close()

    device_ate = ate(SIM, lines, tmp_path, "device")
    replay_ate = ate(SIM, replayed, tmp_path, "replay")
    with capfd.disabled():
        print(f"\nATE on the rendered sequence ({configuration}): device session {device_ate:.4f} m, replay {replay_ate:.4f} m "
              f"({len(lines)} and {len(replayed)} outputs)")
    assert device_ate < 0.05
    assert device_ate < 2 * replay_ate + 0.01


@pytest.mark.skipif(not SIM, reason="needs the rendered device recording")
def test_at_real_time_every_frame_reaches_the_engine_and_no_output_goes_missing_unreported(rendered, capfd):
    """A live session: how many frames the engine keeps up with depends on the machine, so only what
    holds on any machine is checked."""
    calibration, outputs, _, imu_to_left = rendered
    # The first two seconds of the sequence: the outputs start after the first one.
    until = outputs["murvex_primary"][0].deviceTime() + 2.0
    outputs = {name: [message for message in messages if message.deviceTime() <= until]
               for name, messages in outputs.items()}
    frame_times = [frame_time(frame) for frame in outputs["murvex_primary"]]
    pipeline = Pipeline(dai.Pipeline(), useFeatureTracker=False)
    pipeline.imuToCameraLeft = imu_to_left
    hooked = count_hook_calls(pipeline, ("imu", "monoPrimary", "monoSecondary"))

    session, device = start(outputs, calibration=calibration, pipeline=pipeline, playbackSpeed=1.0)
    deadline = time.monotonic() + HANG_GUARD_S

    def close_once_sent():
        # Runs while the caller waits for outputs: the waits must release the interpreter lock,
        # which the device worker needs as well.
        while device.waiting() and time.monotonic() < deadline:
            time.sleep(0.01)
        session.close()

    closer = threading.Thread(target=close_once_sent)
    closer.start()
    # A wait that keeps the lock stops every other thread: the process ends instead of hanging.
    faulthandler.dump_traceback_later(HANG_GUARD_S, exit=True)
    lines = []
    try:
        with pytest.raises(RuntimeError, match=re.escape(TERMINATED)):
            while True:
                lines.append(session.waitForOutput().asJson())
    finally:
        faulthandler.cancel_dump_traceback_later()
        closer.join()
    assert device.waiting() == 0
    frame_count = len(frame_times)
    assert hooked == {"imu": len(outputs["murvex_imu"]), "monoPrimary": frame_count, "monoSecondary": frame_count}
    # Outputs in frame order; a frame between two of them without its own is reported.
    times = [json.loads(line)["time"] for line in lines]
    assert times == sorted(times)
    assert all(min(abs(t - f) for f in frame_times) < SAME_FRAME_S for t in times)
    skipped = [f for f in frame_times
               if times and times[0] < f < times[-1] and min(abs(t - f) for t in times) > SAME_FRAME_S]
    warnings = capfd.readouterr().err
    assert not skipped or "Murvex WARN: Dropping frames!" in warnings or "Discarding output!" in warnings


@pytest.mark.skipif(not SIM, reason="needs the rendered device recording")
def test_a_pipeline_with_a_mapper_callback_hands_mapping_outputs_to_python(rendered):
    calibration, outputs, _, imu_to_left = rendered
    received = []

    def on_mapping(output):
        received.append(output)

    pipeline = engine_paced_pipeline(imu_to_left, on_mapping)
    session, device = start(outputs, calibration=calibration, pipeline=pipeline)
    # Ends the wait below if the engine never delivers.
    watchdog = threading.Timer(HANG_GUARD_S, session.close)
    watchdog.start()
    with session:
        assert session.waitForOutput() is not None
        watchdog.cancel()
        # The callback runs on an engine thread whenever the caller leaves the interpreter lock.
        deadline = time.monotonic() + HANG_GUARD_S
        while device.outputQueues["murvex_primary"].messages and time.monotonic() < deadline:
            time.sleep(0.01)

    assert received and all(isinstance(output, murvex.mapping.MapperOutput) for output in received)
    # Closing delivers the final map, and nothing follows it.
    assert [output.finalMap for output in received] == [False] * (len(received) - 1) + [True]
    key_frames = received[-1].map.keyFrames
    assert key_frames and list(key_frames) == sorted(key_frames)
    assert all(key == key_frame.id for key, key_frame in key_frames.items())
    assert all(output.updatedKeyFrames == sorted(output.updatedKeyFrames) for output in received)
    listed = {i for output in received for i in output.updatedKeyFrames}
    assert set(key_frames) <= listed
    images = [key_frame.frameSet.primaryFrame.image for output in received
              for key_frame in output.map.keyFrames.values()]
    assert any(image is not None and (image.getWidth(), image.getHeight()) == (WIDTH, HEIGHT)
               for image in images)


# ---------------------------------------------------------------- lifecycle

def test_close_from_another_thread_wakes_every_waiter():
    session, _ = start()
    results = []

    def wait():
        try:
            results.append(session.waitForOutput())
        except RuntimeError as error:
            results.append(str(error))

    waiters = [threading.Thread(target=wait) for _ in range(3)]
    for waiter in waiters:
        waiter.start()
    time.sleep(0.2)
    assert not results
    session.close()
    for waiter in waiters:
        waiter.join(timeout=HANG_GUARD_S)
    assert results == [TERMINATED] * 3


def test_closes_from_several_threads_at_once_all_return():
    session, _ = start()
    together = threading.Barrier(4)

    def close():
        together.wait()
        session.close()

    # Daemons: a closer stuck in a join must not hold up the interpreter's exit as well.
    closers = [threading.Thread(target=close, daemon=True) for _ in range(4)]
    for closer in closers:
        closer.start()
    for closer in closers:
        closer.join(timeout=HANG_GUARD_S)
    assert not any(closer.is_alive() for closer in closers)
    with pytest.raises(RuntimeError, match=re.escape(TERMINATED)):
        session.waitForOutput()


RELEASE_ON_WORKER_SCRIPT = """
import sys, threading
sys.path[:0] = sys.argv[1:]
import depthai as dai
from hang_guard import HANG_GUARD_S
from session_support import Configuration, Pipeline, handler
released = threading.Event()
owner = {}
def hook(message):
    if owner.pop("session", None) is not None:  # the last reference goes on the device worker
        released.set()
pipeline = Pipeline(dai.Pipeline(), Configuration(useFeatureTracker=False))
pipeline.hooks.imu = hook
imu = [dai.IMUData([dai.IMUPacket(dai.IMUReport(0.0, 0.0, 9.81, t), dai.IMUReport(0.0, 0.0, 0.0, t))])
       for t in (0.01, 0.02, 0.03)]
owner["session"] = pipeline.startSession(dai.Device(handler(), outputs={"murvex_imu": imu}))
assert released.wait(HANG_GUARD_S)
print("returned", flush=True)
"""


def test_a_session_released_by_a_hook_on_its_own_worker_goes_and_the_process_exits():
    here = os.path.dirname(os.path.abspath(__file__))
    # An abort or a deadlock fails here instead of ending or holding up the run.
    result = subprocess.run([sys.executable, "-c", RELEASE_ON_WORKER_SCRIPT, here, os.path.join(here, "fake_depthai")],
                            capture_output=True, text=True, timeout=HANG_GUARD_S)
    assert result.returncode == 0, result.stderr
    assert "returned" in result.stdout


def test_a_closed_session_refuses_waits_and_inputs_and_closes_again_harmlessly():
    with start()[0] as session:
        assert session.getOutput() is None and not session.hasOutput()
        session.addTrigger(1.0, 7)
        session.close()
    session.close()
    assert session.getOutput() is None and not session.hasOutput()
    with pytest.raises(RuntimeError, match=f"^{re.escape(TERMINATED)}$"):
        session.waitForOutput()
    with pytest.raises(RuntimeError, match="^Murvex session is closed$"):
        session.addTrigger(1.0, 7)
    with pytest.raises(RuntimeError, match="^Murvex session is closed$"):
        session.addGnss(1.0, murvex.WgsCoordinates(), [[1, 0, 0], [0, 1, 0], [0, 0, 1]])
    with pytest.raises(RuntimeError, match=r"^Murvex Session::work\(\) is DEPRECATED$"):
        session.work()


def test_with_block_closes_on_an_exception_and_lets_it_through():
    with pytest.raises(KeyError):
        with start()[0] as session:
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match=re.escape(TERMINATED)):
        session.waitForOutput()


IDENTITY_POSE = murvex.Pose.fromMatrix(1.0, np.eye(4))


def test_session_binding_argument_checks():
    with pytest.raises(TypeError):
        murvex.depthai.Session()
    with start()[0] as session:
        for call in (lambda: session.addTrigger(1.0, 2.5), lambda: session.addTrigger(1.0, 2 ** 31),
                     lambda: session.addAbsolutePose(IDENTITY_POSE, [[1, 0, 0], [0, 1, 0]], 0.1),
                     lambda: session.getRgbCameraPose(None)):
            with pytest.raises(TypeError):
                call()
        session.addAbsolutePose(IDENTITY_POSE, [[1, 0, 0], [0, 1, 0], [0, 0, 1]], 0.1)
    with pytest.raises(TypeError):
        Pipeline(dai.Pipeline()).startSession(device=dai.Device(handler()))


def test_start_session_reads_the_pipeline_and_leaves_it_unchanged():
    pipeline = Pipeline(dai.Pipeline(), useFeatureTracker=False)
    matrix = np.eye(4)
    matrix[0, 3] = 0.25
    pipeline.imuToCameraLeft = matrix.tolist()
    calls = []
    frames = {"murvex_primary": [gray_frame(np.zeros((HEIGHT, WIDTH), np.uint8), 1.0, 0)],
              "murvex_secondary": [gray_frame(np.zeros((HEIGHT, WIDTH), np.uint8), 1.0, 0)]}
    session, device = start(frames, pipeline=pipeline)
    with session:
        pipeline.hooks.monoPrimary = calls.append  # set after the start: not the session's
        deadline = time.monotonic() + HANG_GUARD_S
        while device.waiting() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert device.waiting() == 0
    assert pipeline.imuToCameraLeft == matrix.tolist()
    assert calls == []


# ---------------------------------------------------------------- device checks

def usb_warnings(text):
    return text.count("Murvex WARN: UNKNOWN USB SPEED!"), text.count("Murvex WARN: LOW USB SPEED!")


# speed, settings, session made, (unknown-speed warnings, low-speed warnings)
USB_CASES = {
    "unknown: warned before and after the build": (dai.UsbSpeed.UNKNOWN, {}, True, (2, 0)),
    "unknown, silenced": (dai.UsbSpeed.UNKNOWN, {"silenceUsbWarnings": True}, True, (0, 0)),
    "below SUPER: no session": (dai.UsbSpeed.HIGH, {}, False, (0, 0)),
    "below SUPER, allowed: warned twice": (dai.UsbSpeed.HIGH, {"ensureSufficientUsbSpeed": False}, True, (0, 2)),
    "below SUPER, allowed and silenced": (
        dai.UsbSpeed.HIGH, {"ensureSufficientUsbSpeed": False, "silenceUsbWarnings": True}, True, (0, 0)),
    "SUPER": (dai.UsbSpeed.SUPER, {}, True, (0, 0)),
}


@pytest.mark.parametrize("case", USB_CASES.values(), ids=USB_CASES.keys())
def test_usb_speed(case, capfd):
    speed, settings, made, warnings = case
    capfd.readouterr()
    if made:
        start(usbSpeed=speed, **settings)[0].close()
    else:
        with pytest.raises(RuntimeError, match="^Murvex LOW USB SPEED!\n\n#{76}\nYour USB connection speed 'HIGH' "
                                               "is lower than required.\n"):
            start(usbSpeed=speed, **settings)
    err = capfd.readouterr().err
    assert usb_warnings(err) == warnings
    assert ("Murvex ERROR: LOW USB SPEED!" in err) == (not made)
    if warnings[0]:
        assert "Disable this warning by setting config.silenceUsbWarnings to true.\n" + "#" * 76 + "\n" in err


class SpeedDropsOnceTheEngineIsBuilt(dai.Device):
    """SUPER for the check before the engine is built, HIGH for the one after it."""

    def __init__(self, *arguments, **settings):
        super().__init__(*arguments, **settings)
        self.speeds = [dai.UsbSpeed.SUPER, dai.UsbSpeed.HIGH]

    def getUsbSpeed(self):
        return self.speeds.pop(0)


def test_a_failing_second_usb_check_takes_the_built_engine_apart(capfd):
    mapped = []
    # With SLAM the engine's threads call into Python as the engine ends.
    pipeline = Pipeline(dai.Pipeline(), Configuration(useFeatureTracker=False), mapped.append)
    device = SpeedDropsOnceTheEngineIsBuilt(handler())
    capfd.readouterr()
    # A hang ends the process instead of the test run.
    faulthandler.dump_traceback_later(HANG_GUARD_S, exit=True)
    try:
        with pytest.raises(RuntimeError, match="^Murvex LOW USB SPEED!"):
            pipeline.startSession(device)
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert device.speeds == []
    assert capfd.readouterr().err.count("Murvex ERROR: LOW USB SPEED!") == 1
    # The pipeline starts again once the device is fast enough.
    pipeline.startSession(dai.Device(handler())).close()


def test_vio_auto_exposure_sets_the_camera_before_the_engine_is_built():
    pipeline = Pipeline(dai.Pipeline(), useFeatureTracker=False, useVioAutoExposure=True)
    # The engine refuses this text: only what happened before the build remains.
    pipeline.murvexConfigurationYAML = "noSuchEngineKey: 1\n"
    device = dai.Device(handler())
    with pytest.raises((ValueError, RuntimeError)):
        pipeline.startSession(device)
    [control] = device.inputs["murvex_control"].sent
    assert control.calls == [("setManualExposure", (1000, 800))]


def primary_and_secondary(width=WIDTH, height=HEIGHT, size=WIDTH * HEIGHT, secondary_size=WIDTH * HEIGHT,
                          dtype=np.uint8):
    return {"murvex_primary": [dai.ImgFrame(np.zeros(size, dtype), width, height, 1.0, 0)],
            "murvex_secondary": [dai.ImgFrame(np.zeros(secondary_size, np.uint8), WIDTH, HEIGHT, 1.0, 0)]}


ELEMENT_TYPE = "unexpected element type in primary stereo image (8-bit unsigned expected)"
IMAGE_ERRORS = {
    "short buffer": (primary_and_secondary(size=WIDTH * HEIGHT - 1), "unexpected dimensions in primary stereo image"),
    "long buffer": (primary_and_secondary(secondary_size=WIDTH * HEIGHT * 2),
                    "unexpected dimensions in secondary stereo image"),
    "other width": (primary_and_secondary(width=320, size=320 * HEIGHT),
                    "unexpected dimensions in primary stereo image"),
    # The right element count of another type would otherwise be converted value by value.
    "int64 pixels": (primary_and_secondary(dtype=np.int64), ELEMENT_TYPE),
    "float pixels": (primary_and_secondary(dtype=np.float32), ELEMENT_TYPE),
    "signed bytes": (primary_and_secondary(dtype=np.int8), ELEMENT_TYPE),
}


@pytest.mark.parametrize("case", IMAGE_ERRORS.values(), ids=IMAGE_ERRORS.keys())
def test_an_image_the_session_cannot_use_stops_the_worker_and_reaches_the_caller(case, capfd):
    outputs, error = case
    session, _ = start(outputs)
    message = f"^Murvex {re.escape(error)}$"
    # A caller that polls learns of it as well as one that waits.
    deadline = time.monotonic() + HANG_GUARD_S
    with pytest.raises(RuntimeError, match=message):
        while time.monotonic() < deadline:
            session.hasOutput()
            time.sleep(0.01)
    for call in (session.getOutput, session.hasOutput, session.waitForOutput, session.waitForOutput):  # it stays
        with pytest.raises(RuntimeError, match=message):
            call()
    session.close()
    assert not session.hasOutput() and session.getOutput() is None
    assert f"Murvex ERROR: {error}\n" in capfd.readouterr().err


def test_a_raising_hook_stops_the_worker_and_reaches_the_caller(capfd):
    pipeline = Pipeline(dai.Pipeline(), useFeatureTracker=False)

    def failing(message):
        raise ValueError("hook failed")

    pipeline.hooks.monoPrimary = failing
    with start(primary_and_secondary(), pipeline=pipeline)[0] as session:
        with pytest.raises(RuntimeError, match="^Murvex device worker stopped: ValueError: hook failed"):
            session.waitForOutput()
    assert "Murvex ERROR: device worker stopped: ValueError: hook failed" in capfd.readouterr().err


def device_streams(bad, width=WIDTH):
    """One instant on every stream a graph may have; `bad` gets one byte too many."""
    def image(name, bytes_per_pixel=1):
        size = WIDTH * HEIGHT * bytes_per_pixel + (1 if name == bad else 0)
        return [dai.ImgFrame(np.zeros(size, np.uint8), width if name == bad else WIDTH, HEIGHT, 1.0, 0)]
    features = dai.TrackedFeatures([dai.TrackedFeature(3, 10.5, 20.25)], 1.0, 0)
    return {"murvex_primary": image("primary"), "murvex_secondary": image("secondary"),
            "murvex_depth": image("depth", 2), "murvex_primaryScript": image("primaryScript"),
            "murvex_secondaryScript": image("secondaryScript"), "murvex_trackedFeatures": [features]}


# settings, the stream given a wrong size (or None), its width, the error
ROW_ERRORS = {
    "stereo features: depth": ({"useFeatureTracker": True}, "depth", WIDTH, "unexpected dimensions in depth image"),
    "gray and depth: depth": ({"useGrayDepth": True}, "depth", WIDTH, "unexpected dimensions in depth image"),
    "mono frames: primary": ({"useStereo": False}, "primary", WIDTH, "unexpected dimensions in primary mono image"),
    "mono features: primary size": ({"useStereo": False, "useFeatureTracker": True}, "primary", 320,
                                    "unexpected dimensions in primary mono \\(meta\\) image"),
    "mono features with a key-frame image": ({"useStereo": False, "useFeatureTracker": True, "useSlam": True},
                                             None, WIDTH, "Mono SLAM not supported here"),
}


@pytest.mark.parametrize("case", ROW_ERRORS.values(), ids=ROW_ERRORS.keys())
def test_device_data_a_configuration_cannot_use_is_refused(case):
    settings, bad, width, error = case
    pipeline = Pipeline(dai.Pipeline(), Configuration(**{"useFeatureTracker": False, **settings}))
    # SLAM is not part of this engine build: the graph is the SLAM one, the engine runs without.
    pipeline.murvexConfigurationYAML = pipeline.murvexConfigurationYAML.replace("useSlam: True\n", "")
    with start(device_streams(bad, width), pipeline=pipeline)[0] as session:
        watchdog = threading.Timer(HANG_GUARD_S, session.close)  # a missed error fails instead of hanging
        watchdog.start()
        with pytest.raises(RuntimeError, match=f"^Murvex {error}$"):
            session.waitForOutput()
        watchdog.cancel()
