#ifndef MURVEX_REPLAY_HPP
#define MURVEX_REPLAY_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <murvex/frame.hpp>
#include <murvex/vio.hpp>
#include <murvex/vio_output.hpp>

namespace murvex {

// Feeds a recording folder (data.jsonl, its videos, calibration.json, vio_config.yaml) into a
// newly built engine, paced like the recorded session.
//
// Threads: the driving thread reads lines (the caller's thread in replayOneLine/runReplay, or the
// replay thread of startReplay); one worker paces each line and calls the engine's inputs; the
// engine's output thread calls the output callbacks. The engine is released at the end of the
// data. Errors in the recording's configuration or calibration throw from Builder::build.
class Replay {
public:
    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    using ExtendedOutputCallback = std::function<void(
        std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>;

    class Builder;
    // vioBuilder's settings are read and changed by build(): its YAML becomes the recording's
    // parameter text followed by the caller's, its calibration is set from the folder.
    static Builder builder(const std::string &dataFolder, Vio::Builder vioBuilder);

    // Closes the replay (see close()) and releases the engine. The engine's last outputs may reach
    // the callbacks meanwhile; calls there behave as after close(), from the start of the
    // destruction on, except that startReplay() throws std::logic_error instead of starting a
    // thread (it does nothing while the replay thread of an earlier startReplay() is still being
    // joined).
    //
    // Destroyed on any thread but those named below, it waits for what uses the engine before it
    // releases it, as it joins the replay thread: a replayOneLine() or runReplay() under way on
    // another thread reads nothing more (the line it was reading is still replayed) and ends the
    // run, replayOneLine returning false and runReplay returning, and the destruction waits until
    // that call has returned; so it does for a callback under way (one that never returns blocks
    // it, as it would a join). No call may begin once the destruction has begun.
    //
    // Destroyed inside one of its own callbacks (those named at close()) or on its replay thread,
    // it returns at once instead of waiting for that thread: the replay is closed, lines not yet
    // replayed are dropped, and no callback of it begins from then on (one already running on
    // another thread still finishes). A thread of its own then waits for that callback to return
    // and ends the run as the destruction would (a started run's final map work included),
    // releasing the engine; nothing waits for that thread. A call of this replay under way on
    // another thread at that moment (a runReplay() that the destruction ends) keeps what it uses
    // until it returns; no call may begin after the destruction.
    virtual ~Replay();

    // One thread at a time reads the lines: the replay thread until it stops, or the thread that
    // called replayOneLine (runReplay) first, until one of its calls returns false or throws.
    // Meanwhile replayOneLine, runReplay and startReplay throw std::logic_error on any other
    // thread; once a run has ended, any thread may start the next. Once the replay has finished
    // (the end of the data, close(), or an error that stopped the replay thread) nothing more is
    // read, on any thread.
    //
    // Starts a replay thread running runReplay(); does nothing when one was started before.
    // Called by the thread that reads, the replay thread goes on from the next line. After
    // close() or the end, the thread only ends the run.
    virtual void startReplay() = 0;
    // Replays on the caller's thread until the data ends or close() is called; returns at once
    // once the replay has finished.
    virtual void runReplay() = 0;
    // Reads one line and queues it for the worker; false once nothing more was read (the end
    // of the data, closed, or finished). The first false waits for the queued lines and releases
    // the engine; later calls read nothing and return false.
    virtual bool replayOneLine() = 0;
    // 1.0 real time, 2.0 twice as fast; 0 or less as fast as possible. Only the value at the
    // first line with frames counts.
    virtual void setPlaybackSpeed(double speed) = 0;
    // true: lines are paced and shown to the line callback but never fed to the engine.
    virtual void setDryRun(bool dryRun) = 0;
    // Both setters need the engine, that is a replay whose data has not ended; they throw
    // std::logic_error afterwards. They may be called while lines are replayed, also inside a
    // callback: an output under way keeps the callback it started with, the next gets the new one.
    virtual void setOutputCallback(OutputCallback callback) = 0;
    // Every output with the camera images of the frame set it came from.
    virtual void setExtendedOutputCallback(ExtendedOutputCallback callback) = 0;
    // Waits for the queued lines, stops reading and joins the replay thread. Without a replay
    // thread the engine is released by the next replayOneLine() (on any thread) or the
    // destructor. Must not be called from the replay thread.
    //
    // Inside a callback that the engine runs on a thread of its own (the output, extended output
    // and mapper callbacks, and the Vio::Builder's auto-exposure callback, which runs inside the
    // replay's input calls): while the replay thread of startReplay() still reads, close() throws
    // std::system_error (that thread waits for this callback); otherwise, also while a run ends
    // (the last outputs of the end of the data, of close() or of the destruction), it returns at
    // once without waiting, and the run of replayOneLine/runReplay ends at its next step.
    //
    // What a callback of this replay may call: no call there waits for the run that called it.
    // replayOneLine() and runReplay() read nothing: once the replay is closed, ending or
    // finished they return false / return at once (the run ends by itself), before that they
    // throw std::logic_error. startReplay() behaves as on any other thread and never waits
    // (during the destruction see ~Replay); close() as above; the callback setters as always.
    virtual void close() = 0;
};

// Value type: copies share one record; every setter returns a copy so calls can be chained.
class Replay::Builder {
public:
    class Data {
    public:
        virtual ~Data();
    };

    explicit Builder(std::shared_ptr<Data> data);

    // Whether the video readers may start ffmpeg (default true).
    Builder setFfmpeg(bool allowed);
    // A parameter file read in place of the recording's vio_config.yaml; it must exist.
    Builder setParametersPath(const std::string &path);
    // Command-line arguments ("-key=value"; the first element is the program name and skipped),
    // applied after every parameter text. The texts are copied.
    Builder setArguments(int argc, const char *const *argv);
    // Overrides applied before the parameter texts (which win when they set the same key):
    // a target frame rate > 0, and a non-empty list of target frame widths per camera.
    Builder setTargetFrameRate(double framesPerSecond);
    Builder setTargetFrameWidths(const std::vector<int> &widths);

    // Throws std::invalid_argument for an empty folder, std::runtime_error for a missing
    // parameter file or calibration, an invalid calibration or a missing data.jsonl; the
    // parameter parsers' and the engine builder's exceptions pass through.
    std::unique_ptr<Replay> build();

    const std::shared_ptr<Data> &getData() const { return data; }

private:
    std::shared_ptr<Data> data;
};

} // namespace murvex

#endif
