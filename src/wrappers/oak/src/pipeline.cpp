/*
 * Builds the depthai device graph for a configuration through the Python depthai API and records
 * the node handles in Pipeline. The constructor turns on useSlam when a mapper callback or an
 * April tag path is given. GraphBuilder::build then runs fixed steps in order: IMU, optional
 * stereo node, colour camera, mono cameras, output streams, feature tracker, frame-skip scripts,
 * image links and the control input. Earlier steps fill the builder's sink fields, and linkImages
 * connects camera outputs to whichever are set. Because link skips empty objects, absent ports
 * need no special case.
 */
#include "wrappers/oak/src/pipeline.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "util/logging.hpp"
#include "wrappers/oak/src/depthai_access.hpp"
#include "util/logging.hpp"

namespace py = pybind11;

namespace murvex {
namespace daiPlugin {
namespace {

using PortList = std::vector<std::pair<std::string, py::object>>;

// A linear cache: each named script port is fetched once from the collection, and later calls
// return the same object.
py::object fetchPort(PortList &cache, const py::object &collection, const std::string &name) {
    for (const auto &entry : cache) {
        if (entry.first == name) return entry.second;
    }
    py::object port = collection.attr("__getitem__")(name);
    cache.emplace_back(name, port);
    return port;
}

// depthai takes integers as signed 32-bit values.
py::int_ integer(std::int64_t value) { return py::int_(static_cast<std::int32_t>(value)); }

// A rate the device would read as negative is refused, not wrapped.
void checkRate(const char *key, std::uint32_t hertz) {
    // Example: 3000000000 Hz exceeds 2147483647 and raises instead of wrapping to a negative rate.
    if (hertz > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        util::raiseError("%s %u is more than the device takes (%d)", key, static_cast<unsigned>(hertz),
            std::numeric_limits<std::int32_t>::max());
    }
}

void link(const py::object &source, const py::object &destination) {
    // An empty destination is falsy, so linking to an absent sink does nothing.
    if (destination) source.attr("link")(destination);
}

// The graph construction, with the derived switches and the sinks it passes between steps. An
// empty object is an absent port.
class GraphBuilder {
public:
    GraphBuilder(Pipeline &pipeline, py::object depthaiPipeline)
        : p(pipeline), c(pipeline.configuration), dai(std::move(depthaiPipeline)) {}

    void build() {
        // Depth mode requires rectified images, which forceUnrectified can rule out; that
        // combination raises.
        const bool rectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
        const bool depthMode = c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth);
        if (depthMode && !rectified) {
            util::raiseError("this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is "
                        "not supported");
        }
        // The engine YAML is built from the configuration alone, before any node exists.
        p.murvexConfigurationYAML = buildVioConfigurationYaml(c);
        buildImu();
        // With cameras disabled, only the IMU and its stream are built.
        if (c.disableCameras) return;
        if (rectified) buildStereo(depthMode);
        // Order matters: buildMonoCameras reads which of stereo and colour are present,
        // buildFeatureTracker overwrites sinks set by buildImageStreams, and linkImages uses all
        // of them.
        const MonoResolution mono = monoResolution(c.inputResolution);
        if (c.useColor) buildColor(depthMode, mono);
        buildMonoCameras(mono);
        buildImageStreams(depthMode);
        buildFeatureTracker();
        buildScripts();
        linkImages(depthMode);
        if (c.useVioAutoExposure) buildControl();
    }

private:
    void make(NodeHandle &handle, const char *factory, std::initializer_list<const char *> ports) {
        // Reset first, so a handle that is made again keeps no ports from before.
        handle = NodeHandle();
        handle.node = dai.attr(factory)();
        handle.present = true;
        // Ports are captured at creation; NodeHandle::port throws for any name not listed here.
        for (const char *port : ports) handle.ports.emplace_back(port, handle.node.attr(port));
    }

    void makeXLinkOut(NodeHandle &handle, const std::string &stream) {
        make(handle, "createXLinkOut", {"input"});
        handle.node.attr("setStreamName")(streamName(stream));
    }

    void makeScript(NodeHandle &handle, NodeHandle &xout, const std::string &stream) {
        handle = NodeHandle();
        // Script nodes keep their inputs and outputs collections instead of fixed ports, and
        // scriptInput and scriptOutput look ports up from them on demand.
        handle.node = dai.attr("create")(depthaiValue("node.Script"));
        handle.present = true;
        handle.inputs = handle.node.attr("inputs");
        handle.outputs = handle.node.attr("outputs");
        handle.node.attr("setScript")(frameSkipScript(c.keyframeCandidateEveryNthFrame));
        makeXLinkOut(xout, stream);
        link(handle.scriptOutput("out"), xout.port("input"));
    }

