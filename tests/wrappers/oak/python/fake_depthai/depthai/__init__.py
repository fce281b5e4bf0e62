"""Stand-in for the OAK device package `depthai`, for tests only (no device, no real graph).

Written from what the plug-in calls, nothing more. A Pipeline records the nodes it creates (in
order), every setter call on a node or on a node's configuration object, and every link between
ports; setters check their argument types and links go from an output port to an input port, so
a wrong call fails as it would on the device. A Device serves a scripted CalibrationHandler, a USB
speed and scripted messages per output stream, and keeps what is sent to its input streams; the
message classes are left to the tests that need them. Tests put the folder holding this package
first on sys.path (conftest.py).
"""
import datetime
import enum
import time

import numpy as np


class CameraBoardSocket(enum.Enum):
    CAM_A = 0
    CAM_B = 1
    CAM_C = 2
    CAM_D = 3
    CAM_E = 4


class MonoCameraProperties:
    class SensorResolution(enum.Enum):
        THE_400_P = 0
        THE_720_P = 1
        THE_800_P = 2


class ColorCameraProperties:
    class SensorResolution(enum.Enum):
        THE_1080_P = 0
        THE_4_K = 1
        THE_720_P = 2

    class ColorOrder(enum.Enum):
        BGR = 0
        RGB = 1


class RawStereoDepthConfig:
    class AlgorithmControl:
        class DepthAlign(enum.Enum):
            RECTIFIED_RIGHT = 0
            RECTIFIED_LEFT = 1
            CENTER = 2


class StereoDepthProperties:
    class MedianFilter(enum.Enum):
        MEDIAN_OFF = 0
        KERNEL_3x3 = 3


class IMUSensor(enum.Enum):
    ACCELEROMETER_RAW = 1
    GYROSCOPE_RAW = 4


def _duration(seconds):
    return datetime.timedelta(seconds=seconds)


class ImgFrame:
    """An image message: `data` (any array; uint8 bytes as the device sends them), its size,
    device time stamp, sequence number, exposure time (seconds) and sensitivity (ISO). With
    `freshData`, getData returns a new array each time that nothing else holds."""

    class Type(enum.Enum):
        RAW8 = 0
        GRAY8 = 1

    def __init__(self, data, width, height, timestamp, sequenceNum, exposure=0.002, sensitivity=400,
                 freshData=False):
        self.data = data
        self.freshData = freshData
        self.width = width
        self.height = height
        self.timestamp = timestamp
        self.sequenceNum = sequenceNum
        self.exposure = exposure
        self.sensitivity = sensitivity

    def getData(self):
        return np.array(self.data, copy=True) if self.freshData else self.data

    def getWidth(self):
        return self.width

    def getHeight(self):
        return self.height

    def getTimestampDevice(self):
        return _duration(self.timestamp)

    def getSequenceNum(self):
        return self.sequenceNum

    def getExposureTime(self):
        return _duration(self.exposure)

    def getSensitivity(self):
        return self.sensitivity

    def deviceTime(self):
        return self.timestamp


class IMUReport:
    def __init__(self, x, y, z, timestamp):
        self.x, self.y, self.z = x, y, z
        self.timestamp = timestamp

    def getTimestampDevice(self):
        return _duration(self.timestamp)


class IMUPacket:
    def __init__(self, acceleroMeter, gyroscope):
        self.acceleroMeter = acceleroMeter
        self.gyroscope = gyroscope


class IMUData:
    def __init__(self, packets):
        self.packets = list(packets)

    def deviceTime(self):
        """The device sends a batch once its last sample is taken."""
        last = self.packets[-1]
        return max(last.acceleroMeter.timestamp, last.gyroscope.timestamp)


class Point2f:
    def __init__(self, x, y):
        self.x, self.y = x, y


class TrackedFeature:
    def __init__(self, id, x, y):
        self.id = id
        self.position = Point2f(x, y)


class TrackedFeatures:
    def __init__(self, features, timestamp, sequenceNum):
        self.trackedFeatures = list(features)
        self.timestamp = timestamp
        self.sequenceNum = sequenceNum

    def getTimestampDevice(self):
        return _duration(self.timestamp)

    def getSequenceNum(self):
        return self.sequenceNum

    def deviceTime(self):
        return self.timestamp


