#!/usr/bin/python3
"""Cost of the OAK session's device worker per IMU message and per frame group, on the stand-in
device of the tests (the engine records nothing and returns at once, so the worker is measured).

    PYTHONPATH=build/release/python /usr/bin/python3 bench/device_polling_cost.py [MESSAGES]

Each case queues MESSAGES messages (default 2000) before the session starts and times how long the
worker takes to drain them; the median of 5 runs is printed per message. Frame groups are given at
two image sizes: with the pixels handed over without a copy the cost does not grow with the size.
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wrappers", "oak",
                                "python", "fake_depthai"))
import depthai as dai  # noqa: E402 (the stand-in)
import numpy as np  # noqa: E402

import murvex  # noqa: E402

S = dai.CameraBoardSocket


def handler(width, height):
    per_camera = (420.0, 420.0, width / 2, height / 2, width, height)
    board = np.eye(4)
    right = np.eye(4)
    right[0, 3] = 0.075
    return dai.CalibrationHandler(
        cameraToBoard={S.CAM_A: board, S.CAM_B: board, S.CAM_C: right},
        intrinsics={S.CAM_A: per_camera, S.CAM_B: per_camera, S.CAM_C: per_camera},
        distortion={s: [0.0] * 8 for s in (S.CAM_A, S.CAM_B, S.CAM_C)},
        leftRectification=np.eye(3).tolist(), rightRectification=np.eye(3).tolist(),
        eeprom={"boardName": "OAK-D-S2"})


def imu_messages(count):
    messages = []
    for m in range(count):
        packets = []
        for k in range(8):
            t = 1.0 + (m * 8 + k) / 400.0
            packets.append(dai.IMUPacket(dai.IMUReport(0.1, 9.8, 0.2, t), dai.IMUReport(0.01, 0.02, 0.03, t)))
        messages.append(dai.IMUData(packets))
    return messages


def frame_groups(count, width, height):
    pixels = np.zeros(width * height, np.uint8)
    primary = [dai.ImgFrame(pixels, width, height, 1.0 + n / 30.0, n) for n in range(count)]
    secondary = [dai.ImgFrame(pixels, width, height, 1.0 + n / 30.0, n) for n in range(count)]
    return {"murvex_primary": primary, "murvex_secondary": secondary}


def drain_seconds(outputs, resolution, **settings):
    width, height = {"400p": (640, 400), "800p": (1280, 800)}[resolution]
    device = dai.Device(handler(width, height), dai.UsbSpeed.SUPER, outputs)
    pipeline = murvex.depthai.Pipeline(dai.Pipeline(), useFeatureTracker=False, inputResolution=resolution,
                                       monoQueueSize=len(outputs.get("murvex_primary", [])) or 8, **settings)
    session = pipeline.startSession(device)
    began = time.perf_counter()
    while device.waiting():
        time.sleep(0.0002)
    elapsed = time.perf_counter() - began
    session.close()
    return elapsed


def median_microseconds(make, count, resolution, **settings):
    runs = [drain_seconds(make(), resolution, **settings) for _ in range(5)]
    return statistics.median(runs) / count * 1e6


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    imu = median_microseconds(lambda: {"murvex_imu": imu_messages(count)}, count, "400p", disableCameras=True)
    print(f"IMU message (8 packets):          {imu:8.1f} us")
    for resolution, (width, height) in (("400p", (640, 400)), ("800p", (1280, 800))):
        group = median_microseconds(lambda: frame_groups(count, width, height), count, resolution,
                                    recordingOnly=True)
        print(f"frame group, stereo {width}x{height}: {group:8.1f} us")


if __name__ == "__main__":
    main()