    static py::object portOf(const NodeHandle &handle, const char *name) {
        return handle.present ? handle.port(name) : py::object();
    }

    void buildImu() {
        checkRate("accFrequencyHz", c.accFrequencyHz);
        checkRate("gyroFrequencyHz", c.gyroFrequencyHz);
        make(p.imu, "createIMU", {"out"});
        makeXLinkOut(p.xoutImu, "imu");
        // imuFrequencyHz is only warned about; the two separate rates are what the node receives.
        if (c.imuFrequencyHz != 0) {
            util::warn("ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and gyroFrequencyHz "
                       "instead");
        }
        const py::object &node = p.imu.node;
        node.attr("enableIMUSensor")(depthaiValue("IMUSensor.ACCELEROMETER_RAW"), integer(c.accFrequencyHz));
        node.attr("enableIMUSensor")(depthaiValue("IMUSensor.GYROSCOPE_RAW"), integer(c.gyroFrequencyHz));
        // fastImu sets both batch values to 0; otherwise they are 8 and 15.
        node.attr("setBatchReportThreshold")(integer(c.fastImu ? 0 : 8));
        node.attr("setMaxBatchReports")(integer(c.fastImu ? 0 : 15));
        link(p.imu.port("out"), p.xoutImu.port("input"));
    }

    void buildStereo(bool depthMode) {
        make(p.stereo, "createStereoDepth",
            {"initialConfig", "left", "right", "syncedLeft", "syncedRight", "depth", "rectifiedLeft",
                "rectifiedRight"});
        const py::object &node = p.stereo.node;
        // In depth mode, subpixel is enabled only without extended disparity and depth is aligned
        // to the rectified left image. The other branch turns off filtering, the left-right check
        // and subpixel.
        if (depthMode) {
            node.attr("setLeftRightCheck")(true);
            node.attr("setSubpixel")(!c.extendedDisparity);
            node.attr("setDepthAlign")(depthaiValue("RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT"));
        } else {
            const py::object &config = p.stereo.port("initialConfig");
            config.attr("setConfidenceThreshold")(integer(200));
            config.attr("setMedianFilter")(depthaiValue("StereoDepthProperties.MedianFilter.MEDIAN_OFF"));
            node.attr("setRectifyEdgeFillColor")(integer(0));
            node.attr("setLeftRightCheck")(false);
            node.attr("setSubpixel")(false);
        }
        node.attr("setExtendedDisparity")(c.extendedDisparity);
        node.attr("setRectification")(true);
    }

    void buildColor(bool depthMode, const MonoResolution &mono) {
        // Colour in depth mode is accepted only together with the feature tracker.
        if (depthMode && !c.useFeatureTracker) util::raiseError("RGBD is currently not supported without feature tracker");
        const ColorResolution resolution = colorResolution(mono.height, "1080p");
        make(p.color, "createColorCamera", {"initialControl", "isp", "video", "preview", "inputControl"});
        const py::object &node = p.color.node;
        node.attr("setBoardSocket")(depthaiValue("CameraBoardSocket.CAM_A"));
        node.attr("setResolution")(resolution.sensorResolution);
        node.attr("setColorOrder")(depthaiValue("ColorCameraProperties.ColorOrder.RGB"));
        node.attr("setPreviewSize")(integer(resolution.outputWidth), integer(resolution.outputHeight));
    }

    void buildMonoCameras(const MonoResolution &mono) {
        // The left camera is made for stereo or for a stereo node; the right one also when there
        // is no colour camera, so mono runs without colour use the right camera.
        const bool left = c.useStereo || p.stereo.present;
        const bool right = left || !p.color.present;
        if (left) make(p.monoLeft, "createMonoCamera", {"out", "inputControl"});
        if (right) make(p.monoRight, "createMonoCamera", {"out", "inputControl"});
        if (left) {
            p.monoLeft.node.attr("setBoardSocket")(depthaiValue("CameraBoardSocket.CAM_B"));
            p.monoLeft.node.attr("setResolution")(mono.sensorResolution);
        }
        if (right) {
            p.monoRight.node.attr("setBoardSocket")(depthaiValue("CameraBoardSocket.CAM_C"));
            p.monoRight.node.attr("setResolution")(mono.sensorResolution);
        }
        // Primary is the left camera in stereo and the right one otherwise; handles of cameras not
        // made stay absent.
        p.monoPrimary = c.useStereo ? p.monoLeft : p.monoRight;
        p.monoSecondary = c.useStereo ? p.monoRight : p.monoLeft;
    }

