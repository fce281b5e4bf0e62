"""What a session hands to its hooks and to the engine, per configuration, through the stand-in device;
the auto-exposure loop against a camera that follows its commands; the colour camera's pose."""
import json
import os
import time

import cv2
import depthai as dai
import numpy as np
import pytest

import murvex  # before the helper module, whose classes it shares
import _murvex_testing as testing
from hang_guard import HANG_GUARD_S
from session_support import (EXPOSURE, HEIGHT, WIDTH, Configuration, Pipeline, S, count_hook_calls, gray_frame, handler,
                             start)

COLOR_WIDTH, COLOR_HEIGHT = 640, 360
TIMES = [1.0, 1.0 + 1 / 30, 1.0 + 2 / 30]
HOOKS = ("imu", "monoPrimary", "monoSecondary", "depth", "color", "trackedFeatures")


def image(t, seq, width, height, bytes_per_pixel=1):
    pixels = (np.arange(width * height * bytes_per_pixel) + seq * 7) % 251
    return gray_frame(pixels.astype(np.uint8), t, seq, width, height)


def features(t, seq):
    tracked = [dai.TrackedFeature(10 * seq + i, 100.5 + i, 50.25 + seq) for i in range(3)]
    return dai.TrackedFeatures(tracked, t + EXPOSURE / 2, seq)


def feature_points(seq):
    return [{"id": 10 * seq + i, "point": [100.5 + i, 50.25 + seq]} for i in range(3)]


STREAMS = {
    "primary": lambda t, seq: image(t, seq, WIDTH, HEIGHT),
    "colorPrimary": lambda t, seq: image(t, seq, COLOR_WIDTH, COLOR_HEIGHT, 3),
    "depth": lambda t, seq: image(t, seq, WIDTH, HEIGHT, 2),
    "trackedFeatures": features,
}

# settings, the streams the device sends (the stream name first, the kind of message second),
# the hooks called once per frame, and what the engine records of each frame: its entries' fields
DEPTH = {"hasDepth": True, "colorFormat": "gray16", "depthScale": 0.001}
ROWS = {
    "stereo features": (
        {"useFeatureTracker": True}, [("depth", "depth"), ("trackedFeatures", "trackedFeatures")],
        ["depth", "trackedFeatures"],
        lambda seq: [{"width": WIDTH, "height": HEIGHT, "features": feature_points(seq), "aligned": True, **DEPTH}]),
    "mono features": (
        {"useFeatureTracker": True, "useStereo": False},
        [("primary", "primary"), ("trackedFeatures", "trackedFeatures")],
        ["trackedFeatures"],
        lambda seq: [{"width": WIDTH, "height": HEIGHT, "features": feature_points(seq), "hasDepth": False,
                      "colorFormat": "none"}]),
    "mono": (
        {"useStereo": False}, [("primary", "primary")], ["monoPrimary"],
        lambda seq: [{"width": WIDTH, "height": HEIGHT, "colorFormat": "gray"}]),
    "colour": (
        {"useStereo": False, "useColor": True}, [("primary", "colorPrimary")], ["color"],
        lambda seq: [{"width": COLOR_WIDTH, "height": COLOR_HEIGHT, "colorFormat": "rgb"}]),
    "grey and depth": (
        {"useGrayDepth": True}, [("primary", "primary"), ("depth", "depth")], ["monoPrimary", "depth"],
        lambda seq: [{"width": WIDTH, "height": HEIGHT, "colorFormat": "gray"},
                     {"width": WIDTH, "height": HEIGHT, "aligned": True, **DEPTH}]),
    "colour with stereo": (
        {"useFeatureTracker": True, "useColor": True}, [("depth", "depth"), ("trackedFeatures", "trackedFeatures")],
        ["depth", "trackedFeatures"],
        lambda seq: [{"width": COLOR_WIDTH, "height": COLOR_HEIGHT, "features": feature_points(seq),
                      "depthWidth": WIDTH, "depthHeight": HEIGHT, "aligned": False, **DEPTH}]),
}


def recorded_frames(folder):
    with open(os.path.join(folder, "data.jsonl")) as lines:
        entries = [json.loads(line) for line in lines]
    return [entry for entry in entries if "frames" in entry]


