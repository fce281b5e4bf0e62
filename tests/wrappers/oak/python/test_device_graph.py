"""murvex.depthai.Pipeline: the device graph recorded by the stand-in depthai package."""
import gc
import weakref

import depthai as dai
import pytest

import murvex
import _murvex_oak_testing as oak

Configuration = murvex.depthai.Configuration
Pipeline = murvex.depthai.Pipeline

IMU_LINK = "IMU.out -> XLinkOut:murvex_imu.input"
MONO_TO_STEREO = {"MonoCamera:CAM_B.out -> StereoDepth.left", "MonoCamera:CAM_C.out -> StereoDepth.right"}
TRACKER_OUT = "FeatureTracker.outputFeatures -> XLinkOut:murvex_trackedFeatures.input"
DEPTH_OUT = "StereoDepth.depth -> XLinkOut:murvex_depth.input"
PASSTHROUGH = "FeatureTracker.passthroughInputImage -> XLinkOut:murvex_primary.input"
COLOR_TO_TRACKER = {"ColorCamera:CAM_A.preview -> ImageManip.inputImage", "ImageManip.out -> FeatureTracker.inputImage"}


def script_links(*sources):
    """Script i fed by sources[i], its output on the i-th script stream."""
    streams = ["primaryScript", "secondaryScript"]
    names = ["Script"] if len(sources) == 1 else [f"Script#{i}" for i in range(len(sources))]
    links = set()
    for name, source, stream in zip(names, sources, streams):
        links |= {f"{source} -> {name}.inputs[in]", f"{name}.outputs[out] -> XLinkOut:murvex_{stream}.input"}
    return links


def build(**settings):
    device_graph = dai.Pipeline()
    pipeline = Pipeline(device_graph, Configuration(**settings))
    return device_graph, pipeline


def cameras(device_graph):
    return sorted(n.label for n in device_graph.nodes if n.label.split(":")[0] in ("MonoCamera", "ColorCamera"))


def stereo_kind(device_graph):
    stereo = device_graph.nodesOf("StereoDepth")
    if not stereo:
        return None
    return "depth" if stereo[0].setting("setDepthAlign") else "plain"


