#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/undistorter.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_parser.hpp"
#include "recording/recording_folder.hpp"
#include "recording/replay_handle.hpp"
#include "recording/replay_impl.hpp"
#include "recording/replay_requested_outputs.hpp"
#include "recording/video_input.hpp"
#include "util/bitmap.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/thread_settings.hpp"
#include "util/timing_statistics.hpp"

namespace recording {
namespace {

// `source` names a YAML text in its errors.
void parseInto(CommandLineParameters &record, const std::string &text, bool json, const std::string &source) {
    ParameterParser parser;
    std::istringstream stream(text);
    if (json) {
        parser.parseJson(stream);
    } else {
        parser.parseYaml(stream, source);
    }
    record.parameters.parse(parser);
    parser.checkUnusedParameters();
}

// A settings file read whole; "" when it is gone. Throws std::runtime_error, naming it, for one that
// is no regular file or is larger than util::kMaxMetadataFileBytes.
std::string readSettingsFile(const std::string &path) {
    std::string text;
    std::string problem;
    if (!util::readRegularFile(path, util::kMaxMetadataFileBytes, text, problem) && !problem.empty()) {
        throw std::runtime_error(problem + ".");
    }
    return text;
}

// The refusal of a recording with pictures of camera `pictured` whose videos end before camera
// `missing`.
std::string missingVideo(const ReplayBuilderData &data, int pictured, int missing) {
    const std::string which = pictured == missing ? std::string("of it")
        : util::formatString("of camera %d, read before it", missing);
    return util::formatString("The frames lines of %s have pictures of camera %d, but the recording has no video %s "
        "(%s in %s).", util::joinPath(data.dataFolder, "data.jsonl").c_str(), pictured, which.c_str(),
        videoFileNames(missing).c_str(), data.dataFolder.c_str());
}

// The entry at `camera`, else the first, else -1.
int perCamera(const std::vector<int> &values, int camera) {
    if (camera >= 0 && camera < static_cast<int>(values.size())) return values[camera];
    return values.empty() ? -1 : values[0];
}

// The parameter text: the recording's (or the caller's file) followed by the builder's YAML;
// `source` names the file and the builder's YAML that make it.
std::string parameterText(const ReplayBuilderData &data, const std::string &builderYaml, std::string &source) {
    std::string path;
    if (!data.parametersPath.empty()) {
        if (!util::fileExists(data.parametersPath)) {
            throw std::runtime_error(util::formatString("Custom parameters not found at %s.", data.parametersPath.c_str()));
        }
        path = data.parametersPath;
    } else {
        path = util::findFileUpwards(util::joinPath(data.dataFolder, "vio_config.yaml"), 1);
    }
    std::string text = path.empty() ? std::string() : readSettingsFile(path);
    source = path.empty() ? "The YAML configuration" : path;
    if (!builderYaml.empty()) {
        text += "\n" + builderYaml;
        if (!path.empty()) source += " followed by the YAML configuration";
    }
    return text;
}

std::string calibrationText(const ReplayBuilderData &data, const CommandLineParameters &record,
    const std::string &builderCalibration) {
    std::string path;
    const std::string &custom = record.options.calibrationPath;
    if (!custom.empty()) {
        if (!util::fileExists(custom)) {
            throw std::runtime_error(util::formatString("Custom calibration not found at %s.", custom.c_str()));
        }
        path = custom;
    } else {
        path = util::findFileUpwards(util::joinPath(data.dataFolder, "calibration.json"), 1);
    }
    std::string text = builderCalibration;
    if (text.empty() && !path.empty()) text = readSettingsFile(path);
    if (text.empty()) throw std::runtime_error("No calibration found. Place `calibration.json` in the data folder.");
    return text;
}

// Entries of the calibration's "cameras" list; -1 without that list (left to the engine's checks).
int calibratedCameraCount(const nlohmann::json &calibration) {
    const auto list = calibration.is_object() ? calibration.find("cameras") : calibration.end();
    if (list == calibration.end() || !list->is_array()) return -1;
    return static_cast<int>(list->size());
}

} // namespace

InternalReplayImpl::InternalReplayImpl(ReplayBuilderData &data) {
    if (data.dataFolder.empty()) throw std::invalid_argument("no dataFolder");
    auto *engineData = dynamic_cast<api::BuilderData *>(data.vioBuilder.getData().get());
    if (!engineData) throw std::invalid_argument("the replay needs an engine builder made by murvex::Vio::builder()");
    if (!data.buildEngine) throw std::logic_error("no engine factory");
    playbackClock = data.playbackClock;

    parameters = data.parameters;
    if (!parameters) parameters = std::make_shared<CommandLineParameters>(0, nullptr, true);
    odometry::Parameters &settings = parameters->parameters;
    if (data.targetFrameRate > 0) settings.tracker.replayTargetFps = data.targetFrameRate;
    if (!data.targetFrameWidths.empty()) settings.tracker.targetFrameWidth = data.targetFrameWidths;

    std::string textSource;
    const CallerSettings caller{!data.parametersPath.empty(), engineData->configurationYaml,
        engineData->configurationJson, data.arguments};
    const std::string text = parameterText(data, engineData->configurationYaml, textSource);
    engineData->configurationYaml = text;
    if (!text.empty()) parseInto(*parameters, text, false, textSource);
    // The back end runs inside the input calls on the worker, and a full output queue makes it
    // wait instead of dropping outputs. Only the builder's JSON may turn these back.
    settings.odometry.vioThread = false;
    settings.odometry.outputQueueDropOldest = false;
    if (!engineData->configurationJson.empty()) parseInto(*parameters, engineData->configurationJson, true, "");
    {
        std::vector<char *> argv;
        for (std::string &argument : data.arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        parameters->parseArguments(static_cast<int>(data.arguments.size()), argv.data(), true);
    }
    const CommandLineOptions &options = parameters->options;
    if (options.useFrameSets && !engineData->recordingFolder.empty()) {
        throw std::invalid_argument("-useFrameSets (-f) feeds frame sets that are not recorded: the recording asked "
            "for (-recordingPath, Vio::Builder::setRecordingFolder) would have no frames. Record without "
            "-useFrameSets, or with -useInputFrameSets.");
    }
    settings.tracker.flowVisualization = options.displayOpticalFlow;
    settings.tracker.epipolarVisualization = options.displayStereoEpipolarCurves;
    settings.tracker.detectionMaskVisualization = options.displayFeatureDetectionMask;
    if (options.logLevel > 1) settings.verbosity = 2;
    if (options.logLevel > 2) settings.verbosity = 3;
    engineData->parameters = parameters;
    checkRequestedOutputs(settings, static_cast<bool>(engineData->mapperCallback), caller);

    if (settings.odometry.timingStats) {
        const bool detailed = settings.odometry.timingStatsPerFrame;
        util::resetGlobalTimingStatistics(detailed);
        replayStatistics = std::make_unique<util::TimingStatistics>("Replay", detailed);
        latencyStatistics = std::make_unique<util::TimingStatistics>("Latency", detailed);
    }

    input = odometry::InputI::create(data.dataFolder, *parameters);
    head = input;
    odometry::ReplayVideoSet videos;
    setUpVideoInputs(data, videos);

    const std::string calibration = calibrationText(data, *parameters, engineData->calibrationJson);
    const nlohmann::json parsed = nlohmann::json::parse(calibration, nullptr, false);
    if (parsed.is_discarded()) throw std::runtime_error("The calibration is not valid JSON.");
    calibratedCameras = calibratedCameraCount(parsed);
    // The frame-set inputs feed every video to the camera of its index; the per-camera inputs take
    // a line's videos by its kind and check at the line (the two pictures beside depth and
    // features, for instance, are cameras 0 and 1 in videos 1 and 2).
    if (options.useFrameSets || options.useInputFrameSets) {
        for (int camera : *cameraList) requireCalibratedCamera(camera);
    }
    data.vioBuilder.setCalibrationJSON(calibration);

    engineData->cameraScales.clear();
    engineData->cameraTargetWidths.clear();
    for (int c : *cameraList) {
        const odometry::ReplayVideoSet::Camera &camera = videos.cameras[c];
        engineData->cameraScales.push_back(camera.resizeFactor);
        engineData->cameraTargetWidths.push_back(camera.outputWidth());
    }
    if (rgbVideo) hasAuxiliaryCamera = buildAuxiliaryCamera(parsed, auxiliary);

    // Mapper outputs reach the caller through the replay, as outputs do (see close()); the
    // caller's builder keeps its own callback.
    const murvex::Vio::MapperCallback mapperCallback = engineData->mapperCallback;
    if (mapperCallback) {
        engineData->mapperCallback = [this, mapperCallback](auto output) {
            deliverMapperOutput(mapperCallback, std::move(output));
        };
    }
    try {
        engine = data.buildEngine(data.vioBuilder);
    } catch (...) {
        engineData->mapperCallback = mapperCallback;
        throw;
    }
    engineData->mapperCallback = mapperCallback;
    if (!engine) throw std::logic_error("the engine factory returned no engine");
    // Before any line: the engine calls this hook unlocked on the worker. Frame sets are kept only
    // while an extended output callback is set.
    engine->setExtendedOutputCallback([this](std::shared_ptr<tracker::FrameSet> frameSet) {
        keepFrameSet(std::move(frameSet));
    });

    buildFilterChain(data.dataFolder, std::move(videos));
    if (options.openvx) throw std::runtime_error("Compiled without OpenVX support.");
    if (!settings.odometry.cpuAffinity.empty()) {
        const std::string cores = settings.odometry.cpuAffinity;
        queue.enqueue([cores] { util::setCpuAffinity(cores); }, true);
    }
}

void InternalReplayImpl::requireCalibratedCamera(int camera) const {
    if (calibratedCameras < 0 || camera < calibratedCameras) return;
    const std::size_t c = static_cast<std::size_t>(camera);
    const std::string video = c < videoPaths.size() && !videoPaths[c].empty() ? videoPaths[c] : "no file";
    throw std::runtime_error(util::formatString("The calibration describes %d camera(s), but the recording has a video "
        "of camera %d (%s): the calibration's \"cameras\" list needs an entry for it.",
        calibratedCameras, camera, video.c_str()));
}

void InternalReplayImpl::setUpVideoInputs(const ReplayBuilderData &data, odometry::ReplayVideoSet &videos) {
    const odometry::Parameters &settings = parameters->parameters;
    const CommandLineOptions &options = parameters->options;
    const int frameStepSetting = settings.tracker.replayFrameStep;
    int frameLimit = options.maxFrames;
    // Saturated: a limit beyond the int range is no limit in practice.
    if (frameLimit > 0 && frameStepSetting > 0) {
        frameLimit = static_cast<int>(std::min<std::int64_t>(
            static_cast<std::int64_t>(frameLimit) * frameStepSetting, std::numeric_limits<int>::max()));
    }

    cameraList = std::make_shared<std::vector<int>>();
    const int n = input->getCameraCount();
    if (settings.tracker.useStereo || n < 1) {
        for (int c = 0; c < n; ++c) cameraList->push_back(c);
    } else {
        cameraList->push_back(0);
    }
    if (!cameraList->empty()) videos.cameras.resize(cameraList->back() + 1);
    videoPaths.assign(videos.cameras.size(), std::string());
    // Cameras are counted up to the first without a video: one the replay would read pictures of
    // beyond that would silently get none.
    if (settings.tracker.replayReadImages) {
        for (int c : input->camerasWithPictures()) {
            if (c >= n && (settings.tracker.useStereo || c == 0)) throw std::runtime_error(missingVideo(data, c, n));
        }
    }

    for (int c : *cameraList) {
        VideoInputOptions video;
        bool isImageFolder = false;
        video.path = input->findVideoFile(c, isImageFolder);
        videoPaths[c] = video.path;
        video.isImageFolder = isImageFolder;
        video.convertToGray = settings.tracker.replayVideoGray;
        video.decodeAhead = settings.tracker.replayVideoDecodeAhead;
        video.allowFfmpeg = data.allowFfmpeg;
        video.videoFilter = settings.tracker.replayVideoFilter;
        video.preload = settings.tracker.replayPreloadVideos;
        video.frameLimit = frameLimit;
        videos.cameras[c].input = createVideoInput(video);
    }

    videos.frameStep = -1;
    if (!cameraList->empty() && cameraList->front() == 0) {
        double recordingRate = 0.0;
        if (!input->estimateFrameRate(recordingRate)) {
            if (!videos.cameras[0].input->getFps(recordingRate)) recordingRate = 0.0;
        }
        const double target = settings.tracker.replayTargetFps;
        if (frameStepSetting > 1) {
            videos.frameStep = frameStepSetting;
        } else if (target > 0 && recordingRate > 0 && std::isfinite(recordingRate)) {
            videos.frameStep = std::max(1, static_cast<int>(std::lround(recordingRate / target)));
        }
    }

    for (int c : *cameraList) {
        odometry::ReplayVideoSet::Camera &camera = videos.cameras[c];
        camera.input->getResolution(camera.width, camera.height);
        const int upsample = perCamera(options.targetFrameWidthUpsample, c);
        const int target = perCamera(settings.tracker.targetFrameWidth, c);
        double factor = 1.0;
        if (camera.width > 0) {
            if (upsample > 0) {
                factor = static_cast<double>(upsample) / camera.width;
            } else if (target > 0) {
                factor = std::min(static_cast<double>(target) / camera.width, 1.0);
            }
        }
        if (factor != 1.0) {
            camera.resizeFactor = factor;
            camera.input->setOutputSize(camera.outputWidth(), camera.outputHeight());
        }
        camera.input->preload();
    }

    const std::string rgbPath = util::joinPath(data.dataFolder, "rgb_video.mp4");
    if (util::fileExists(rgbPath)) {
        VideoInputOptions video;
        video.path = rgbPath;
        video.convertToGray = false;
        video.decodeAhead = false;
        video.allowFfmpeg = data.allowFfmpeg;
        // Read in step with the outputs' tags, in colour: preloading is for the cameras' inputs.
        rgbVideo = createVideoInput(video);
    }
}

void InternalReplayImpl::buildFilterChain(const std::string &dataFolder, odometry::ReplayVideoSet videos) {
    const odometry::Parameters &settings = parameters->parameters;
    const auto &tracker = settings.tracker;
    const int frameStep = videos.frameStep;
    if (tracker.replayRepeatCount != 1) head = odometry::createRepeatFilter(head, tracker.replayRepeatCount);
    head = odometry::createReadImagesFilter(
        head, cameraList, std::move(videos), tracker.replayReadImages, tracker.replayRotateSecondCamera);
    if (tracker.replayRepeatCount == 1) head = odometry::createConsecutiveCheckFilter(head);
    if (frameStep > 1) head = odometry::createFrameSubFilter(head, frameStep);
    if (tracker.replayImuSampleStep > 1) head = odometry::createImuSubFilter(head, tracker.replayImuSampleStep);
    if (!settings.odometry.replayPauseData.empty()) {
        head = odometry::createPauseDataFilter(head, settings.odometry.replayPauseData);
    }
    if (tracker.replaySkipSeconds > 0) head = odometry::createSkipUntilFilter(head, tracker.replaySkipSeconds);
    if (parameters->options.maxFrames >= 0) {
        head = odometry::createMaxFramesFilter(head, static_cast<std::uint64_t>(parameters->options.maxFrames));
    }
    if (tracker.replayIntensityMatchingBlend > 0) {
        head = odometry::createMatchIntensitiesFilter(
            head, odometry::IntensityMatching::OVER_TIME, tracker.replayIntensityMatchingBlend);
    }
    if (tracker.useStereo && cameraList->size() >= 2 && tracker.replayMatchSecondCameraIntensity) {
        head = odometry::createMatchIntensitiesFilter(
            head, odometry::IntensityMatching::SECOND_TO_FIRST, tracker.replayIntensityMatchingBlend);
    }
    if (tracker.loadFreakFeatures) head = odometry::createFreakParserFilter(head, dataFolder);
    if (tracker.detectFreakFeatures) head = odometry::createFreakDetectorFilter(head, dataFolder);
}

InternalReplayImpl::~InternalReplayImpl() { shutDown(); }

void InternalReplayImpl::shutDown() {
    // Before close(): a callback of the last outputs must not start a thread that nothing joins.
    destroying = true;
    try {
        close();
    } catch (const std::exception &e) {
        // Destroyed on its own replay thread: that thread cannot be joined.
        std::fprintf(stderr, "Murvex ERROR: closing the replay failed: %s\n", e.what());
        if (replayThread && replayThread->joinable()) replayThread->detach();
    }
    // A call reading on another thread uses the engine until it returns (it ends the run at its
    // next step); the lines it queued before still run on the engine.
    {
        std::unique_lock<std::mutex> lock(callsMutex);
        callsReturned.wait(lock, [this] { return callsUnderWay == 0; });
    }
    std::lock_guard<std::mutex> reading(readMutex);
    if (!finished) queue.enqueue([] {}, true);
    releaseEngine();
}

InternalReplayImpl::CallUnderWay::CallUnderWay(InternalReplayImpl &replay) : replay(replay) {
    std::lock_guard<std::mutex> lock(replay.callsMutex);
    ++replay.callsUnderWay;
}

InternalReplayImpl::CallUnderWay::~CallUnderWay() {
    std::lock_guard<std::mutex> lock(replay.callsMutex);
    if (--replay.callsUnderWay == 0) replay.callsReturned.notify_all();
}

bool InternalReplayImpl::shutDownWaitsForThisThread() {
    if (insideCallback()) return true;
    std::lock_guard<std::mutex> lock(driverMutex);
    return replayThread && replayThread->get_id() == std::this_thread::get_id();
}

void InternalReplayImpl::abandon() {
    abandoned = true;
    closed = true;
}

bool InternalReplayImpl::replayOneLine() {
    // The run that called this callback waits for it to return: a read here would wait for that
    // run (its lock, its queue, its outputs). Once nothing more is read, the run ends by itself.
    if (insideCallback()) {
        if (readingEnded()) return false;
        throw std::logic_error("the replay is already running on another thread: replayOneLine() and runReplay() "
                               "read nothing inside a callback of the replay");
    }
    const CallUnderWay call(*this);
    claimDriver();
    bool more = false;
    try {
        more = stepOneLine();
        // The destruction waits for this call: the run ends here, as at the next call.
        if (more && destroying) more = stepOneLine();
    } catch (...) {
        releaseDriver();
        throw;
    }
    if (!more) releaseDriver();
    return more;
}

void InternalReplayImpl::claimDriver() {
    std::lock_guard<std::mutex> lock(driverMutex);
    if (nothingMoreIsRead()) return;
    const std::thread::id self = std::this_thread::get_id();
    if (driver != std::thread::id() && driver != self) {
        throw std::logic_error("the replay is already running on another thread");
    }
    driver = self;
}

void InternalReplayImpl::releaseDriver() {
    std::lock_guard<std::mutex> lock(driverMutex);
    if (driver == std::this_thread::get_id()) driver = std::thread::id();
}

bool InternalReplayImpl::drivenByReplayThread() {
    std::lock_guard<std::mutex> lock(driverMutex);
    return replayThread && driver == replayThread->get_id();
}

bool InternalReplayImpl::stepOneLine() {
    std::lock_guard<std::mutex> reading(readMutex);
    replaying = true;
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (workerError) std::rethrow_exception(std::exchange(workerError, nullptr));
    }
    // A run that has finished (its engine released) reads nothing more.
    if (!nothingMoreIsRead() && head) {
        auto line = std::make_shared<odometry::InputLine>();
        if (head->readLine(*line)) {
            if (lineFilter && !lineFilter(*line)) return true;
            queue.enqueue([this, line] { runJob(line); }, false);
            return true;
        }
    }
    finish();
    return false;
}

void InternalReplayImpl::finish() {
    ending = true;
    queue.enqueue([] {}, true);
    // A failure of the last lines has no later replayOneLine to report it: the end does.
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        failure = std::exchange(workerError, nullptr);
    }
    // The last frames' outputs reach their callbacks while getVio still answers. The final map
    // work runs before the engine goes, so that a map that cannot be written ends the replay
    // with that error.
    if (api::InternalAPI *vio = getVio()) {
        vio->waitForOutputs();
        try {
            vio->finishOdometry();
        } catch (const std::exception &e) {
            if (failure) {
                std::fprintf(stderr, "Murvex ERROR: %s\n", e.what());
            } else {
                failure = std::current_exception();
            }
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    releaseEngine();
    releaseInput();
    finished = true;
    if (failure) std::rethrow_exception(failure);
}

void InternalReplayImpl::releaseEngine() {
    std::shared_ptr<api::InternalAPI> released;
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        released = std::move(engine);
    }
    // Destroyed outside the lock, as a callback during its shutdown may ask for the engine; a
    // setter on another thread that still holds it destroys it at the end of its call.
}

void InternalReplayImpl::releaseInput() {
    occlusion.reset();
    gnssPause.reset();
    head.reset();
    input.reset();
}

void InternalReplayImpl::runReplay() {
    // One call to the end, so that a destruction meanwhile waits for all of it.
    const CallUnderWay call(*this);
    while (replayOneLine()) {
    }
}

// The thread drives the replay from startReplay() until it has finished, failure included.
void InternalReplayImpl::replayThreadMain() {
    try {
        while (stepOneLine()) {
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Murvex ERROR: replay stopped: %s\n", e.what());
        try {
            std::lock_guard<std::mutex> reading(readMutex);
            finish();
        } catch (const std::exception &later) {
            std::fprintf(stderr, "Murvex ERROR: replay stopped: %s\n", later.what());
        }
    }
    releaseDriver();
}

// The calling thread's own run of replayOneLine calls continues on the replay thread. Once nothing
// more is read, the thread only ends the run.
void InternalReplayImpl::startReplay() {
    std::lock_guard<std::mutex> lock(driverMutex);
    if (replayThread) return;
    if (destroying) throw std::logic_error("startReplay() while the replay is being destroyed: no run starts");
    const bool reads = !nothingMoreIsRead();
    if (reads && driver != std::thread::id() && driver != std::this_thread::get_id()) {
        throw std::logic_error("the replay is already running on another thread");
    }
    replayThread = std::make_unique<std::thread>([this] { replayThreadMain(); });
    if (reads) driver = replayThread->get_id();
}

void InternalReplayImpl::close() {
    if (insideCallback()) {
        // The replay thread cannot end before this callback returns: it waits for the outputs.
        // Once it reads nothing more, it ends by itself.
        if (!readingEnded() && drivenByReplayThread()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                "close() inside an output callback or a mapper callback (or another callback of the engine) of a replay "
                "started by startReplay()");
        }
        // Waiting for the queue here would wait for this very callback: the run ends (and
        // flushes) at its next step.
        closed = true;
        return;
    }
    queue.enqueue([] {}, true);
    closed = true;
    // A second thread closing meanwhile waits until the first has joined the replay thread.
    std::lock_guard<std::mutex> closing(closeMutex);
    std::thread *thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(driverMutex);
        thread = replayThread.get();
    }
    if (!thread) {
        // A run still reading on another thread releases its input at its next step.
        std::unique_lock<std::mutex> reading(readMutex, std::try_to_lock);
        if (reading.owns_lock()) releaseInput();
        return;
    }
    if (thread->get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    while (replaying && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (thread->joinable()) thread->join();
    std::lock_guard<std::mutex> lock(driverMutex);
    replayThread.reset();
}

api::InternalAPI *InternalReplayImpl::getVio() const {
    std::lock_guard<std::mutex> lock(engineMutex);
    return engine.get();
}

std::shared_ptr<api::InternalAPI> InternalReplayImpl::holdEngine(const char *operation) const {
    std::lock_guard<std::mutex> lock(engineMutex);
    if (!engine) throw std::logic_error(std::string(operation) + " after the end of the replay: the engine is gone");
    return engine;
}

void InternalReplayImpl::setVisualizationEnabled(bool enabled) {
    holdEngine("setVisualizationEnabled")->setVisualizationEnabled(enabled);
}

void InternalReplayImpl::connectDebugApi(odometry::DebugAPI &debugApi) {
    holdEngine("connectDebugApi")->connectDebugApi(debugApi);
}

bool InternalReplayImpl::toggleInputFilter(int kind) {
    if (!head) return false; // the run has ended
    if (kind == 0) {
        if (!gnssPause) head = gnssPause = odometry::InputFilterGnssPause::create(head);
        return gnssPause->toggle();
    }
    if (kind == 1) {
        if (!occlusion) head = occlusion = odometry::InputFilterSimulatedOcclusion::create(head);
        return occlusion->toggle();
    }
    return false;
}

std::unique_ptr<InternalReplay> createInternalReplay(ReplayBuilderData &data) {
    return std::make_unique<ReplayHandle>(std::make_shared<InternalReplayImpl>(data));
}

} // namespace recording
