#ifndef MURVEX_RECORDING_REPLAY_IMPL_HPP
#define MURVEX_RECORDING_REPLAY_IMPL_HPP

// The replay's one implementation, shared by its three sources: internal_replay.cpp
// (construction, driving and closing), replay_lines.cpp (pacing and feeding one line) and
// replay_outputs.cpp (output callbacks, extended outputs and the auxiliary camera).

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <murvex/frame_input.hpp>

#include "recording/input_filters.hpp"
#include "recording/internal_replay.hpp"
#include "recording/playback_pacer.hpp"
#include "util/allocator.hpp"
#include "util/bounded_processing_queue.hpp"
#include "util/rate_limit.hpp"

namespace api {
class InternalAPI;
}
namespace tracker {
class Camera;
class Frame;
class FrameSet;
class Undistorter;
} // namespace tracker
namespace util {
class Bitmap;
class TimingStatistics;
} // namespace util

namespace recording {

class VideoInput;

// The auxiliary (RGB) camera of a calibration and where it sits relative to camera 0.
struct AuxiliaryCamera {
    std::shared_ptr<const murvex::Camera> camera; // an api::InternalAPI::CameraImpl
    std::shared_ptr<const tracker::Camera> trackerCamera;
    int model = 0;                                // 0 pinhole, 2 Brown-Conrady
    murvex::Matrix4d rgbToPrimary{};              // identity where the calibration gives less
};

// Reads calibration["auxiliary"][0]; false when there is none. Throws std::runtime_error for
// an "auxiliary" that is not a non-empty array, an "rgbToPrimary" that is not 3x3 or 4x4, and
// members that are missing, of the wrong type or out of range.
bool buildAuxiliaryCamera(const nlohmann::json &calibration, AuxiliaryCamera &out);

// What each public call does, by the replay's state and the calling thread:
//
// | state                          | replayOneLine / runReplay                | startReplay                          | close                                 |
// |--------------------------------|------------------------------------------|--------------------------------------|---------------------------------------|
// | built, or a run interrupted    | this thread reads (claims the run)       | replay thread reads on               | flush; engine kept till next step     |
// | read by a caller's thread A    | A reads; others: std::logic_error        | A: hands over; others: logic_error   | flush, closed; A ends at its next step|
// | read by the replay thread      | std::logic_error                         | nothing                              | flush, closed, join                   |
// | finished (end, error or close) | false, reads nothing                     | thread that finishes at once         | flush (and join)                      |
// | closed, not yet finished       | finishes the run (any thread), false     | thread that finishes the run         | flush (and join)                      |
// | destroyed by thread B, a call  | A's call ends the run: false / returns;  | A's call: logic_error, or a thread   | A's call: flush (and join)            |
// | under way on thread A          | B waits for it, then releases the engine | that B joins                         |                                       |
//
// Inside a callback of this replay (output, extended output, mapper, and everything the engine's
// input calls run, such as the auto-exposure callback) no call waits for the run that called it.
// The run reads nothing more once it is closed (by the owner, a callback, or from the start of its
// destruction on any thread), once it ends (the last outputs, the final map work and the engine's
// release of the end of the data, of close() and of the destruction) and once it has finished:
//
// | call inside a callback         | replay still reads                        | closed, ending or finished            |
// |--------------------------------|-------------------------------------------|---------------------------------------|
// | replayOneLine / runReplay      | std::logic_error, reads nothing           | false / returns, reads nothing        |
// | startReplay                    | as from another thread (never waits)      | as from another thread; during the    |
// |                                |                                           | destruction std::logic_error unless a |
// |                                |                                           | replay thread runs (it is joined)     |
// | close                          | replay thread reads: std::system_error;   | returns                               |
// |                                | else sets closed, the run ends next step  |                                       |
// | the owner destroys the replay  | returns at once, see below                | returns at once, see below            |
//
// The callback setters may be called at any time before the end, also inside a callback: a
// running call keeps its callable until it returns.
// Destruction (ReplayHandle) is shutDown(): it closes the replay from its start on (callbacks meet
// the table's right column, also while it waits for the queued lines), joins the replay thread,
// waits until every replayOneLine/runReplay under way on another thread has returned (a call
// under way ends the run at its next step: replayOneLine returns false, runReplay returns), waits
// for the lines queued before, and only then releases the engine, whose last outputs reach the
// callbacks. The engine is thus never released under a reading call or a callback of the run:
// a callback blocked meanwhile blocks the destruction, as it would a join. Inside a callback of
// this replay or on its replay thread the destruction would wait for that thread: the replay is
// abandoned there (closed, lines not yet replayed dropped, no callback begun from then on) and a
// thread of its own runs shutDown() once the callback has returned. Python adds interpreter exit:
// every live replay is closed and finished as a later replayOneLine would (replay_binding.cpp).
class InternalReplayImpl : public InternalReplay {
public:
    explicit InternalReplayImpl(ReplayBuilderData &data);
    ~InternalReplayImpl() override;