# Rows of the graph table: settings -> stereo node, cameras, streams besides "imu", links besides the IMU's.
GRAPHS = [
    ("S F", {}, "depth", ["MonoCamera:CAM_B", "MonoCamera:CAM_C"], ["depth", "trackedFeatures"],
     MONO_TO_STEREO | {"StereoDepth.rectifiedLeft -> FeatureTracker.inputImage", TRACKER_OUT, DEPTH_OUT}),
    ("S F L", {"useSlam": True}, "depth", ["MonoCamera:CAM_B", "MonoCamera:CAM_C"],
     ["depth", "primaryScript", "secondaryScript", "trackedFeatures"],
     MONO_TO_STEREO | {"StereoDepth.rectifiedLeft -> FeatureTracker.inputImage", TRACKER_OUT, DEPTH_OUT}
     | script_links("StereoDepth.rectifiedLeft", "StereoDepth.rectifiedRight")),
    ("S F C", {"useColor": True}, "depth", ["ColorCamera:CAM_A", "MonoCamera:CAM_B", "MonoCamera:CAM_C"],
     ["depth", "trackedFeatures"], MONO_TO_STEREO | COLOR_TO_TRACKER | {TRACKER_OUT, DEPTH_OUT}),
    ("S F C L", {"useColor": True, "useSlam": True}, "depth",
     ["ColorCamera:CAM_A", "MonoCamera:CAM_B", "MonoCamera:CAM_C"], ["depth", "primaryScript", "trackedFeatures"],
     MONO_TO_STEREO | COLOR_TO_TRACKER | {TRACKER_OUT, DEPTH_OUT} | script_links("ColorCamera:CAM_A.preview")),
    ("S G", {"useGrayDepth": True, "useFeatureTracker": False}, "depth", ["MonoCamera:CAM_B", "MonoCamera:CAM_C"],
     ["depth", "primary"],
     MONO_TO_STEREO | {"StereoDepth.rectifiedLeft -> XLinkOut:murvex_primary.input", DEPTH_OUT}),
    ("S", {"useFeatureTracker": False}, "plain", ["MonoCamera:CAM_B", "MonoCamera:CAM_C"], ["primary", "secondary"],
     MONO_TO_STEREO | {"StereoDepth.rectifiedLeft -> XLinkOut:murvex_primary.input",
                       "StereoDepth.rectifiedRight -> XLinkOut:murvex_secondary.input"}),
    ("S U", {"useFeatureTracker": False, "forceUnrectified": True}, None, ["MonoCamera:CAM_B", "MonoCamera:CAM_C"],
     ["primary", "secondary"],
     {"MonoCamera:CAM_B.out -> XLinkOut:murvex_primary.input",
      "MonoCamera:CAM_C.out -> XLinkOut:murvex_secondary.input"}),
    ("F", {"useStereo": False}, None, ["MonoCamera:CAM_C"], ["primary", "trackedFeatures"],
     {"MonoCamera:CAM_C.out -> FeatureTracker.inputImage", PASSTHROUGH, TRACKER_OUT}),
    ("F L", {"useStereo": False, "useSlam": True}, None, ["MonoCamera:CAM_C"],
     ["primary", "primaryScript", "trackedFeatures"],
     {"MonoCamera:CAM_C.out -> FeatureTracker.inputImage", PASSTHROUGH, TRACKER_OUT}
     | script_links("MonoCamera:CAM_C.out")),
    ("F R", {"useStereo": False, "forceRectified": True}, "plain", ["MonoCamera:CAM_B", "MonoCamera:CAM_C"],
     ["primary", "trackedFeatures"],
     MONO_TO_STEREO | {"StereoDepth.rectifiedRight -> FeatureTracker.inputImage", PASSTHROUGH, TRACKER_OUT}),
    ("F R L", {"useStereo": False, "forceRectified": True, "useSlam": True}, "plain",
     ["MonoCamera:CAM_B", "MonoCamera:CAM_C"], ["primary", "primaryScript", "secondaryScript", "trackedFeatures"],
     MONO_TO_STEREO | {"StereoDepth.rectifiedRight -> FeatureTracker.inputImage", PASSTHROUGH, TRACKER_OUT}
     | script_links("StereoDepth.rectifiedRight", "StereoDepth.rectifiedLeft")),
    ("F C", {"useStereo": False, "useColor": True}, None, ["ColorCamera:CAM_A"], ["primary", "trackedFeatures"],
     COLOR_TO_TRACKER | {PASSTHROUGH, TRACKER_OUT}),
    ("F C L", {"useStereo": False, "useColor": True, "useSlam": True}, None, ["ColorCamera:CAM_A"],
     ["primary", "primaryScript", "trackedFeatures"],
     COLOR_TO_TRACKER | {PASSTHROUGH, TRACKER_OUT} | script_links("ColorCamera:CAM_A.preview")),
    ("F C R", {"useStereo": False, "useColor": True, "forceRectified": True}, "plain",
     ["ColorCamera:CAM_A", "MonoCamera:CAM_B", "MonoCamera:CAM_C"], ["primary", "trackedFeatures"],
     MONO_TO_STEREO | COLOR_TO_TRACKER | {PASSTHROUGH, TRACKER_OUT}),
    ("mono", {"useStereo": False, "useFeatureTracker": False}, None, ["MonoCamera:CAM_C"], ["primary"],
     {"MonoCamera:CAM_C.out -> XLinkOut:murvex_primary.input"}),
    # U cancels R without stereo.
    ("mono R U", {"useStereo": False, "useFeatureTracker": False, "forceRectified": True, "forceUnrectified": True},
     None, ["MonoCamera:CAM_C"], ["primary"], {"MonoCamera:CAM_C.out -> XLinkOut:murvex_primary.input"}),
    ("mono R", {"useStereo": False, "useFeatureTracker": False, "forceRectified": True}, "plain",
     ["MonoCamera:CAM_B", "MonoCamera:CAM_C"], ["primary"],
     MONO_TO_STEREO | {"StereoDepth.rectifiedRight -> XLinkOut:murvex_primary.input"}),
    ("mono C", {"useStereo": False, "useFeatureTracker": False, "useColor": True}, None, ["ColorCamera:CAM_A"],
     ["primary"], {"ColorCamera:CAM_A.preview -> XLinkOut:murvex_primary.input"}),
    # Left open by the table: the stereo node is made, and the colour images still fill "primary".
    ("mono C R", {"useStereo": False, "useFeatureTracker": False, "useColor": True, "forceRectified": True}, "plain",
     ["ColorCamera:CAM_A", "MonoCamera:CAM_B", "MonoCamera:CAM_C"], ["primary"],
     MONO_TO_STEREO | {"ColorCamera:CAM_A.preview -> XLinkOut:murvex_primary.input"}),
    ("disableCameras", {"disableCameras": True, "useSlam": True, "useColor": True}, None, [], [], set()),
]