    void buildImageStreams(bool depthMode) {
        // With the tracker in depth mode there is no primary image stream. A secondary stream
        // exists only for a plain stereo pair, not for grey depth.
        if (!(c.useFeatureTracker && depthMode)) {
            makeXLinkOut(p.xoutPrimary, "primary");
            if (c.useStereo && !c.useGrayDepth) makeXLinkOut(p.xoutSecondary, "secondary");
        }
        // With a colour camera the left and right sinks stay empty, because the colour preview
        // feeds the primary stream instead.
        if (!p.color.present) {
            // In mono, primary maps to the right sink and the absent secondary to the left one,
            // whose sink then stays empty.
            p.xoutLeft = c.useStereo ? p.xoutPrimary : p.xoutSecondary;
            p.xoutRight = c.useStereo ? p.xoutSecondary : p.xoutPrimary;
            leftSink = portOf(p.xoutLeft, "input");
            rightSink = portOf(p.xoutRight, "input");
        }
    }

    void buildFeatureTracker() {
        if (!c.useFeatureTracker) {
            // Without a tracker, primary images go straight to the primary stream.
            monoModePrimaryFeed = portOf(p.xoutPrimary, "input");
            return;
        }
        make(p.featureTracker, "createFeatureTracker", {"inputImage", "passthroughInputImage", "outputFeatures"});
        p.featureTracker.node.attr("setHardwareResources")(integer(2), integer(2));
        makeXLinkOut(p.xoutFeatures, "trackedFeatures");
        const py::object &trackerInput = p.featureTracker.port("inputImage");
        // Colour preview frames are converted to GRAY8 by an ImageManip node before reaching the
        // tracker.
        if (p.color.present) {
            make(p.imageManip, "createImageManip", {"initialConfig", "inputImage", "out"});
            link(p.color.port("preview"), p.imageManip.port("inputImage"));
            p.imageManip.port("initialConfig").attr("setFrameType")(depthaiValue("ImgFrame.Type.GRAY8"));
            link(p.imageManip.port("out"), trackerInput);
        } else {
            // The tracker input takes over the primary side's sink, while the secondary side keeps
            // the secondary stream.
            py::object secondarySink = portOf(p.xoutSecondary, "input");
            (c.useStereo ? leftSink : rightSink) = trackerInput;
            (c.useStereo ? rightSink : leftSink) = secondarySink;
            monoModePrimaryFeed = trackerInput;
        }
        // The primary stream then carries the tracker's passthrough as metadata only, so its
        // frames bring times without pixels.
        if (p.xoutPrimary.present) {
            link(p.featureTracker.port("passthroughInputImage"), p.xoutPrimary.port("input"));
            p.xoutPrimary.node.attr("setMetadataOnly")(true);
        }
        link(p.featureTracker.port("outputFeatures"), p.xoutFeatures.port("input"));
    }

    void buildScripts() {
        // Key-frame scripts exist only when SLAM and the tracker are both on.
        if (!(c.useSlam && c.useFeatureTracker)) return;
        makeScript(p.primaryScriptNode, p.xoutPrimaryScript, "primaryScript");
        primaryScriptInput = p.primaryScriptNode.scriptInput("in");
        // A secondary script is added only for two mono cameras, meaning stereo or a stereo node,
        // without colour.
        if ((c.useStereo || p.stereo.present) && !p.color.present) {
            makeScript(p.secondaryScriptNode, p.xoutSecondaryScript, "secondaryScript");
            secondaryScriptInput = p.secondaryScriptNode.scriptInput("in");
        }
        // With colour, the left and right script inputs stay empty and the colour preview feeds
        // the primary script instead.
        if (!p.color.present) {
            leftScriptInput = c.useStereo ? primaryScriptInput : secondaryScriptInput;
            rightScriptInput = c.useStereo ? secondaryScriptInput : primaryScriptInput;
        }
    }