class UsbSpeed(enum.Enum):
    UNKNOWN = 0
    LOW = 1
    FULL = 2
    HIGH = 3
    SUPER = 4
    SUPER_PLUS = 5


def _check(value, kind):
    # bool is an int in Python; the device API tells them apart.
    if kind in (int, bool):
        ok = type(value) is kind
    else:
        ok = isinstance(value, kind)
    if not ok:
        raise TypeError(f"expected {kind.__name__}, got {value!r}")


class Port:
    def __init__(self, node, name, is_input):
        self.node = node
        self.name = name
        self.is_input = is_input

    def link(self, destination):
        if self.is_input or not isinstance(destination, Port) or not destination.is_input:
            raise RuntimeError(f"cannot link {self} to {destination}")
        self.node.pipeline.links.append((self, destination))

    def __repr__(self):
        return f"{self.node.label}.{self.name}"


class _Recorder:
    """Keeps (method, args) of every setter called on it."""

    def __init__(self):
        self.calls = []

    def _record(self, method, args, kinds):
        for value, kind in zip(args, kinds):
            _check(value, kind)
        self.calls.append((method, args))

    def setting(self, method):
        """Arguments of the last call of `method`, or None."""
        found = [args for name, args in self.calls if name == method]
        return found[-1] if found else None


class Node(_Recorder):
    INPUTS = ()
    OUTPUTS = ()

    def __init__(self, pipeline):
        super().__init__()
        self.pipeline = pipeline
        for name in self.INPUTS:
            setattr(self, name, Port(self, name, True))
        for name in self.OUTPUTS:
            setattr(self, name, Port(self, name, False))

    @property
    def label(self):
        same = [n for n in self.pipeline.nodes if type(n) is type(self)]
        return type(self).__name__ if len(same) == 1 else f"{type(self).__name__}#{same.index(self)}"


class IMU(Node):
    OUTPUTS = ("out",)

    def enableIMUSensor(self, sensor, rate):
        self._record("enableIMUSensor", (sensor, rate), (IMUSensor, int))

    def setBatchReportThreshold(self, n):
        self._record("setBatchReportThreshold", (n,), (int,))

    def setMaxBatchReports(self, n):
        self._record("setMaxBatchReports", (n,), (int,))


class _Camera(Node):
    RESOLUTION = None

    @property
    def label(self):
        socket = self.setting("setBoardSocket")
        return f"{type(self).__name__}:{socket[0].name}" if socket else super().label

    def setBoardSocket(self, socket):
        self._record("setBoardSocket", (socket,), (CameraBoardSocket,))

    def setResolution(self, resolution):
        self._record("setResolution", (resolution,), (self.RESOLUTION,))


class MonoCamera(_Camera):
    INPUTS = ("inputControl",)
    OUTPUTS = ("out",)
    RESOLUTION = MonoCameraProperties.SensorResolution


class CameraControl(_Recorder):
    def setManualExposure(self, exposureUs, sensitivity):
        self._record("setManualExposure", (exposureUs, sensitivity), (int, int))


class ColorCamera(_Camera):
    INPUTS = ("inputControl",)
    OUTPUTS = ("isp", "video", "preview")
    RESOLUTION = ColorCameraProperties.SensorResolution

    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.initialControl = CameraControl()

    def setColorOrder(self, order):
        self._record("setColorOrder", (order,), (ColorCameraProperties.ColorOrder,))

    def setPreviewSize(self, width, height):
        self._record("setPreviewSize", (width, height), (int, int))


class StereoDepthConfig(_Recorder):
    def setConfidenceThreshold(self, threshold):
        self._record("setConfidenceThreshold", (threshold,), (int,))

    def setMedianFilter(self, median):
        self._record("setMedianFilter", (median,), (StereoDepthProperties.MedianFilter,))


class StereoDepth(Node):
    INPUTS = ("left", "right")
    OUTPUTS = ("syncedLeft", "syncedRight", "depth", "rectifiedLeft", "rectifiedRight")

    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.initialConfig = StereoDepthConfig()

    def setLeftRightCheck(self, on):
        self._record("setLeftRightCheck", (on,), (bool,))

    def setSubpixel(self, on):
        self._record("setSubpixel", (on,), (bool,))

    def setDepthAlign(self, align):
        self._record("setDepthAlign", (align,), (RawStereoDepthConfig.AlgorithmControl.DepthAlign,))

    def setRectifyEdgeFillColor(self, color):
        self._record("setRectifyEdgeFillColor", (color,), (int,))

    def setExtendedDisparity(self, on):
        self._record("setExtendedDisparity", (on,), (bool,))

    def setRectification(self, on):
        self._record("setRectification", (on,), (bool,))