@pytest.mark.parametrize("settings, stereo, camera_list, streams, links",
                         [row[1:] for row in GRAPHS], ids=[row[0] for row in GRAPHS])
def test_graph_rows(settings, stereo, camera_list, streams, links):
    device_graph, pipeline = build(**settings)
    assert stereo_kind(device_graph) == stereo
    assert cameras(device_graph) == camera_list
    assert device_graph.streams() == sorted("murvex_" + s for s in ["imu"] + streams)
    assert device_graph.streams("XLinkIn") == []
    assert device_graph.linkTexts() == links | {IMU_LINK}
    assert len(device_graph.links) == len(links) + 1
    # Metadata only on the primary stream exactly when the tracker feeds it.
    primary = [n for n in device_graph.nodesOf("XLinkOut") if n.setting("setStreamName") == ("murvex_primary",)]
    for node in primary:
        assert node.setting("setMetadataOnly") == ((True,) if device_graph.nodesOf("FeatureTracker") else None)


def test_default_graph_settings_and_handles():
    device_graph, pipeline = build()
    imu, = device_graph.nodesOf("IMU")
    assert imu.calls == [("enableIMUSensor", (dai.IMUSensor.ACCELEROMETER_RAW, 500)),
                         ("enableIMUSensor", (dai.IMUSensor.GYROSCOPE_RAW, 400)),
                         ("setBatchReportThreshold", (8,)), ("setMaxBatchReports", (15,))]
    stereo, = device_graph.nodesOf("StereoDepth")
    assert stereo.calls == [("setLeftRightCheck", (True,)), ("setSubpixel", (True,)),
                            ("setDepthAlign", (dai.RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT,)),
                            ("setExtendedDisparity", (False,)), ("setRectification", (True,))]
    assert stereo.initialConfig.calls == []
    for camera in device_graph.nodesOf("MonoCamera"):
        assert camera.setting("setResolution") == (dai.MonoCameraProperties.SensorResolution.THE_400_P,)
    tracker, = device_graph.nodesOf("FeatureTracker")
    assert tracker.calls == [("setHardwareResources", (2, 2))]
    # Mono cameras are both created before either is configured.
    assert [type(n).__name__ for n in device_graph.nodes[:5]] == [
        "IMU", "XLinkOut", "StereoDepth", "MonoCamera", "MonoCamera"]
    # Handles are the depthai nodes themselves.
    left, right = device_graph.nodesOf("MonoCamera")
    assert pipeline.imu is imu and pipeline.stereo is stereo and pipeline.featureTracker is tracker
    assert pipeline.monoLeft is left and pipeline.monoPrimary is left
    assert pipeline.monoRight is right and pipeline.monoSecondary is right
    assert pipeline.color is None and pipeline.xoutLeft is None and pipeline.xoutRight is None
    assert pipeline.xoutFeatures.setting("setStreamName") == ("murvex_trackedFeatures",)
    assert pipeline.xoutDepth.setting("setStreamName") == ("murvex_depth",)


