"""Device calibration: calibration.json from the stand-in device's stored calibration."""
import json
import math

import depthai as dai
import numpy as np
import pytest

import murvex
import _murvex_oak_testing as oak

Configuration = murvex.depthai.Configuration
S = dai.CameraBoardSocket
ZERO = [[0.0] * 4 for _ in range(4)]

BW = np.array([[0, -1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, 1, 0.0025], [0, 0, 0, 1]])
DM = np.array([[0, 1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, -1, 0.0025], [0, 0, 0, 1]])
RAE = np.array([
    [-0.026782301252137763, 0.9996169846558838, -0.006970819687709129, 0.021948639715667087],
    [0.49301449762079336, 0.01927471696901628, 0.8698075594184504, -0.024889825829214833],
    [0.8696087703532873, 0.019858732921390454, -0.4933418867797468, -0.049834371192552886],
    [0, 0, 0, 1]])


def rotation(axis, angle):
    c, s = math.cos(angle), math.sin(angle)
    i, j = [(1, 2), (2, 0), (0, 1)][axis]
    r = np.eye(3)
    r[i, i], r[i, j], r[j, i], r[j, j] = c, -s, s, c
    return r


def pose(axis, angle, translation):
    m = np.eye(4)
    m[:3, :3] = rotation(axis, angle)
    m[:3, 3] = translation
    return m


def rotation4(r):
    m = np.eye(4)
    m[:3, :3] = r
    return m


FOURTEEN = [0.5, -0.1, 0.001, -0.002, 0.01, 0.4, -0.05, 0.003] + [0.0] * 6
RL = rotation(1, 0.01)
RR = rotation(0, -0.005)


def handler(board="OAK-D-S2-POE", color_distortion=FOURTEEN):
    return dai.CalibrationHandler(
        cameraToBoard={S.CAM_A: pose(2, 0.02, [0, 0.01, 0]), S.CAM_B: pose(1, 0.01, [-0.0375, 0, 0]),
                       S.CAM_C: pose(0, 0.005, [0.0375, 0, 0]), S.CAM_D: pose(1, 0.5, [0, 0, -0.1]),
                       S.CAM_E: pose(1, 0.6, [0.05, 0, -0.1])},
        intrinsics={S.CAM_A: (1500, 1502, 960, 540, 1920, 1080), S.CAM_B: (800, 802, 640.5, 400.25, 1280, 800),
                    S.CAM_C: (810, 811, 630, 395, 1280, 800), S.CAM_D: (700, 700, 640, 400, 1280, 800),
                    S.CAM_E: (710, 710, 640, 400, 1280, 800)},
        distortion={S.CAM_A: color_distortion, S.CAM_B: [0.1, 0.2, 0, 0, 0.3], S.CAM_C: FOURTEEN,
                    S.CAM_D: [0.0] * 8, S.CAM_E: [0.0] * 8},
        leftRectification=RL.tolist(), rightRectification=RR.tolist(), eeprom={"boardName": board})


def calibrate(calibration, imuToCameraLeft=ZERO, **settings):
    return oak.deviceCalibration(Configuration(**settings), imuToCameraLeft, dai.Device(calibration))


def intrinsics(calibration, socket, width, height):
    return calibration.getCameraIntrinsics(socket, width, height)


def assert_entry(entry, calibration, matrix, socket, width, height, model, coefficients=None, key="imuToCamera"):
    k = intrinsics(calibration, socket, width, height)
    expected_keys = ["focalLengthX", "focalLengthY", "principalPointX", "principalPointY", "imageWidth",
                     "imageHeight", key, "model"] + (["distortionCoefficients"] if model == "brown-conrady" else [])
    assert list(entry) == expected_keys
    assert np.allclose([entry["focalLengthX"], entry["focalLengthY"], entry["principalPointX"],
                        entry["principalPointY"]], [k[0][0], k[1][1], k[0][2], k[1][2]], rtol=1e-5)
    assert (entry["imageWidth"], entry["imageHeight"], entry["model"]) == (width, height, model)
    # Six significant digits in the text, single precision from the device.
    assert np.allclose(entry[key], matrix, rtol=1e-5, atol=2e-6)
    if coefficients is not None:
        assert np.allclose(entry["distortionCoefficients"], coefficients, rtol=1e-5, atol=1e-9)