class FeatureTracker(Node):
    INPUTS = ("inputImage",)
    OUTPUTS = ("passthroughInputImage", "outputFeatures")

    def setHardwareResources(self, shaves, memorySlices):
        self._record("setHardwareResources", (shaves, memorySlices), (int, int))


class ImageManipConfig(_Recorder):
    def setFrameType(self, frameType):
        self._record("setFrameType", (frameType,), (ImgFrame.Type,))


class ImageManip(Node):
    INPUTS = ("inputImage",)
    OUTPUTS = ("out",)

    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.initialConfig = ImageManipConfig()


class _ScriptPorts:
    def __init__(self, node, is_input):
        self._node = node
        self._is_input = is_input
        self._ports = {}

    def __getitem__(self, name):
        kind = "inputs" if self._is_input else "outputs"
        return self._ports.setdefault(name, Port(self._node, f"{kind}[{name}]", self._is_input))


class Script(Node):
    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.inputs = _ScriptPorts(self, True)
        self.outputs = _ScriptPorts(self, False)

    def setScript(self, text):
        self._record("setScript", (text,), (str,))


class _XLink(Node):
    @property
    def label(self):
        stream = self.setting("setStreamName")
        return f"{type(self).__name__}:{stream[0]}" if stream else super().label

    def setStreamName(self, name):
        self._record("setStreamName", (name,), (str,))


class XLinkIn(_XLink):
    OUTPUTS = ("out",)


class XLinkOut(_XLink):
    INPUTS = ("input",)

    def setMetadataOnly(self, on):
        self._record("setMetadataOnly", (on,), (bool,))


class node:
    """The node classes, as `depthai.node.<Name>` (given to Pipeline.create)."""

    IMU = IMU
    MonoCamera = MonoCamera
    ColorCamera = ColorCamera
    StereoDepth = StereoDepth
    FeatureTracker = FeatureTracker
    ImageManip = ImageManip
    Script = Script
    XLinkIn = XLinkIn
    XLinkOut = XLinkOut


class Pipeline:
    def __init__(self):
        self.nodes = []
        self.links = []

    def create(self, kind):
        if not (isinstance(kind, type) and issubclass(kind, Node)):
            raise TypeError(f"not a node class: {kind!r}")
        made = kind(self)
        self.nodes.append(made)
        return made

    def createIMU(self):
        return self.create(IMU)

    def createMonoCamera(self):
        return self.create(MonoCamera)

    def createColorCamera(self):
        return self.create(ColorCamera)

    def createStereoDepth(self):
        return self.create(StereoDepth)

    def createFeatureTracker(self):
        return self.create(FeatureTracker)

    def createImageManip(self):
        return self.create(ImageManip)

    def createXLinkIn(self):
        return self.create(XLinkIn)

    def createXLinkOut(self):
        return self.create(XLinkOut)

    # Test helpers (not of the device API).
    def nodesOf(self, kind):
        return [n for n in self.nodes if type(n).__name__ == kind]

    def streams(self, kind="XLinkOut"):
        return sorted(n.setting("setStreamName")[0] for n in self.nodesOf(kind))

    def linkTexts(self):
        return {f"{source} -> {destination}" for source, destination in self.links}


def _rigid_inverse(m):
    inverse = np.eye(4)
    inverse[:3, :3] = m[:3, :3].T
    inverse[:3, 3] = -m[:3, :3].T @ m[:3, 3]
    return inverse


