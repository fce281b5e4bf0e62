import importlib
import sys
import types

import murvex

# The module's names in registration order: the classes, the replayer and the two submodules.
MODULE_NAMES = [
    "TrackingStatus", "ColorFormat", "Vector3d", "Vector3f", "Quaternion", "Pose",
    "WgsCoordinates", "GnssVioOutput", "Camera", "CameraPose", "VioOutput", "Bitmap", "Frame",
    "Replay", "mapping", "depthai",
]
SUBMODULE_NAMES = {
    "mapping": ["MapperOutput", "Map", "KeyFrame", "Mesh", "FrameSet", "Frame", "PointCloud"],
    "depthai": ["Configuration", "Hooks", "Pipeline", "Session"],
}
STANDARD_NAMES = set(dir(types.ModuleType("standard"))) | {"__file__"}


def registered_names(module):
    # The namespace keeps insertion order, which is the order of registration.
    return [name for name in vars(module) if name not in STANDARD_NAMES]


def test_module_imports_under_the_interpreter_it_was_built_for():
    assert sys.version_info[:2] == (3, 11)
    assert murvex.__name__ == "murvex"
    assert murvex.__doc__ is None


def test_namespace_holds_exactly_the_registered_names_in_order():
    assert sorted(set(dir(murvex)) - STANDARD_NAMES) == sorted(MODULE_NAMES)
    assert registered_names(murvex) == MODULE_NAMES
    for name, names in SUBMODULE_NAMES.items():
        submodule = getattr(murvex, name)
        assert isinstance(submodule, types.ModuleType) and submodule.__doc__ is None
        assert submodule.__name__ == "murvex." + name
        assert importlib.import_module("murvex." + name) is submodule
        assert registered_names(submodule) == names
    # No module-level functions or constants: every name is a class or a submodule.
    assert all(isinstance(getattr(murvex, name), (type, types.ModuleType)) for name in MODULE_NAMES)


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
