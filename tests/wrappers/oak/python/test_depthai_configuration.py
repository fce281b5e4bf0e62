"""murvex.depthai.Configuration and the engine configuration text the device plug-in writes."""
import pytest

import murvex
import murvex.depthai
import _murvex_oak_testing as oak

Configuration = murvex.depthai.Configuration

DEFAULTS = {
    "useStereo": True, "useSlam": False, "useGrayDepth": False, "mapSavePath": "", "mapLoadPath": "",
    "useVioAutoExposure": False, "aprilTagPath": "", "useFeatureTracker": True, "fastVio": False,
    "forceRectified": False, "forceUnrectified": False, "useColor": False, "meshRectification": False,
    "depthScaleCorrection": False, "extendedDisparity": False, "fastImu": False, "useReaderThread": True,
    "imuFrequencyHz": 0, "accFrequencyHz": 500, "gyroFrequencyHz": 400, "keyframeCandidateEveryNthFrame": 6,
    "ensureSufficientUsbSpeed": True, "silenceUsbWarnings": False, "monoQueueSize": 8, "depthQueueSize": 20,
    "imuQueueSize": 50, "inputResolution": "400p", "recordingFolder": "", "recordingOnly": False,
    "disableCameras": False, "imuToGnss": None, "internalParameters": {},
}
SETS = "parameterSets: [wrapper-base,oak-d,live]\n"


def test_defaults_and_keyword_constructor_in_field_order():
    assert list(Configuration().asDict().items()) == list(DEFAULTS.items())
    assert Configuration(useSlam=True).asDict() == {**DEFAULTS, "useSlam": True}
    with pytest.raises(AttributeError):
        Configuration().someName = 1


def test_as_dict_round_trip_shares_the_gnss_vector_and_copies_the_map():
    gnss = murvex.Vector3d(0.1, 0, -0.2)
    original = Configuration(useStereo=False, inputResolution="800p", imuToGnss=gnss,
                             internalParameters={"a": "1"}, keyframeCandidateEveryNthFrame=-3)
    values = original.asDict()
    copy = Configuration(**values)
    assert copy.asDict() == values
    assert copy.imuToGnss is original.imuToGnss
    gnss.x = 0.5
    assert copy.imuToGnss.x == 0.5
    # A vector that is a view into another object cannot be shared: it is copied.
    pose = murvex.Pose.fromMatrix(0.0, [[1, 0, 0, 4], [0, 1, 0, 5], [0, 0, 1, 6], [0, 0, 0, 1]])
    copy.imuToGnss = pose.position
    pose.position.x = 7
    assert (copy.imuToGnss.x, copy.imuToGnss.z) == (4, 6)
    values["internalParameters"]["b"] = "2"
    original.internalParameters["c"] = "3"
    assert original.internalParameters == {"a": "1"}


@pytest.mark.parametrize("name, value, read", [
    ("monoQueueSize", 4294967295, 4294967295),
    ("monoQueueSize", -1, TypeError),
    ("monoQueueSize", 2.5, TypeError),
    ("accFrequencyHz", 4294967296, TypeError),
    ("keyframeCandidateEveryNthFrame", -1, -1),
    ("keyframeCandidateEveryNthFrame", 2.5, TypeError),
    ("inputResolution", b"800p", "800p"),
    ("inputResolution", bytearray(b"800p"), "800p"),
    ("mapSavePath", "kartta-ä.bin", "kartta-ä.bin"),
    ("useSlam", 1, True),
    ("imuToGnss", None, None),
    ("imuToGnss", (1, 2, 3), TypeError),
    ("internalParameters", [("a", "b")], TypeError),
])
def test_property_conversions(name, value, read):
    configuration = Configuration(imuToGnss=murvex.Vector3d())
    if isinstance(read, type) and issubclass(read, Exception):
        before = getattr(configuration, name)
        with pytest.raises(read):
            setattr(configuration, name, value)
        assert type(getattr(configuration, name)) is type(before)
    else:
        setattr(configuration, name, value)
        assert getattr(configuration, name) == read


def test_internal_parameters_are_texts_in_key_order_and_reads_are_copies():
    configuration = Configuration()
    configuration.internalParameters = {"b": 2, "a": True, b"c": None}
    assert list(configuration.internalParameters.items()) == [("a", "True"), ("b", "2"), ("c", "None")]
    # A key that is neither str nor bytes: the map was cleared and keeps what came before it.
    with pytest.raises(RuntimeError):
        configuration.internalParameters = {"x": 1, 5: 2, "y": 3}
    assert configuration.internalParameters == {"x": "1"}