def test_default_stereo_is_rectified_with_a_colour_auxiliary(capfd):
    calibration = handler()
    result = calibrate(calibration)
    text = result["calibrationJson"]
    assert " " not in text and "\n" not in text
    parsed = json.loads(text)
    assert list(parsed) == ["cameras", "auxiliary"]
    E = calibration.extrinsics(S.CAM_B, S.CAM_C)
    first, second = parsed["cameras"]
    assert_entry(first, calibration, rotation4(RL) @ DM, S.CAM_C, 640, 400, "pinhole")
    assert_entry(second, calibration, rotation4(RR) @ E @ DM, S.CAM_C, 640, 400, "pinhole")
    colorToPrimary = rotation4(RL) @ calibration.extrinsics(S.CAM_A, S.CAM_B)
    aux, = parsed["auxiliary"]
    assert_entry(aux, calibration, colorToPrimary, S.CAM_A, 1920, 1080, "brown-conrady", FOURTEEN[:8],
                 key="rgbToPrimary")
    assert np.allclose(result["colorToPrimary"], colorToPrimary, atol=1e-6)
    assert np.allclose(result["colorIntrinsics"], intrinsics(calibration, S.CAM_A, 1920, 1080))
    assert np.allclose(result["colorDistortion"], FOURTEEN)
    assert (result["monoWidth"], result["monoHeight"], result["monoSensorResolution"]) == (
        640, 400, dai.MonoCameraProperties.SensorResolution.THE_400_P)
    assert (result["colorSensorWidth"], result["colorSensorHeight"], result["colorSensorResolution"]) == (
        1920, 1080, dai.ColorCameraProperties.SensorResolution.THE_1080_P)
    assert (result["colorWidth"], result["colorHeight"], result["depthScale"]) == (1920, 1080, 0.001)
    # Fourteen coefficients whose last six are zero: no warning; a known board: none either.
    assert capfd.readouterr().err == ""

    # The engine's own reader takes the text.
    engine = oak.readCalibration(text)
    assert [c["model"] for c in engine["cameras"]] == [0, 0]
    for read, written in zip(engine["cameras"], parsed["cameras"]):
        assert np.allclose(read["imuToCamera"], written["imuToCamera"])
        assert (read["fx"], read["imageWidth"]) == (written["focalLengthX"], 640)


def test_mono_uses_the_right_camera_unrectified():
    calibration = handler()
    parsed = json.loads(calibrate(calibration, useStereo=False)["calibrationJson"])
    E = calibration.extrinsics(S.CAM_B, S.CAM_C)
    first, second = parsed["cameras"]
    assert_entry(first, calibration, E @ DM, S.CAM_C, 640, 400, "brown-conrady", FOURTEEN[:8])
    assert_entry(second, calibration, DM, S.CAM_B, 640, 400, "brown-conrady", [0.1, 0.2, 0, 0, 0.3, 0, 0, 0])
    assert_entry(parsed["auxiliary"][0], calibration, calibration.extrinsics(S.CAM_A, S.CAM_C), S.CAM_A, 1920, 1080,
                 "brown-conrady", FOURTEEN[:8], key="rgbToPrimary")