@pytest.mark.parametrize("case", ROWS.values(), ids=ROWS.keys())
def test_each_configuration_feeds_its_engine_input_and_hooks(case, tmp_path):
    settings, streams, hooked, expected = case
    folder = str(tmp_path / "recording")
    pipeline = Pipeline(dai.Pipeline(), Configuration(
        **{"useFeatureTracker": False, "recordingFolder": folder, "recordingOnly": True, **settings}))
    calls = count_hook_calls(pipeline, HOOKS)
    outputs = {"murvex_" + stream: [STREAMS[kind](t, seq) for seq, t in enumerate(TIMES)] for stream, kind in streams}
    expected_calls = {name: (len(TIMES) if name in hooked else 0) for name in HOOKS}
    session, device = start(outputs, pipeline=pipeline)
    with session:
        # A group's hooks and its engine input belong to one polling cycle, which closing lets finish.
        deadline = time.monotonic() + HANG_GUARD_S
        while calls != expected_calls and time.monotonic() < deadline:
            time.sleep(0.01)
    assert device.waiting() == 0
    assert calls == expected_calls
    frames = recorded_frames(folder)
    assert [line["time"] for line in frames] == pytest.approx(TIMES, abs=1e-6)
    for seq, line in enumerate(frames):
        recorded = [{key: entry.get(key) for key in want} for entry, want in zip(line["frames"], expected(seq))]
        assert (len(line["frames"]), recorded) == (len(expected(seq)), expected(seq)), seq


# ---------------------------------------------------------------- every setup starts and replays