@pytest.mark.parametrize("settings, node, calls", [
    ({"extendedDisparity": True}, "StereoDepth", [
        ("setLeftRightCheck", (True,)), ("setSubpixel", (False,)),
        ("setDepthAlign", (dai.RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT,)),
        ("setExtendedDisparity", (True,)), ("setRectification", (True,))]),
    ({"useStereo": False, "forceRectified": True, "useFeatureTracker": False}, "StereoDepth", [
        ("setRectifyEdgeFillColor", (0,)), ("setLeftRightCheck", (False,)), ("setSubpixel", (False,)),
        ("setExtendedDisparity", (False,)), ("setRectification", (True,))]),
    ({"fastImu": True, "accFrequencyHz": 250, "gyroFrequencyHz": 200}, "IMU", [
        ("enableIMUSensor", (dai.IMUSensor.ACCELEROMETER_RAW, 250)),
        ("enableIMUSensor", (dai.IMUSensor.GYROSCOPE_RAW, 200)),
        ("setBatchReportThreshold", (0,)), ("setMaxBatchReports", (0,))]),
    ({"useColor": True}, "ColorCamera", [
        ("setBoardSocket", (dai.CameraBoardSocket.CAM_A,)),
        ("setResolution", (dai.ColorCameraProperties.SensorResolution.THE_1080_P,)),
        ("setColorOrder", (dai.ColorCameraProperties.ColorOrder.RGB,)), ("setPreviewSize", (640, 360))]),
    ({"useColor": True, "inputResolution": "800p"}, "ColorCamera", [
        ("setBoardSocket", (dai.CameraBoardSocket.CAM_A,)),
        ("setResolution", (dai.ColorCameraProperties.SensorResolution.THE_1080_P,)),
        ("setColorOrder", (dai.ColorCameraProperties.ColorOrder.RGB,)), ("setPreviewSize", (1280, 720))]),
    ({"inputResolution": "800p"}, "MonoCamera", [
        ("setBoardSocket", (dai.CameraBoardSocket.CAM_B,)),
        ("setResolution", (dai.MonoCameraProperties.SensorResolution.THE_800_P,))]),
])
def test_node_settings(settings, node, calls):
    device_graph, _ = build(**settings)
    assert device_graph.nodesOf(node)[0].calls == calls


def test_plain_stereo_and_image_manip_configuration():
    device_graph, _ = build(useStereo=False, forceRectified=True, useFeatureTracker=False)
    assert device_graph.nodesOf("StereoDepth")[0].initialConfig.calls == [
        ("setConfidenceThreshold", (200,)), ("setMedianFilter", (dai.StereoDepthProperties.MedianFilter.MEDIAN_OFF,))]
    device_graph, _ = build(useColor=True)
    assert device_graph.nodesOf("ImageManip")[0].initialConfig.calls == [("setFrameType", (dai.ImgFrame.Type.GRAY8,))]


SCRIPT_3 = (
    "counter = 0\n"
    "emptyFrame = ImgFrame(0)\n"
    "while True:\n"
    "    frame = node.io['in'].get()\n"
    "    if counter % 3 == 0: node.io['out'].send(frame)\n"
    "    else:\n"
    "        emptyFrame.setSequenceNum(frame.getSequenceNum())\n"
    "        s = getattr(emptyFrame, 'setTimestampDevice', None)\n"
    "        if callable(s): s(frame.getTimestampDevice())\n"
    "        else: emptyFrame.setTimestamp(frame.getTimestampDevice())\n"
    "        node.io['out'].send(emptyFrame)\n"
    "    counter = counter + 1\n"
)


class ScriptFrame:
    def __init__(self, size, sequence=0, time=0.0):
        self.size, self.sequence, self.time = size, sequence, time

    def getSequenceNum(self):
        return self.sequence

    def setSequenceNum(self, sequence):
        self.sequence = sequence

    def getTimestampDevice(self):
        return self.time


class ScriptFrameWithDeviceTime(ScriptFrame):
    def setTimestampDevice(self, time):
        self.time = time


class ScriptFrameWithTime(ScriptFrame):
    def setTimestamp(self, time):
        self.time = time


class ScriptInput:
    def __init__(self, frames):
        self.frames = iter(frames)

    def get(self):
        frame = next(self.frames, None)
        if frame is None:
            raise EOFError
        return frame


class ScriptOutput:
    def __init__(self):
        self.sent = []

    def send(self, frame):
        self.sent.append((frame.size, frame.sequence, frame.time))


@pytest.mark.parametrize("frame_class", [ScriptFrameWithDeviceTime, ScriptFrameWithTime])
def test_script_forwards_every_nth_frame_and_empty_frames_in_between(frame_class):
    device_graph, _ = build(useSlam=True, keyframeCandidateEveryNthFrame=3)
    scripts = device_graph.nodesOf("Script")
    assert [s.calls for s in scripts] == [[("setScript", (SCRIPT_3,))]] * 2
    assert oak.frameSkipScript(3) == SCRIPT_3
    # Run the program as the device would, on seven frames.
    output = ScriptOutput()
    io = {"in": ScriptInput([frame_class(100, 10 + i, 0.5 * i) for i in range(7)]), "out": output}
    environment = {"node": type("Node", (), {"io": io}), "ImgFrame": frame_class}
    with pytest.raises(EOFError):
        exec(SCRIPT_3, environment)
    assert output.sent == [(100, 10, 0.0), (0, 11, 0.5), (0, 12, 1.0), (100, 13, 1.5), (0, 14, 2.0), (0, 15, 2.5),
                           (100, 16, 3.0)]