    void startReplay() override;
    void runReplay() override;
    bool replayOneLine() override;
    void setPlaybackSpeed(double speed) override { playbackSpeed = speed; }
    void setDryRun(bool dryRun) override { processLines = !dryRun; }
    void setOutputCallback(OutputCallback callback) override;
    void setExtendedOutputCallback(ExtendedOutputCallback callback) override;
    void close() override;

    void setLineFilter(LineFilter filter) override { lineFilter = std::move(filter); }
    void setLineCallback(LineCallback callback) override { lineCallback = std::move(callback); }
    bool toggleInputFilter(int kind) override;
    void setVisualizationEnabled(bool enabled) override;
    void connectDebugApi(odometry::DebugAPI &debugApi) override;
    std::shared_ptr<CommandLineParameters> getParameters() const override { return parameters; }
    api::InternalAPI *getVio() const override;
    bool isFinished() const override { return finished; }
    void endRun() override { releaseDriver(); }

    // What destroying the replay does: closes it, lets no callback start a replay thread from
    // then on, and releases the engine.
    void shutDown();
    // Whether shutDown() would wait for the calling thread: inside a callback of this replay, or
    // on its replay thread.
    bool shutDownWaitsForThisThread();
    // The owner is gone: no callback begins from now on, lines not yet replayed are dropped, and
    // the run ends at its next step. Never waits.
    void abandon();
    // "Latency" (series "totalLatency", milliseconds); null unless timing statistics are on.
    const util::TimingStatistics *getLatencyStatistics() const { return latencyStatistics.get(); }

private:
    using BitmapPool = util::Allocator<util::Bitmap>;

    // internal_replay.cpp
    void setUpVideoInputs(const ReplayBuilderData &data, odometry::ReplayVideoSet &videos);
    void buildFilterChain(const std::string &dataFolder, odometry::ReplayVideoSet videos);
    // One line read and queued, without the check of who drives the replay; after the end or
    // close the run's end instead. One step at a time.
    bool stepOneLine();
    // readMutex held.
    void finish();
    void releaseEngine();
    // readMutex held: the video inputs' decode-ahead threads stop with them.
    void releaseInput();
    void replayThreadMain();
    // Throws std::logic_error when another thread reads the replay; else this thread does. Once
    // nothing more is read (closed or finished), any thread may end the run.
    void claimDriver();
    // Only the driving thread gives its claim back.
    void releaseDriver();
    bool drivenByReplayThread();
    // Counts a replayOneLine or runReplay call while it lives.
    class CallUnderWay {
    public:
        explicit CallUnderWay(InternalReplayImpl &replay);
        ~CallUnderWay();
        CallUnderWay(const CallUnderWay &) = delete;
        CallUnderWay &operator=(const CallUnderWay &) = delete;

    private:
        InternalReplayImpl &replay;
    };
    // The destruction closes the replay from its start on, before it waits for the queued lines.
    bool nothingMoreIsRead() const { return closed || finished || destroying; }
    // Inside a callback: the run will read nothing more, also while it ends.
    bool readingEnded() const { return nothingMoreIsRead() || ending; }
    // The engine, kept alive for the caller's use even when the replay ends meanwhile.
    std::shared_ptr<api::InternalAPI> holdEngine(const char *operation) const;

    // replay_lines.cpp
    void runJob(const std::shared_ptr<odometry::InputLine> &line);
    void processLine(const odometry::InputLine &line);
    double waitForPlayback(const odometry::InputLine &line);
    void processFrames(const odometry::InputLine &line);
    void feedFrameSet(const odometry::InputLine &line, int frameNumber);
    void feedInputFrameSet(const odometry::InputLine &line, int frameNumber);
    void dispatchFrames(const odometry::InputLine &line, int frameNumber);
    // Throws when the picture of `camera` is not `width` x `height` pixels of `pixelBytes` bytes
    // (0: any), the layout the engine input reads it with.
    void requirePicture(const odometry::InputLine &line, int camera, const util::Bitmap &picture, int width,
        int height, std::size_t pixelBytes = 0) const;
    // Throws, naming its video, when the input feeds the video of `camera` to that camera and the
    // calibration has no entry for it (internal_replay.cpp).
    void requireCalibratedCamera(int camera) const;

    // replay_outputs.cpp
    void installOutputCallback(api::InternalAPI &vio);
    void keepFrameSet(std::shared_ptr<tracker::FrameSet> frameSet);
    void deliverOutput(const std::shared_ptr<const murvex::VioOutput> &output);
    void deliverMapperOutput(
        const murvex::Vio::MapperCallback &callback, std::shared_ptr<const murvex::mapping::MapperOutput> output);
    // Whether the calling thread is inside one of this replay's callbacks (output, mapper) or in
    // the engine's input calls on the worker, which call the caller's auto-exposure callback.
    bool insideCallback() const;
    // Marks the calling thread, while it lives, as inside one of this replay's callbacks.
    class CallbackScope {
    public:
        explicit CallbackScope(const InternalReplayImpl *replay);
        ~CallbackScope();
        CallbackScope(const CallbackScope &) = delete;
        CallbackScope &operator=(const CallbackScope &) = delete;