def device_streams_for(settings, seconds=0.1, rate=30):
    """A short scene on every stream a graph of these settings may open, at the sizes the device
    sends: mono pictures and depth at the mono resolution, colour ones at the preview size; the
    Script nodes forward the first frame as a key-frame candidate (mono SLAM takes none) and empty
    frames after it. IMU at 200 Hz covers the frames."""
    width, height = (1280, 800) if settings.get("inputResolution") == "800p" else (WIDTH, HEIGHT)
    color = (width, height * 9 // 10)
    primary = (*color, 3) if settings.get("useColor") else (width, height, 1)
    key_frames = settings.get("useStereo", True) or settings.get("useColor", False)
    times = [1.0 + i / rate for i in range(round(seconds * rate))]

    def script(seq, t, size):
        if seq == 0 and key_frames:
            return image(t, seq, *size)
        return gray_frame(np.zeros(0, np.uint8), t, seq, 0, 0)

    imu_times = [0.99 + i / 200 for i in range(round((seconds + 0.02) * 200))]
    imu = [dai.IMUData([dai.IMUPacket(dai.IMUReport(0.0, 0.0, 9.81, t), dai.IMUReport(0.0, 0.0, 0.0, t))
                        for t in imu_times[i:i + 4]]) for i in range(0, len(imu_times), 4)]
    streams = {
        "primary": lambda seq, t: image(t, seq, *primary),
        "secondary": lambda seq, t: image(t, seq, width, height),
        "depth": lambda seq, t: image(t, seq, width, height, 2),
        "trackedFeatures": lambda seq, t: features(t, seq),
        "primaryScript": lambda seq, t: script(seq, t, primary),
        "secondaryScript": lambda seq, t: script(seq, t, (width, height, 1)),
    }
    outputs = {"murvex_" + name: [make(seq, t) for seq, t in enumerate(times)] for name, make in streams.items()}
    outputs["murvex_imu"] = imu
    return outputs, len(times)


# The plug-in's options (colour, stereo, feature tracker, resolution, SLAM, recording only) as a user
# would pick them; every setup starts its engine (recording only, the recorder alone) and its
# recording replays. Plain mono, colour and stereo pictures and grey with depth, whose recordings are
# the replay's ordinary kinds, are left out: each video costs an encoder, a decoder and its probes.
SETUPS = {
    "stereo features": {"useFeatureTracker": True},
    "stereo features with SLAM": {"useFeatureTracker": True, "useSlam": True},
    "mono features": {"useFeatureTracker": True, "useStereo": False},
    "mono features with SLAM": {"useFeatureTracker": True, "useStereo": False, "useSlam": True},
    "colour features": {"useColor": True, "useStereo": False, "useFeatureTracker": True},
    "colour with stereo": {"useColor": True, "useFeatureTracker": True},
    "colour with stereo at 800p": {"useColor": True, "useFeatureTracker": True, "inputResolution": "800p"},
    "colour with stereo and SLAM": {"useColor": True, "useFeatureTracker": True, "useSlam": True},
    "colour with stereo, recording only": {"useColor": True, "useFeatureTracker": True, "recordingOnly": True},
}


@pytest.mark.parametrize("settings", SETUPS.values(), ids=SETUPS.keys())
def test_every_setup_of_the_plug_in_starts_and_its_recording_replays(settings, tmp_path, capfd):
    folder = str(tmp_path / "recording")
    # A lossless encoder that starts faster than the default one.
    pipeline = Pipeline(dai.Pipeline(), Configuration(**{
        "useFeatureTracker": False, "recordingFolder": folder,
        "internalParameters": {"recordingEncoderOptions": "ffv1"}, **settings}))
    outputs, frame_count = device_streams_for(settings)
    session, device = start(outputs, pipeline=pipeline)
    with session:
        deadline = time.monotonic() + HANG_GUARD_S
        # hasOutput raises the worker's error, should the engine refuse what the device sends.
        while device.waiting() and time.monotonic() < deadline:
            session.hasOutput()
            time.sleep(0.01)
        session.hasOutput()
    assert device.waiting() == 0
    assert len(recorded_frames(folder)) == frame_count
    replay = murvex.Replay(folder)
    replay.setPlaybackSpeed(-1)
    assert replay.runReplay() is None
    replay.close()
    assert " not fed: " not in capfd.readouterr().err


# ---------------------------------------------------------------- auto exposure

class FollowingQueue(dai.DataOutputQueue):
    """Mono frames of a dark, even scene, each made when taken: its exposure, gain and brightness follow
    the last command the session sent to the camera (brightness proportional to exposure times gain)."""

    def __init__(self, device, count, scene_level):
        super().__init__([])
        self.device = device
        self.count = count
        self.scene_level = scene_level
        self.taken = []

    def has(self):
        return len(self.taken) < self.count

    def get(self):
        control = self.device.inputs["murvex_control"].sent[-1]
        exposure, gain = control.calls[-1][1]
        level = min(255, round(self.scene_level * exposure * gain / (1000 * 800)))
        seq = len(self.taken)
        frame = dai.ImgFrame(np.full(WIDTH * HEIGHT, level, np.uint8), WIDTH, HEIGHT, 1.0 + seq / 30 + exposure / 2e6,
                             seq, exposure=exposure / 1e6, sensitivity=gain)
        self.taken.append(level)
        return frame


class FollowingDevice(dai.Device):
    def __init__(self, count, scene_level):
        super().__init__(handler())
        self.following = FollowingQueue(self, count, scene_level)

    def getOutputQueue(self, name, maxSize, blocking):
        queue = super().getOutputQueue(name, maxSize, blocking)
        if name == "murvex_primary":
            queue = self.outputQueues[name] = self.following
        return queue


def test_auto_exposure_brightens_a_dark_scene_over_several_commands(tmp_path):
    # A damped controller: each request asks for part of the change.
    pipeline = Pipeline(dai.Pipeline(), Configuration(
        useStereo=False, useFeatureTracker=False, useVioAutoExposure=True, recordingOnly=True,
        recordingFolder=str(tmp_path / "recording"), internalParameters={"aeDampingFactor": "0.3"}))
    device = FollowingDevice(count=90, scene_level=6)
    with pipeline.startSession(device):
        deadline = time.monotonic() + HANG_GUARD_S
        while device.following.has() and time.monotonic() < deadline:
            time.sleep(0.01)
    commands = [args for control in device.inputs["murvex_control"].sent[-1:] for _, args in control.calls]
    exposures = [exposure for exposure, _ in commands]
    assert commands[0] == (1000, 800)
    # Several commands, each asking for a longer exposure, until the image is within the controller's
    # tolerance (10 grey levels) of its target 127.
    assert len(commands) >= 4, commands
    assert exposures == sorted(set(exposures)), commands
    levels = device.following.taken
    assert levels[0] == 6 and abs(levels[-1] - 127) <= 10, levels


# ---------------------------------------------------------------- colour camera pose

def rigid(rotation_vector, translation):
    m = np.eye(4)
    m[:3, :3] = cv2.Rodrigues(np.array(rotation_vector, dtype=float))[0]
    m[:3, 3] = translation
    return m


def test_rgb_camera_pose_is_the_primary_pose_moved_by_the_calibrated_colour_extrinsics():
    # Colour camera turned and shifted against the left camera, whose rectification turns it too.
    color_to_board = rigid([0.02, -0.03, 0.05], [0.01, -0.02, 0.003])
    left_rectification = rigid([0.0, 0.01, -0.004], [0, 0, 0])[:3, :3]
    calibration = handler(color_to_board=color_to_board, left_rectification=left_rectification)
    session, _ = start(calibration=calibration)
    with session:
        output = testing.vioOutput([testing.pinhole(400, 410, 320, 200, 640, 400)])
        color = session.getRgbCameraPose(output)
    primary = np.array(output.getCameraPose(0).pose.asMatrix())
    extrinsics = calibration.extrinsics(S.CAM_A, S.CAM_B)
    color_to_primary = np.eye(4)
    color_to_primary[:3, :3] = left_rectification
    color_to_primary = color_to_primary @ extrinsics
    assert color.pose.time == output.pose.time
    assert np.allclose(np.array(color.pose.asMatrix()), primary @ color_to_primary, atol=1e-6)
    # The colour camera at the sensor's size.
    fx, fy, cx, cy = 420.0 * 1920 / WIDTH, 420.0 * 1080 / HEIGHT, 320.0 * 1920 / WIDTH, 200.0 * 1080 / HEIGHT
    assert np.allclose(color.camera.getIntrinsicMatrix(), [[fx, 0, cx], [0, fy, cy], [0, 0, 1]], rtol=1e-6)