@pytest.mark.parametrize("parameters", [
    {"a\nuseSlam": "True"},
    {"a\ruseSlam": "True"},
    {"useSlam: True\nx": "1"},
    {"mapSavePath: x": "1"},
    {"ok": "1", "camPoseCount": "12\nuseSlam: True"},
    {"camPoseCount": "12\r"},
])
def test_internal_parameters_that_would_add_lines_are_refused(parameters):
    configuration = Configuration()
    with pytest.raises(ValueError):
        configuration.internalParameters = parameters
    assert all("\n" not in k + v and "\r" not in k + v for k, v in configuration.internalParameters.items())


def test_update_applies_keywords_in_order_until_one_fails():
    configuration = Configuration()
    assert configuration.update(useSlam=True, fastVio=True) is None
    with pytest.raises(AttributeError):
        configuration.update(useColor=True, notAField=1, useGrayDepth=True)
    assert configuration.useColor and not configuration.useGrayDepth
    with pytest.raises(TypeError):
        configuration.update({"useSlam": False})
    with pytest.raises(TypeError):
        Configuration(True)
    with pytest.raises(AttributeError):
        Configuration(notAField=1)
    with pytest.raises(TypeError):
        Configuration(monoQueueSize=-1)


def test_docstrings():
    assert Configuration.__doc__ == "Plugin and Murvex VIO SDK configuration variables."
    assert murvex.depthai.Hooks.__doc__ == "DepthAI data hooks"
    assert murvex.depthai.__doc__ is None
    docs = {
        "useStereo": "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).",
        "useSlam": "Enable the SLAM module",
        "useFeatureTracker": "Use Movidius VPU-accelelerated feature tracking",
        "meshRectification": "DEPRECATED",
        "imuFrequencyHz": "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead",
        "keyframeCandidateEveryNthFrame":
            "When ``useSlam = True``, ``useFeatureTracker = True`` and ``keyframeCandidateEveryNthFrame > 0``, "
            "a mono gray image is captured every N frames for SLAM.",
        "disableCameras": "Disables cameras + VIO, only useful for recording.",
        "internalParameters": "Internal SDK parameters (key-value pairs converted to string-string). "
                              "Not safe for unsanitized user input",
        # pybind11 gives properties without a docstring an empty one.
        "fastImu": "",
        "imuToGnss": "",
    }
    for name, doc in docs.items():
        assert getattr(Configuration, name).__doc__ == doc, name
    april = Configuration.aprilTagPath.__doc__
    assert april.startswith("Path to .json file with AprilTag information. AprilTag detection is enabled when "
                            "not empty. For the file format see: ")
    assert april.endswith(". Note: sets useSlam=true")
    assert Configuration.asDict.__doc__.endswith("Dictionary representation of this configuration.\n")
    assert murvex.depthai.Hooks.depth.__doc__ == "DepthAI depth images"