COMBINATION = "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not supported"


@pytest.mark.parametrize("settings, message, nodes_made", [
    ({"forceUnrectified": True}, COMBINATION, []),
    ({"forceUnrectified": True, "useFeatureTracker": False, "useGrayDepth": True}, COMBINATION, []),
    ({"forceUnrectified": True, "useFeatureTracker": False, "useColor": True}, COMBINATION, []),
    ({"useColor": True, "useFeatureTracker": False}, "RGBD is currently not supported without feature tracker",
     ["IMU", "XLinkOut", "StereoDepth"]),
    ({"inputResolution": "720p"}, "invalid or unsupported mono input resolution 720p",
     ["IMU", "XLinkOut", "StereoDepth"]),
    ({"inputResolution": "400p "}, "invalid or unsupported mono input resolution 400p ",
     ["IMU", "XLinkOut", "StereoDepth"]),
    ({"useSlam": True, "keyframeCandidateEveryNthFrame": 0},
     "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.", []),
    # The device takes signed 32-bit rates.
    ({"accFrequencyHz": 4294967295}, "accFrequencyHz 4294967295 is more than the device takes (2147483647)", []),
    ({"gyroFrequencyHz": 3000000000}, "gyroFrequencyHz 3000000000 is more than the device takes (2147483647)", []),
    ({"gyroFrequencyHz": 2147483648}, "gyroFrequencyHz 2147483648 is more than the device takes (2147483647)", []),
    # The AprilTag path forces SLAM, so its line is written.
    ({"aprilTagPath": "t.json\nfixedMap: True"}, "aprilTagPath contains a line break", []),
])
def test_graph_errors(settings, message, nodes_made, capfd):
    device_graph = dai.Pipeline()
    with pytest.raises(RuntimeError) as error:
        Pipeline(device_graph, Configuration(**settings))
    assert str(error.value) == "Murvex " + message
    assert capfd.readouterr().err == "Murvex ERROR: " + message + "\n"
    assert [type(n).__name__ for n in device_graph.nodes] == nodes_made


def test_largest_rates_and_unwritten_paths_with_line_breaks_build():
    device_graph, pipeline = build(accFrequencyHz=2147483647, gyroFrequencyHz=2147483647,
                                   mapSavePath="out\n.bin", mapLoadPath="in\r.bin")
    assert [c[1][1] for c in device_graph.nodesOf("IMU")[0].calls[:2]] == [2147483647, 2147483647]
    assert "\n.bin" not in pipeline.murvexConfigurationYAML and "\r" not in pipeline.murvexConfigurationYAML


def test_unknown_resolution_builds_without_cameras():
    device_graph, _ = build(inputResolution="720p", disableCameras=True)
    assert [type(n).__name__ for n in device_graph.nodes] == ["IMU", "XLinkOut"]


def test_warnings(capfd):
    device_graph, _ = build(imuFrequencyHz=200)
    assert capfd.readouterr().err == ("Murvex WARN: ignored deprecated configuration.imuFrequencyHz. "
                                      "Use accFrequencyHz and gyroFrequencyHz instead\n")
    assert [c[1][1] for c in device_graph.nodesOf("IMU")[0].calls[:2]] == [500, 400]

    device_graph, _ = build(useVioAutoExposure=True)
    assert capfd.readouterr().err == ("Murvex WARN: useVioAutoExposure doesn't work with useFeatureTracker && "
                                      "useSlam=False\n")
    assert device_graph.streams("XLinkIn") == ["murvex_control"]
    control = [str(d) for s, d in device_graph.links if s.node.label == "XLinkIn:murvex_control"]
    assert control == ["MonoCamera:CAM_C.inputControl", "MonoCamera:CAM_B.inputControl"]

    device_graph, _ = build(useVioAutoExposure=True, useSlam=True, useColor=True)
    assert capfd.readouterr().err == ""
    control = [str(d) for s, d in device_graph.links if s.node.label == "XLinkIn:murvex_control"]
    assert control == ["MonoCamera:CAM_C.inputControl", "MonoCamera:CAM_B.inputControl",
                       "ColorCamera:CAM_A.inputControl"]


