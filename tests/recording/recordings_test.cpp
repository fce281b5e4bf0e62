// Whole recordings read through the reader: the simulator's PNG and video folders and the real
// excerpt. Counts are checked against the files themselves.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recording/input_filter.hpp"
#include "support/shared_dir.hpp"

// Passed to posix_spawnp so ffprobe runs with the test's own environment and is looked up on its
// current PATH.
extern char **environ;

namespace {

// Filled both by the reader and by plain text matching, so the two counts can be compared field by
// field.
struct Counts {
    long gyroscope = 0;
    long accelerometer = 0;
    long frames = 0;
    long namedPoses = 0;
};

// Counted from the text of data.jsonl, without the reader.
Counts countLinesInText(const std::string &folder) {
    Counts counts;
    std::ifstream log(folder + "/data.jsonl");
    std::string text;
    while (std::getline(log, text)) {
        // Each comparison adds 0 or 1; a line counts as gyroscope when the type field appears
        // anywhere in it.
        counts.gyroscope += text.find("\"type\":\"gyroscope\"") != std::string::npos;
        counts.accelerometer += text.find("\"type\":\"accelerometer\"") != std::string::npos;
        // rfind from position 0 is a prefix test: only lines that begin with the frames key count,
        // not lines that merely contain it.
        counts.frames += text.rfind("{\"frames\":", 0) == 0;
        counts.namedPoses += text.rfind("{\"groundTruth\":", 0) == 0;
    }
    return counts;
}

long pngCount(const std::string &folder) {
    long count = 0;
    // Only the folder's direct entries are checked, and the extension match is case-sensitive.
    for (const auto &entry : std::filesystem::directory_iterator(folder)) count += entry.path().extension() == ".png";
    return count;
}

// Frames of a video's first stream as ffprobe counts them; -1 when ffprobe cannot tell.
long videoFrameCount(const std::string &path) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // ffprobe's standard output goes into the pipe's write end; the child drops the read end it
    // inherited.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Standard error is discarded so ffprobe's complaints stay out of the test output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char *argv[] = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
        "stream=nb_read_packets", "-of", "csv=p=0", path.c_str(), nullptr};
    pid_t pid;
    const int spawned = posix_spawnp(&pid, "ffprobe", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string output;
    char buffer[256];
    // Runs only after a successful spawn; read returns 0 once ffprobe exits, because the parent
    // has already closed its own write end.
    for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) output.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    // The order matters: waitpid is reached only when spawning succeeded, so pid is never used
    // unset.
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    // The csv output is a bare number and newline, e.g. "95\n", which stol reads as 95.
    return std::stol(output);
}

// Reads every line and checks what each kind holds.
Counts countLines(odometry::InputI &input, int cameras) {
    Counts counts;
    odometry::InputLine line;
    double lastTime = 0;
    while (input.readLine(line)) {
        counts.gyroscope += line.hasGyroscope;
        counts.accelerometer += line.hasAccelerometer;
        counts.namedPoses += line.hasJsonLine;
        if (line.hasFrames) {
            // The frame number must equal the count of frame lines before it, so numbering starts
            // at 0 with no gaps.
            EXPECT_EQ(line.frameNumber, counts.frames);
            EXPECT_EQ(static_cast<int>(line.frames.size()), cameras);
            for (const auto &frame : line.frames) {
                EXPECT_GT(frame.width, 0);
                EXPECT_GT(frame.height, 0);
                EXPECT_EQ(frame.colorFormat, murvex::ColorFormat::GRAY);
                // Every camera's image in one line carries that line's time.
                EXPECT_EQ(frame.time, line.time);
            }
            ++counts.frames;
        }
        // Times may repeat but never go back: 0.10 followed by 0.05 fails.
        EXPECT_GE(line.time, lastTime);
        if (line.time > 0) lastTime = line.time;
    }
    return counts;
}

void expectEqualCounts(const Counts &read, const Counts &expected) {
    EXPECT_EQ(read.gyroscope, expected.gyroscope);
    EXPECT_EQ(read.accelerometer, expected.accelerometer);
    EXPECT_EQ(read.frames, expected.frames);
    EXPECT_EQ(read.namedPoses, expected.namedPoses);
}

// A simulated stereo recording: counts against sim.json and the text, images against the files.
void checkSimulatedRecording(const std::string &folder, bool video) {
    std::ifstream simFile(folder + "/sim.json");
    // The "times" object holds the expected counts; one imu_samples value is checked against both
    // gyroscope and accelerometer lines.
    const nlohmann::json sim = nlohmann::json::parse(simFile);
    const nlohmann::json &stats = sim.at("times");
    auto input = odometry::InputI::create(folder);
    ASSERT_EQ(input->getCameraCount(), 2);
    const Counts read = countLines(*input, 2);
    EXPECT_EQ(read.gyroscope, stats.at("imu_samples").get<long>());
    EXPECT_EQ(read.accelerometer, stats.at("imu_samples").get<long>());
    EXPECT_EQ(read.frames, stats.at("frames").get<long>());
    expectEqualCounts(read, countLinesInText(folder));
    for (int camera = 0; camera < 2; ++camera) {
        bool isImageFolder = false;
        // isImageFolder is set through the reference; video recordings must name data.mkv for
        // camera 0 and data2.mkv for camera 1.
        const std::string path = input->findVideoFile(camera, isImageFolder);
        EXPECT_EQ(isImageFolder, !video);
        if (video) {
            EXPECT_EQ(path, folder + (camera == 0 ? "/data.mkv" : "/data2.mkv"));
            const long videoFrames = videoFrameCount(path);
            // Inside this helper the skip returns from it, so the other camera and the frame-rate
            // check are not run.
            if (videoFrames < 0) GTEST_SKIP() << "ffprobe cannot count the frames of " << path;
            EXPECT_EQ(videoFrames, read.frames);
        } else {
            EXPECT_EQ(pngCount(path), read.frames);
        }
    }
    double fps = 0;
    EXPECT_TRUE(input->estimateFrameRate(fps));
    // Exact equality: the estimate must reproduce the simulator's rate exactly.
    EXPECT_EQ(fps, stats.at("frame_rate").get<double>());
}

TEST(Recordings, SimulatedPngFolders) { checkSimulatedRecording(SIM_PNG_DIR, false); }

TEST(Recordings, SimulatedVideos) { checkSimulatedRecording(SIM_VIDEO_DIR, true); }

TEST(Recordings, RealExcerpt) {
    const std::string folder = std::string(MURVEX_SHARED_DIR) + "/data/euroc-v2-micro";
    auto input = odometry::InputI::create(folder);
    ASSERT_EQ(input->getCameraCount(), 2);
    const Counts read = countLines(*input, 2);
    // Fixed counts of this excerpt, checked besides the text count, so a reader and a text matcher
    // that both miss lines still fail.
    EXPECT_EQ(read.gyroscope, 1041);
    EXPECT_EQ(read.frames, 95);
    expectEqualCounts(read, countLinesInText(folder));
    EXPECT_EQ(pngCount(folder + "/frames1"), read.frames);
    EXPECT_EQ(pngCount(folder + "/frames2"), read.frames);
    double fps = 0;
    EXPECT_TRUE(input->estimateFrameRate(fps));
    EXPECT_EQ(fps, 20.0);

    // A second pass after rewinding reads the same lines.
    input->rewind();
    // countLines again expects frame numbers from 0, so rewinding must also restart the numbering.
    expectEqualCounts(countLines(*input, 2), read);
}

} // namespace
