import sys
import types

import murvex

# Rows of the module table this module registers, in registration order.
CORE_NAMES = [
    "TrackingStatus", "ColorFormat", "Vector3d", "Vector3f", "Quaternion", "Pose",
    "WgsCoordinates", "GnssVioOutput", "Camera", "CameraPose", "VioOutput", "Bitmap", "Frame",
]
# Rows that other work adds: the replayer and the two submodules.
LATER_NAMES = {"Replay", "mapping", "depthai"}


def test_module_imports_under_the_interpreter_it_was_built_for():
    assert sys.version_info[:2] == (3, 11)
    assert murvex.__name__ == "murvex"
    assert murvex.__doc__ is None


def test_namespace_holds_only_the_registered_names():
    standard = set(dir(types.ModuleType("standard"))) | {"__file__"}
    names = set(dir(murvex)) - standard
    assert set(CORE_NAMES) <= names
    assert names - set(CORE_NAMES) <= LATER_NAMES
    assert not any(callable(getattr(murvex, name)) and not isinstance(getattr(murvex, name), type)
                   for name in names)


def test_enumeration_members_stay_inside_their_enumeration():
    assert murvex.TrackingStatus.LOST_TRACKING.value == 2
    assert not hasattr(murvex, "LOST_TRACKING")
    assert not hasattr(murvex, "GRAY16")


def test_signatures_show_the_python_names_of_earlier_rows():
    # A type registered after a function would show under its native name in the signature.
    assert "-> murvex.Pose" in murvex.Pose.fromMatrix.__doc__
    assert "-> murvex.CameraPose" in murvex.VioOutput.getCameraPose.__doc__
    assert "arg1: murvex.WgsCoordinates" in murvex.GnssVioOutput.getEnuCameraPose.__doc__
    assert "-> murvex.ColorFormat" in murvex.Bitmap.getColorFormat.__doc__


def test_class_docstrings_are_exact():
    expected = {
        murvex.Vector3d: "Vector in R^3. Can represent, e.g., velocity, position or angular "
                         "velocity. Each property is a ``float``.",
        murvex.Vector3f: "Vector in R^3. Single precision.",
        murvex.Quaternion: "Quaternion representation of a rotation. Hamilton convention. "
                           "Each property is a ``float``.",
        murvex.Pose: "Represents the pose (position & orientation) of a device at a given time. "
                     "This typically corresponds the pose of the IMU (configurable). "
                     "See :class:`.CameraPose` for exact poses of the cameras. ",
        murvex.GnssVioOutput: "GNSS-VIO output",
        murvex.Camera: "Represents the intrinsic parameters of a particular camera. If the input "
                       "image is distorted, the camera and projection matrices correspond to the "
                       "undistorted / rectified image. ",
        murvex.CameraPose: "Represents the pose (position & orientation) and other parameters of "
                           "a particular camera.",
        murvex.VioOutput: "Main output structure",
        murvex.Bitmap: "Represents a grayscale or RGB bitmap",
        murvex.Frame: "A camera frame with a pose",
    }
    for cls, doc in expected.items():
        assert cls.__doc__ == doc, cls.__name__
    assert murvex.WgsCoordinates.__doc__ is None