def test_constructor_forms_build_the_same_graph():
    graphs = []
    for make in (lambda g: Pipeline(g), lambda g: Pipeline(g, Configuration()),
                 lambda g: Pipeline(g, Configuration(), None)):
        device_graph = dai.Pipeline()
        make(device_graph)
        graphs.append((device_graph.streams(), device_graph.linkTexts()))
    assert graphs[0] == graphs[1] == graphs[2]

    by_keyword, by_update = dai.Pipeline(), dai.Pipeline()
    configuration = Configuration()
    configuration.update(useStereo=False)
    Pipeline(by_keyword, useStereo=False)
    Pipeline(by_update, configuration)
    assert by_keyword.linkTexts() == by_update.linkTexts() != graphs[0][1]

    with pytest.raises(AttributeError):
        Pipeline(dai.Pipeline(), configuration=Configuration())
    with pytest.raises(TypeError):
        Pipeline(dai.Pipeline(), Configuration(), 5)


def test_mapper_callback_and_april_tags_turn_slam_on():
    device_graph = dai.Pipeline()
    pipeline = Pipeline(device_graph, Configuration(), lambda output: None)
    assert "useSlam: True\n" in pipeline.murvexConfigurationYAML
    assert len(device_graph.nodesOf("Script")) == 2
    # The same graph and engine text as SLAM switched on by hand.
    slam_graph, slam_pipeline = build(useSlam=True)
    assert device_graph.linkTexts() == slam_graph.linkTexts()
    assert pipeline.murvexConfigurationYAML == slam_pipeline.murvexConfigurationYAML

    device_graph, pipeline = build(aprilTagPath="tags.json")
    assert pipeline.murvexConfigurationYAML == (
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\naprilTagPath: tags.json\n"
        "parameterSets: [wrapper-base,oak-d,live,april-tags]\n")
    assert len(device_graph.nodesOf("Script")) == 2


def test_pipeline_keeps_a_copy_of_the_configuration():
    configuration = Configuration(useSlam=True)
    pipeline = Pipeline(dai.Pipeline(), configuration)
    configuration.useSlam = False
    assert "useSlam: True" in pipeline.murvexConfigurationYAML


def test_pipeline_properties():
    device_graph, pipeline = build()
    assert pipeline.imuToCameraLeft == [[0.0] * 4] * 4
    matrix = pipeline.imuToCameraLeft
    matrix[3][3] = 1
    assert pipeline.imuToCameraLeft[3][3] == 0
    pipeline.imuToCameraLeft = matrix
    assert pipeline.imuToCameraLeft[3] == [0.0, 0.0, 0.0, 1.0]
    with pytest.raises(TypeError):
        pipeline.imuToCameraLeft = matrix[:3]
    assert pipeline.imuToCameraLeft[3][3] == 1

    pipeline.murvexConfigurationYAML = "useSlam: True\n"
    assert pipeline.murvexConfigurationYAML == "useSlam: True\n"

    marker = object()
    pipeline.color = marker
    assert pipeline.color is marker
    pipeline.color = None
    assert pipeline.color is None
    with pytest.raises(AttributeError):
        pipeline.somethingElse = 1
    with pytest.raises(AttributeError):
        pipeline.hooks = None
    assert Pipeline.imu.__doc__ == "DepthAI IMU node"
    assert Pipeline.__doc__.startswith("Murvex pipeline for Depth AI API. ")


def test_hooks_live_in_the_pipeline_and_keep_it_alive():
    _, pipeline = build()
    hooks = pipeline.hooks
    assert hooks.imu is None and hooks.trackedFeatures is None
    received = []
    hooks.depth = received.append
    assert pipeline.hooks.depth == received.append
    alive = weakref.ref(pipeline)
    del pipeline
    gc.collect()
    assert alive() is not None
    hooks.depth("message")
    assert received == ["message"]
    hooks.imu = print
    assert oak.hooksSet(alive()) == [True, False, False, True, False, False]
    # None unsets a hook (the session would otherwise call None).
    hooks.depth = None
    assert hooks.depth is None
    assert oak.hooksSet(alive()) == [True, False, False, False, False, False]
    with pytest.raises(TypeError):
        murvex.depthai.Hooks()


def test_depthai_errors_propagate_unchanged():
    class Broken(dai.Pipeline):
        def createFeatureTracker(self):
            raise KeyError("no tracker")

    with pytest.raises(KeyError, match="no tracker"):
        Pipeline(Broken())