@pytest.mark.parametrize("settings, text", [
    ({}, "depthErrorScale: 0.1\n" + SETS),
    ({"useStereo": False, "useFeatureTracker": False}, "useStereo: False\n" + SETS),
    ({"useSlam": True, "keyframeCandidateEveryNthFrame": 9},
     "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n" + SETS),
    ({"useSlam": True, "useFeatureTracker": False}, "useSlam: True\nkeyframeCandidateInterval: 6\n" + SETS),
    ({"useSlam": True, "mapLoadPath": "in.bin", "aprilTagPath": "tags.json"},
     "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapLoadPath: in.bin\nfixedMap: True\n"
     + SETS),
    ({"useSlam": True, "aprilTagPath": "tags.json", "fastVio": True, "useFeatureTracker": False},
     "useSlam: True\nkeyframeCandidateInterval: 6\naprilTagPath: tags.json\n"
     "parameterSets: [wrapper-base,oak-d,live,fast-vio,april-tags]\n"),
    ({"useSlam": True, "mapSavePath": "out.bin", "useFeatureTracker": False},
     "useSlam: True\nkeyframeCandidateInterval: 6\nmapSavePath: out.bin\ncomputeStereoPointCloud: True\n"
     "stereoPointCloudMaxDepth: 3.0\n" + SETS),
    ({"useSlam": True, "mapSavePath": "out.bin", "useFeatureTracker": False, "inputResolution": "800p"},
     "useSlam: True\nkeyframeCandidateInterval: 6\nmapSavePath: out.bin\ncomputeStereoPointCloud: True\n"
     "stereoPointCloudMaxDepth: 3.0\nstereoPointCloudStride: 10\n" + SETS),
    # Without SLAM the map paths are not written, line breaks and all.
    ({"mapSavePath": "out.bin", "mapLoadPath": "in.bin", "aprilTagPath": "t.json"}, "depthErrorScale: 0.1\n" + SETS),
    ({"mapSavePath": "o\nut.bin", "mapLoadPath": "i\rn.bin", "aprilTagPath": "t\n.json"},
     "depthErrorScale: 0.1\n" + SETS),
    # A map to load hides the AprilTag path.
    ({"useSlam": True, "mapLoadPath": "in.bin", "aprilTagPath": "t\n.json"},
     "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapLoadPath: in.bin\nfixedMap: True\n"
     + SETS),
    # Internal parameters sorted by key, after the other lines, without the plug-in's own switches;
    # ordinary values (blanks, ": ", "#", non-ASCII) byte for byte.
    ({"useVioAutoExposure": True, "fastVio": True,
      "internalParameters": {"isRae": "true", "useRaeBackCameras": "True", "b": "2", "a": "x y: z # ä"}},
     "depthErrorScale: 0.1\naeEnabled: True\na: x y: z # ä\nb: 2\n"
     "parameterSets: [wrapper-base,oak-d,live,fast-vio]\n"),
    # The plug-in's own switches are not written, line breaks and all.
    ({"internalParameters": {"isRae": "true\nuseSlam: True", "useRaeBackCameras": "\r"}}, "depthErrorScale: 0.1\n" + SETS),
    ({"useSlam": True, "useFeatureTracker": False, "mapSavePath": "dir/ma p: 1#.bin"},
     "useSlam: True\nkeyframeCandidateInterval: 6\nmapSavePath: dir/ma p: 1#.bin\ncomputeStereoPointCloud: True\n"
     "stereoPointCloudMaxDepth: 3.0\n" + SETS),
])
def test_engine_configuration_text(settings, text):
    assert oak.buildVioConfigurationYaml(Configuration(**settings)) == text


MESSAGE = "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true."


@pytest.mark.parametrize("settings, message", [
    ({"useSlam": True, "keyframeCandidateEveryNthFrame": 0}, MESSAGE),
    ({"useSlam": True, "keyframeCandidateEveryNthFrame": -2, "useFeatureTracker": False}, MESSAGE),
    # Paths are written unquoted: a line break would add keys of its own.
    ({"useSlam": True, "mapSavePath": "out.bin\nuseStereo: False"}, "mapSavePath contains a line break"),
    ({"useSlam": True, "mapLoadPath": "in.bin\r"}, "mapLoadPath contains a line break"),
    ({"useSlam": True, "aprilTagPath": "\nfixedMap: True"}, "aprilTagPath contains a line break"),
])
def test_engine_configuration_text_errors(settings, message, capfd):
    with pytest.raises(RuntimeError) as error:
        oak.buildVioConfigurationYaml(Configuration(**settings))
    assert str(error.value) == "Murvex " + message
    assert capfd.readouterr().err == "Murvex ERROR: " + message + "\n"


@pytest.mark.parametrize("key, value", [("a\nb", "1"), ("a: b", "1"), ("a", "1\nuseSlam: True"), ("a", "\r")])
def test_engine_configuration_text_refuses_internal_parameters_set_natively(key, value, capfd):
    # The Python setter refuses these already; a native caller gets the same check.
    configuration = oak.withInternalParameter(Configuration(), key, value)
    with pytest.raises(RuntimeError, match="^Murvex internalParameters "):
        oak.buildVioConfigurationYaml(configuration)
    assert capfd.readouterr().err.startswith("Murvex ERROR: internalParameters ")


@pytest.mark.parametrize("value, on", [("true", True), ("True", True), ("TRUE", False), ("1", False),
                                       ("true ", False), (None, False)])
def test_internal_flag(value, on):
    configuration = Configuration()
    if value is not None:
        configuration.internalParameters = {"isRae": value}
    assert oak.internalFlag(configuration, "isRae") is on