    void linkImages(bool depthMode) {
        if (p.stereo.present) {
            // Mono cameras feed the stereo node, and its rectified outputs feed the sinks and
            // script inputs set earlier.
            link(p.monoLeft.port("out"), p.stereo.port("left"));
            link(p.monoRight.port("out"), p.stereo.port("right"));
            if (p.color.present) {
                // Mono colour without the tracker (rectified only for the stereo node): the colour
                // images are the primary stream, as without the stereo node.
                link(p.color.port("preview"), monoModePrimaryFeed);
                link(p.color.port("preview"), primaryScriptInput);
            }
            link(p.stereo.port("rectifiedLeft"), leftSink);
            link(p.stereo.port("rectifiedLeft"), leftScriptInput);
            link(p.stereo.port("rectifiedRight"), rightSink);
            link(p.stereo.port("rectifiedRight"), rightScriptInput);
            if (depthMode) {
                // The depth stream exists only in depth mode.
                makeXLinkOut(p.xoutDepth, "depth");
                link(p.stereo.port("depth"), p.xoutDepth.port("input"));
            }
        } else if (c.useStereo) {
            // Stereo without rectification links the raw mono outputs straight to the sinks.
            link(p.monoLeft.port("out"), leftSink);
            link(p.monoRight.port("out"), rightSink);
        } else {
            // Mono: the colour preview when present, else the primary mono camera, feeds both the
            // primary path and the primary script.
            const py::object source = p.color.present ? p.color.port("preview") : p.monoPrimary.port("out");
            link(source, monoModePrimaryFeed);
            link(source, primaryScriptInput);
        }
    }

    void buildControl() {
        if (c.useFeatureTracker && !c.useSlam) {
            util::warn("useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False");
        }
        make(p.xinControl, "createXLinkIn", {"out"});
        p.xinControl.node.attr("setStreamName")(streamName("control"));
        // The single control input is linked to every camera that was made, so one command reaches
        // all of them.
        for (const NodeHandle *camera : {&p.monoRight, &p.monoLeft, &p.color}) {
            if (camera->present) link(p.xinControl.port("out"), camera->port("inputControl"));
        }
    }

    Pipeline &p;
    const Configuration &c;
    py::object dai;
    py::object leftSink;
    py::object rightSink;
    py::object monoModePrimaryFeed;
    py::object primaryScriptInput;
    py::object secondaryScriptInput;
    py::object leftScriptInput;
    py::object rightScriptInput;
};

} // namespace

// Linear search over the captured ports; a name not captured at make throws logic_error.
const py::object &NodeHandle::port(const std::string &name) const {
    for (const auto &entry : ports) {
        if (entry.first == name) return entry.second;
    }
    throw std::logic_error("node handle keeps no port " + name);
}

py::object NodeHandle::scriptInput(const std::string &name) { return fetchPort(scriptInputs, inputs, name); }

py::object NodeHandle::scriptOutput(const std::string &name) { return fetchPort(scriptOutputs, outputs, name); }

Pipeline::Pipeline(py::object depthaiPipeline) : Pipeline(std::move(depthaiPipeline), Configuration()) {}

Pipeline::Pipeline(py::object depthaiPipeline, const Configuration &configuration)
    : Pipeline(std::move(depthaiPipeline), configuration, MapperCallback()) {}

Pipeline::Pipeline(py::object depthaiPipeline, const Configuration &configuration, MapperCallback mapperCallback)
    : configuration(configuration), mapperCallback(std::move(mapperCallback)) {
    // A mapper callback or an April tag path turns SLAM on, and the graph is built with it.
    if (this->mapperCallback || !this->configuration.aprilTagPath.empty()) this->configuration.useSlam = true;
    // The graph is built inside the constructor, so a Pipeline is complete once it returns.
    GraphBuilder(*this, std::move(depthaiPipeline)).build();
}

// Every device stream name carries the "murvex_" prefix, so "imu" becomes "murvex_imu".
std::string streamName(const std::string &stream) { return "murvex_" + stream; }

std::string frameSkipScript(int n) {
    // On-device script that forwards frames 0, n, 2n and so on. Every other frame is replaced by a
    // reused empty ImgFrame carrying its sequence number and device time. With n = 3, frames 0, 3
    // and 6 pass. setTimestamp is used when setTimestampDevice is unavailable.
    return "counter = 0\n"
           "emptyFrame = ImgFrame(0)\n"
           "while True:\n"
           "    frame = node.io['in'].get()\n"
           "    if counter % " +
        std::to_string(n) +
        " == 0: node.io['out'].send(frame)\n"
        "    else:\n"
        "        emptyFrame.setSequenceNum(frame.getSequenceNum())\n"
        "        s = getattr(emptyFrame, 'setTimestampDevice', None)\n"
        "        if callable(s): s(frame.getTimestampDevice())\n"
        "        else: emptyFrame.setTimestamp(frame.getTimestampDevice())\n"
        "        node.io['out'].send(emptyFrame)\n"
        "    counter = counter + 1\n";
}

} // namespace daiPlugin
} // namespace murvex