def test_unrectified_stereo_has_each_cameras_own_intrinsics(capfd):
    calibration = handler()
    parsed = json.loads(calibrate(calibration, forceUnrectified=True, useFeatureTracker=False,
                                  inputResolution="800p")["calibrationJson"])
    E = calibration.extrinsics(S.CAM_B, S.CAM_C)
    first, second = parsed["cameras"]
    assert_entry(first, calibration, DM, S.CAM_B, 1280, 800, "brown-conrady", [0.1, 0.2, 0, 0, 0.3, 0, 0, 0])
    assert_entry(second, calibration, E @ DM, S.CAM_C, 1280, 800, "brown-conrady", FOURTEEN[:8])
    assert capfd.readouterr().err == (
        "Murvex WARN: Expected 8 distortion coefficients, but got 5. Appending 0s...\n")


def test_colour_camera_as_primary(capfd):
    calibration = handler()
    result = calibrate(calibration, useStereo=False, useColor=True)
    parsed = json.loads(result["calibrationJson"])
    assert list(parsed) == ["cameras"]
    colorToPrimary = calibration.extrinsics(S.CAM_A, S.CAM_C)
    imuToPrimary = calibration.extrinsics(S.CAM_B, S.CAM_C) @ DM
    imuToColor = np.linalg.inv(colorToPrimary) @ imuToPrimary
    color, primary = parsed["cameras"]
    assert_entry(color, calibration, imuToColor, S.CAM_A, 640, 360, "brown-conrady", FOURTEEN[:8])
    assert_entry(primary, calibration, imuToPrimary, S.CAM_C, 640, 400, "brown-conrady", FOURTEEN[:8])
    assert result["colorToPrimary"] == [[float(i == j) for j in range(4)] for i in range(4)]
    assert (result["colorWidth"], result["colorHeight"]) == (640, 360)
    assert np.allclose(result["colorIntrinsics"], intrinsics(calibration, S.CAM_A, 640, 360))
    assert capfd.readouterr().err == ""
    engine = oak.readCalibration(result["calibrationJson"])
    assert [c["model"] for c in engine["cameras"]] == [2, 2]
    assert np.allclose(engine["cameras"][0]["imuToCamera"], color["imuToCamera"])


@pytest.mark.parametrize("coefficients, written, warning", [
    ([0.1, 0.2, 0.3, 0.4, 0.5], [0.1, 0.2, 0.3, 0.4, 0.5, 0, 0, 0],
     "Expected 8 distortion coefficients, but got 5. Appending 0s..."),
    ([], [0] * 8, "Expected 8 distortion coefficients, but got 0. Appending 0s..."),
    (FOURTEEN, FOURTEEN[:8], None),
    (FOURTEEN[:8], FOURTEEN[:8], None),
    (FOURTEEN[:12] + [1e-3, 0], FOURTEEN[:8],
     "Unsupported number of distortion coefficients (14), tracking quality is impaired!"),
    (FOURTEEN[:8] + [float("nan")], FOURTEEN[:8],
     "Unsupported number of distortion coefficients (9), tracking quality is impaired!"),
])
def test_distortion_coefficients_are_always_eight(coefficients, written, warning, capfd):
    parsed = json.loads(calibrate(handler(color_distortion=coefficients))["calibrationJson"])
    assert np.allclose(parsed["auxiliary"][0]["distortionCoefficients"], written, atol=1e-9)
    assert capfd.readouterr().err == ("" if warning is None else "Murvex WARN: " + warning + "\n")


UNKNOWN = ("Murvex WARN: unrecoginzed OAK board name '{}'\n"
           "you may need to manually set IMU-to-camera extrinsics (configuration.imuToCameraLeft)\n")
OVERRIDE = [[1, 0, 0, 0.1], [0, 1, 0, 0.2], [0, 0, 1, 0.3], [0, 0, 0, 1]]