    private:
        const InternalReplayImpl *outer; // a callback may run inside another replay's
    };
    void callOutputCallbacks(const std::shared_ptr<const murvex::VioOutput> &output);
    void appendRgbFrame(const murvex::VioOutput &output, std::vector<std::shared_ptr<const murvex::Frame>> &frames);
    void appendCameraFrames(
        const murvex::VioOutput &output, std::vector<std::shared_ptr<const murvex::Frame>> &frames);
    std::shared_ptr<util::Bitmap> copyBitmap(const util::Bitmap &image);

    std::shared_ptr<CommandLineParameters> parameters;
    std::atomic<bool> processLines{true};
    std::atomic<double> playbackSpeed{1.0};
    std::atomic<bool> replaying{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> ending{false}; // finish() has begun
    std::atomic<bool> finished{false};
    std::atomic<bool> destroying{false};
    std::atomic<bool> abandoned{false};
    LineFilter lineFilter;
    LineCallback lineCallback;
    // Replaced on the caller's thread while the output thread calls them: a call holds its own
    // reference, so a callable replaced (or removed) meanwhile goes when that call returns.
    std::mutex callbackMutex;
    std::shared_ptr<const OutputCallback> outputCallback;
    std::shared_ptr<const ExtendedOutputCallback> extendedOutputCallback;
    std::atomic<bool> keepingFrameSets{false}; // an extended output callback is set (worker reads it)
    std::mutex installMutex;                   // one setter installs the engine's output hook
    std::atomic<bool> outputsInstalled{false};

    // Extended outputs (output thread, except keepFrameSet on the worker).
    std::unique_ptr<VideoInput> rgbVideo;
    AuxiliaryCamera auxiliary;
    bool hasAuxiliaryCamera = false;
    std::unique_ptr<tracker::Undistorter> rgbUndistorter;
    std::shared_ptr<const murvex::Camera> undistortedRgbCamera;
    int rgbFrameCounter = 1;
    bool rgbVideoEnded = false;
    std::mutex frameSetMutex;
    std::map<int, std::unique_ptr<BitmapPool>> bitmapPools; // by colour format
    std::deque<std::shared_ptr<tracker::FrameSet>> recentFrameSets;
    std::vector<tracker::Frame *> multiCameraFrames;

    std::mutex latencyMutex;
    std::deque<std::pair<int, double>> latencyQueue; // (trigger tag, wall time of the gyro before it)
    std::unique_ptr<util::TimingStatistics> replayStatistics;
    std::unique_ptr<util::TimingStatistics> latencyStatistics;

    // Reading (driving thread, readMutex); released when the run ends or the replay is closed.
    std::mutex readMutex;
    std::shared_ptr<odometry::InputI> input;
    odometry::InputFilterPtr head;
    std::shared_ptr<odometry::InputFilterGnssPause> gnssPause;
    std::shared_ptr<odometry::InputFilterSimulatedOcclusion> occlusion;
    std::shared_ptr<std::vector<int>> cameraList;
    std::vector<std::string> videoPaths; // by camera index: video file or PNG folder
    int calibratedCameras = -1;          // entries of the calibration's "cameras"; -1 without that list

    // Line processing (worker).
    PlaybackPacer::Clock playbackClock;
    std::unique_ptr<PlaybackPacer> pacer;
    int frameCounter = 1;
    std::unique_ptr<tracker::FrameSet> ownFrameSet;
    std::vector<murvex::InputFrame> inputFrames;
    std::vector<murvex::FreakDescriptorList> freakLists;
    std::vector<std::vector<murvex::FreakDescriptorRecord>> freakItems;
    std::atomic<bool> depthFrameInput{false};
    std::atomic<bool> alignedDepthInput{false};
    double lastGyroWallTime = -1.0;
    util::RateLimit unfeedableFrames;
    util::RateLimit unfitFreakSizes;

    // A failure of a line on the worker, handed to the next replayOneLine.
    std::mutex errorMutex;
    std::exception_ptr workerError;

    // The engine's output threads use everything above: it goes first at destruction.
    mutable std::mutex engineMutex; // guards the pointer against getVio and the setters on other threads
    std::shared_ptr<api::InternalAPI> engine;

    util::BoundedProcessingQueue queue{4, "replayQueue"};
    // The thread reading lines: the replay thread until it stops, else the caller's thread until
    // a replayOneLine returns false or throws, it calls endRun, or startReplay hands its run to
    // the replay thread. Two readers at once would share the input.
    std::mutex driverMutex; // guards driver and replayThread
    std::thread::id driver;
    std::unique_ptr<std::thread> replayThread;
    std::mutex closeMutex; // one close() at a time joins the replay thread
    // replayOneLine and runReplay calls under way outside the callbacks: the destruction waits
    // for them before it releases the engine.
    std::mutex callsMutex;
    std::condition_variable callsReturned;
    int callsUnderWay = 0;
};

} // namespace recording

#endif
