"""The stand-in device and session start-up shared by the session tests."""
import depthai as dai
import numpy as np

import murvex

Configuration = murvex.depthai.Configuration
Pipeline = murvex.depthai.Pipeline
S = dai.CameraBoardSocket
WIDTH, HEIGHT = 640, 400
# Frames are stamped at the middle of their exposure.
EXPOSURE = 0.004


def handler(imu_to_left=np.eye(4), imu_to_right=None, intrinsics=(420.0, 420.0, 320.0, 200.0), color_to_board=None,
            left_rectification=np.eye(3)):
    """A rectified stereo pair (identity rectification unless given) whose board frame is the IMU's;
    the colour camera sits on the left one unless placed."""
    if imu_to_right is None:
        imu_to_right = imu_to_left.copy()
        imu_to_right[0, 3] -= 0.075
    fx, fy, cx, cy = intrinsics
    per_camera = (fx, fy, cx, cy, WIDTH, HEIGHT)
    return dai.CalibrationHandler(
        cameraToBoard={S.CAM_A: np.linalg.inv(imu_to_left) if color_to_board is None else color_to_board,
                       S.CAM_B: np.linalg.inv(imu_to_left), S.CAM_C: np.linalg.inv(imu_to_right)},
        intrinsics={S.CAM_A: per_camera, S.CAM_B: per_camera, S.CAM_C: per_camera},
        distortion={S.CAM_A: [0.0] * 8, S.CAM_B: [0.0] * 8, S.CAM_C: [0.0] * 8},
        leftRectification=np.asarray(left_rectification).tolist(), rightRectification=np.eye(3).tolist(),
        eeprom={"boardName": "OAK-D-S2"})


def count_hook_calls(pipeline, names):
    """Sets a hook for each name on the pipeline; returns the calls counted per name."""
    calls = {name: 0 for name in names}

    def counter(name):
        def hook(message):
            calls[name] += 1
        return hook

    for name in names:
        setattr(pipeline.hooks, name, counter(name))
    return calls


def gray_frame(image, t, seq, width=WIDTH, height=HEIGHT):
    # Fresh pixel arrays: only the session holds them while the engine reads them.
    return dai.ImgFrame(np.ascontiguousarray(image).reshape(-1), width, height, t + EXPOSURE / 2, seq,
                        exposure=EXPOSURE, freshData=True)


def start(outputs=None, usbSpeed=dai.UsbSpeed.SUPER, calibration=None, pipeline=None, playbackSpeed=None,
          **settings):
    settings.setdefault("useFeatureTracker", False)
    device = dai.Device(calibration or handler(), usbSpeed, outputs or {}, inTimeOrder=True,
                        playbackSpeed=playbackSpeed)
    pipeline = pipeline or Pipeline(dai.Pipeline(), Configuration(**settings))
    return pipeline.startSession(device), device