@pytest.mark.parametrize("board, given, expected, warning", [
    ("BW1098OBC", ZERO, BW, ""),
    ("DM9098", ZERO, DM, ""),
    ("OAK-D-S2-POE", ZERO, DM, ""),
    ("RAE", ZERO, RAE, ""),
    ("OAK-D", ZERO, BW, UNKNOWN.format("OAK-D")),
    ("", ZERO, BW, UNKNOWN.format("")),
    ("bw1098", ZERO, BW, UNKNOWN.format("bw1098")),
    ("anything", OVERRIDE, OVERRIDE, ""),
    ("anything", [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, float("nan")]], None, ""),
])
def test_board_table(board, given, expected, warning, capfd):
    chosen = oak.imuToCameraForBoard(board, given)
    if expected is None:
        assert chosen[:3] == given[:3] and math.isnan(chosen[3][3])
    else:
        assert np.array_equal(chosen, expected)
    assert capfd.readouterr().err == warning


def test_override_and_missing_board_name(capfd):
    calibration = handler(board="unknown board")
    parsed = json.loads(calibrate(calibration, imuToCameraLeft=OVERRIDE)["calibrationJson"])
    assert np.allclose(parsed["cameras"][0]["imuToCamera"], rotation4(RL) @ np.array(OVERRIDE), atol=2e-6)
    assert capfd.readouterr().err == ""

    calibration.eeprom = {}
    parsed = json.loads(calibrate(calibration)["calibrationJson"])
    assert np.allclose(parsed["cameras"][0]["imuToCamera"], rotation4(RL) @ BW, atol=2e-6)
    assert capfd.readouterr().err == UNKNOWN.format("")


def test_gnss_lever_arm_ends_the_text():
    gnss = murvex.Vector3d(0.1, 0, -0.2)
    text = calibrate(handler(), imuToGnss=gnss)["calibrationJson"]
    assert text.endswith(']],"model":"brown-conrady","distortionCoefficients":[0.5,-0.1,0.001,-0.002,0.01,0.4,'
                         '-0.05,0.003]}],"imuToGnss":[0.1,0,-0.2]}')
    assert oak.readCalibration(text)["imuToGnss"] == (0.1, 0.0, -0.2)


def test_exact_text_of_a_simple_device():
    calibration = dai.CalibrationHandler(
        cameraToBoard={S.CAM_A: np.eye(4), S.CAM_B: np.eye(4), S.CAM_C: pose(0, 0, [0.075, 0, 0])},
        intrinsics={S.CAM_A: (1000, 1000, 960.5, 540.25, 1920, 1080), S.CAM_B: (400, 400, 320, 200, 640, 400),
                    S.CAM_C: (400, 400, 320, 200, 640, 400)},
        distortion={S.CAM_A: [0.1, -0.25, 0, 0, 1e-5, 0, 0, 0]},
        leftRectification=np.eye(3).tolist(), rightRectification=np.eye(3).tolist(),
        eeprom={"boardName": "BW1098OBC"})
    mono = ('{"focalLengthX":400,"focalLengthY":400,"principalPointX":320,"principalPointY":200,"imageWidth":640,'
            '"imageHeight":400,"imuToCamera":[[0,-1,0,%s],[1,0,0,0.013662],[0,0,1,0.0025],[0,0,0,1]],'
            '"model":"pinhole"}')
    assert calibrate(calibration)["calibrationJson"] == (
        '{"cameras":[' + mono % "0.052" + "," + mono % "-0.023" + '],"auxiliary":[{"focalLengthX":1000,'
        '"focalLengthY":1000,"principalPointX":960.5,"principalPointY":540.25,"imageWidth":1920,"imageHeight":1080,'
        '"rgbToPrimary":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],"model":"brown-conrady",'
        '"distortionCoefficients":[0.1,-0.25,0,0,1e-05,0,0,0]}]}')