class CalibrationHandler(_Recorder):
    """Scripted factory calibration.

    cameraToBoard: socket -> 4x4 camera-to-board transform (metres); extrinsics are derived from
    it, translations in centimetres as the device gives them. intrinsics: socket -> (fx, fy, cx,
    cy, width, height), scaled to the size asked for. distortion: socket -> coefficients.
    """

    def __init__(self, cameraToBoard, intrinsics, distortion, leftRectification, rightRectification, eeprom):
        super().__init__()
        self.cameraToBoard = {s: np.asarray(m, dtype=float) for s, m in cameraToBoard.items()}
        self.intrinsics = intrinsics
        self.distortion = distortion
        self.leftRectification = leftRectification
        self.rightRectification = rightRectification
        self.eeprom = eeprom

    def extrinsics(self, source, destination):
        """source-to-destination in metres (what getCameraExtrinsics gives, before the cm)."""
        return _rigid_inverse(self.cameraToBoard[destination]) @ self.cameraToBoard[source]

    def getCameraExtrinsics(self, source, destination):
        self._record("getCameraExtrinsics", (source, destination), (CameraBoardSocket, CameraBoardSocket))
        m = self.extrinsics(source, destination)
        m[:3, 3] *= 100.0
        return m.tolist()

    def getCameraIntrinsics(self, socket, width, height):
        self._record("getCameraIntrinsics", (socket, width, height), (CameraBoardSocket, int, int))
        fx, fy, cx, cy, w0, h0 = self.intrinsics[socket]
        sx, sy = width / w0, height / h0
        return [[fx * sx, 0.0, cx * sx], [0.0, fy * sy, cy * sy], [0.0, 0.0, 1.0]]

    def getDistortionCoefficients(self, socket):
        self._record("getDistortionCoefficients", (socket,), (CameraBoardSocket,))
        return list(self.distortion[socket])

    def getStereoLeftRectificationRotation(self):
        return [list(row) for row in self.leftRectification]

    def getStereoRightRectificationRotation(self):
        return [list(row) for row in self.rightRectification]

    def eepromToJson(self):
        return dict(self.eeprom)


class DataOutputQueue:
    """Serves the scripted messages of one stream in order; `has` is False once they are used up.

    On a device that delivers in time order, a message waits until no other stream of the device
    still holds an older one (by the messages' deviceTime()), as a live device sends them."""

    def __init__(self, messages, device=None):
        self.messages = list(messages)
        self.device = device

    def has(self):
        if not self.messages:
            return False
        if self.device is None or not self.device.inTimeOrder:
            return True
        head = self.messages[0].deviceTime()
        return head <= self.device.oldestWaiting() + 1e-9 and head <= self.device.clock()

    def get(self):
        if not self.messages:
            raise RuntimeError("get() on an empty queue would block")
        return self.messages.pop(0)


class DataInputQueue:
    def __init__(self):
        self.sent = []

    def send(self, message):
        self.sent.append(message)


class Device:
    """calibration: a CalibrationHandler; outputs: stream name -> messages its queue serves;
    inTimeOrder: deliver the streams' messages in device time order (messages with deviceTime());
    playbackSpeed: then also no faster than the device's clock, 1.0 being real time from the first
    poll on (None: as fast as they are taken).

    Records the queues opened (`openedOutputs`: (name, maxSize, blocking)) and keeps the output
    queues (`outputQueues`) and the input queues (`inputs`) by name.
    """

    def __init__(self, calibration=None, usbSpeed=UsbSpeed.SUPER, outputs=None, inTimeOrder=False,
                 playbackSpeed=None):
        self.calibration = calibration
        self.playbackSpeed = playbackSpeed
        self.started = None
        self.usbSpeed = usbSpeed
        self.outputs = dict(outputs or {})
        self.inTimeOrder = inTimeOrder
        self.openedOutputs = []
        self.outputQueues = {}
        self.inputs = {}

    def readCalibration(self):
        return self.calibration

    def getUsbSpeed(self):
        return self.usbSpeed

    def getOutputQueue(self, name, maxSize, blocking):
        _check(name, str)
        _check(maxSize, int)
        _check(blocking, bool)
        self.openedOutputs.append((name, maxSize, blocking))
        queue = DataOutputQueue(self.outputs.get(name, ()), self)
        self.outputQueues[name] = queue
        return queue

    def getInputQueue(self, name):
        _check(name, str)
        return self.inputs.setdefault(name, DataInputQueue())

    # Test helpers (not of the device API).
    def clock(self):
        """Device time reached so far."""
        if self.playbackSpeed is None:
            return float("inf")
        if self.started is None:
            self.started = (time.monotonic(), self.oldestWaiting())
        began, first = self.started
        return first + (time.monotonic() - began) * self.playbackSpeed

    def oldestWaiting(self):
        heads = [q.messages[0].deviceTime() for q in self.outputQueues.values() if q.messages]
        return min(heads) if heads else float("inf")

    def waiting(self):
        """Messages not yet taken, over all opened output queues."""
        return sum(len(q.messages) for q in self.outputQueues.values())