def test_rae_back_cameras(capfd):
    calibration = handler(board="RAE-1")
    result = calibrate(calibration, internalParameters={"isRae": "true", "useRaeBackCameras": "True"})
    parsed = json.loads(result["calibrationJson"])
    E = calibration.extrinsics(S.CAM_D, S.CAM_E)
    first, second = parsed["cameras"]
    assert_entry(first, calibration, rotation4(RL) @ RAE, S.CAM_E, 640, 400, "pinhole")
    assert_entry(second, calibration, rotation4(RR) @ E @ RAE, S.CAM_E, 640, 400, "pinhole")
    assert [args for name, args in calibration.calls if name == "getCameraExtrinsics"] == [(S.CAM_D, S.CAM_E)]
    assert np.allclose(result["colorToPrimary"], rotation4(RL))
    assert result["colorIntrinsics"] == [[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]]
    assert (result["colorSensorWidth"], result["colorSensorHeight"], result["colorSensorResolution"]) == (
        1280, 720, dai.ColorCameraProperties.SensorResolution.THE_720_P)
    assert capfd.readouterr().err == ("Murvex WARN: Setting color->primary calibration to identity matrix!\n"
                                      "Murvex WARN: Setting color camera intrinsics to identity matrix!\n")
    oak.readCalibration(result["calibrationJson"])


def test_device_errors_propagate_unchanged():
    class Failing(dai.CalibrationHandler):
        def getStereoLeftRectificationRotation(self):
            raise OSError("device gone")

    source = handler()
    failing = Failing(source.cameraToBoard, source.intrinsics, source.distortion, RL.tolist(), RR.tolist(),
                      source.eeprom)
    with pytest.raises(OSError, match="device gone"):
        calibrate(failing)

    class NotNumbers(dai.CalibrationHandler):
        def getCameraIntrinsics(self, socket, width, height):
            return [[None, 0, 0], [0, 1, 0], [0, 0, 1]]

    with pytest.raises(TypeError):
        calibrate(NotNumbers(source.cameraToBoard, source.intrinsics, source.distortion, RL.tolist(), RR.tolist(),
                             source.eeprom))
    with pytest.raises(RuntimeError, match="^Murvex invalid or unsupported mono input resolution 720p$"):
        calibrate(handler(), inputResolution="720p")


def with_nan(matrix, row, column):
    m = np.array(matrix, dtype=float)
    m[row, column] = float("nan")
    return m


IMU_TO_CAMERA = "IMU-to-camera matrix (imuToCamera) of the "
# Where the NaN is (socket pose, rectification or the pipeline's matrix), settings, the matrix named
NON_FINITE = {
    "left-to-right extrinsics": ({"cameraToBoard": S.CAM_C}, {}, ZERO, IMU_TO_CAMERA + "secondary camera"),
    "left rectification": ({"leftRectification": True}, {}, ZERO, IMU_TO_CAMERA + "primary camera"),
    "pipeline's IMU-to-left matrix": ({}, {}, with_nan(np.eye(4), 0, 3).tolist(), IMU_TO_CAMERA + "primary camera"),
    "colour extrinsics": ({"cameraToBoard": S.CAM_A}, {}, ZERO, "colour-to-primary-camera matrix (rgbToPrimary)"),
    "colour extrinsics, colour primary": ({"cameraToBoard": S.CAM_A}, {"useColor": True}, ZERO,
                                          IMU_TO_CAMERA + "colour camera"),
}


@pytest.mark.parametrize("case", NON_FINITE.values(), ids=NON_FINITE.keys())
def test_a_non_finite_matrix_is_named(case, capfd):
    where, settings, imu_to_left, name = case
    source = handler()
    board = dict(source.cameraToBoard)
    if "cameraToBoard" in where:
        board[where["cameraToBoard"]] = with_nan(board[where["cameraToBoard"]], 1, 3)
    left = with_nan(RL, 0, 0) if "leftRectification" in where else RL
    calibration = dai.CalibrationHandler(board, source.intrinsics, source.distortion, left.tolist(), RR.tolist(),
                                         source.eeprom)
    message = f"the {name} has a value that is not finite: check the device calibration and imuToCameraLeft"
    capfd.readouterr()
    with pytest.raises(RuntimeError) as error:
        calibrate(calibration, imu_to_left, **settings)
    assert str(error.value) == "Murvex " + message
    assert "Murvex ERROR: " + message + "\n" in capfd.readouterr().err
