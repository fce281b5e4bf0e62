/*
 * Exercises the input filter stages between a recording's JSON lines and their consumer: thinning,
 * cutting, pausing, frame-number checks, repeats, image reading, intensity matching, simulated
 * occlusion and GNSS pausing. Helpers build JSON lines, write them to a temporary recording folder
 * and read them back through a fresh reader, so each case starts at the first line. A stage is
 * applied by wrapping that reader, and results are compared as one-line summaries or by fields and
 * pixels. Image tests also write PNG frames and build video sets, while pictureLines feeds
 * in-memory pictures straight to a stage.
 */
#include "recording/input_filters.hpp"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "recording/recording_folder.hpp"
#include "recording/temp_folder.hpp"
#include "util/bitmap.hpp"

namespace {

using odometry::InputFilterPtr;
using odometry::InputLine;

// Every IMU sample carries the values [1,2,3]; only type and time vary.
std::string imu(const char *type, double t) {
    std::ostringstream line;
    line << R"({"sensor":{"type":")" << type << R"(","values":[1,2,3]},"time":)" << t << "}";
    return line.str();
}
std::string acc(double t) { return imu("accelerometer", t); }
std::string gyro(double t) { return imu("gyroscope", t); }
// extra is spliced inside the frame entry after its time, so it must begin with a comma.
std::string frame(int number, double t, const std::string &extra = "") {
    std::ostringstream line;
    line << R"({"frames":[{"cameraInd":0,"time":)" << t << extra << R"(}],"number":)" << number << R"(,"time":)" << t
         << "}";
    return line.str();
}
std::string gps(double t) {
    std::ostringstream line;
    line << R"({"gps":{"accuracy":1,"altitude":0,"latitude":60,"longitude":24},"time":)" << t << "}";
    return line.str();
}

// One line in a few characters: time, then the parts it has (F frames with number, A, G, N gnss,
// I images, T trigger); "-" for an emptied line.
std::string summary(const InputLine &line) {
    std::ostringstream text;
    // A line whose fields all keep their defaults counts as emptied. Stages that clear a line's
    // content leave such a line in place, so the lists below keep one entry per recorded line.
    if (line.time == 0 && line.frameNumber == -1 && !line.hasAccelerometer && !line.hasGyroscope && !line.hasFrames
        && !line.hasGnss && !line.hasImages) {
        return "-";
    }
    // Default stream precision of 6 significant digits, enough for times such as 5.5001.
    text << line.time;
    if (line.hasFrames) text << " F" << line.frameNumber;
    if (line.hasAccelerometer) text << " A";
    if (line.hasGyroscope) text << " G";
    if (line.hasGnss) text << " N";
    if (line.hasImages) text << " I" << line.images.size();
    if (line.triggerTag >= 0) text << " T" << line.triggerTag;
    return text.str();
}

struct Recording {
    test_support::TempFolder folder;

    explicit Recording(const std::vector<std::string> &lines) { folder.writeLines(lines); }

    // A new reader on every call, so each stage under test starts from the first line.
    InputFilterPtr reader() const { return odometry::InputI::create(folder.path); }
};

std::vector<InputLine> readAll(const InputFilterPtr &filter) {
    std::vector<InputLine> lines;
    for (;;) {
        // A fresh line per read, so no field of an earlier line can leak into a later summary.
        InputLine line;
        if (!filter->readLine(line)) return lines;
        lines.push_back(std::move(line));
    }
}

std::vector<std::string> summaries(const InputFilterPtr &filter) {
    std::vector<std::string> result;
    for (const InputLine &line : readAll(filter)) result.push_back(summary(line));
    return result;
}

using Strings = std::vector<std::string>;

// Each thinning or cutting stage on one recording: 3 frames a second, IMU between them.
TEST(InputFilters, ThinningAndCutting) {
    // Frame lines at 1, 2, 3 and 4 s, with acc, gyro and gps lines between them.
    const Recording recording({acc(0.5), frame(0, 1), acc(1.2), gyro(1.3), frame(1, 2), acc(2.2), gyro(2.3), acc(2.4),
        gyro(2.5), frame(2, 3), acc(3.2), frame(3, 4), gps(4.5)});
    // Frame stride 2 keeps F0 and F2 and leaves F1 and F3 as time-only lines. IMU stride 3 counts
    // acc and gyro apart, keeping the first and every third of each: acc at 0.5 and 2.4, gyro at
    // 1.3. Skip 2 s empties everything before 3 s, 2 s after the first frame line, so 2.5 G goes
    // too. Max frames stops reading at the first frame past the limit, so its list is shorter; max
    // 0 stops at F0.
    const struct {
        const char *name;
        std::function<InputFilterPtr(InputFilterPtr)> make;
        Strings expected;
    } cases[] = {
        {"frame stride 2", [](InputFilterPtr up) { return odometry::createFrameSubFilter(up, 2); },
            {"0.5 A", "1 F0", "1.2 A", "1.3 G", "2", "2.2 A", "2.3 G", "2.4 A", "2.5 G", "3 F2", "3.2 A", "4", "4.5 N"}},
        {"imu stride 3", [](InputFilterPtr up) { return odometry::createImuSubFilter(up, 3); },
            {"0.5 A", "1 F0", "1.2", "1.3 G", "2 F1", "2.2", "2.3", "2.4 A", "2.5", "3 F2", "3.2", "4 F3", "4.5 N"}},
        {"skip 2 s", [](InputFilterPtr up) { return odometry::createSkipUntilFilter(up, 2); },
            {"-", "-", "-", "-", "-", "-", "-", "-", "-", "3 F2", "3.2 A", "4 F3", "4.5 N"}},
        {"max 3 frames", [](InputFilterPtr up) { return odometry::createMaxFramesFilter(up, 3); },
            {"0.5 A", "1 F0", "1.2 A", "1.3 G", "2 F1", "2.2 A", "2.3 G", "2.4 A", "2.5 G", "3 F2", "3.2 A"}},
        {"max 0 frames", [](InputFilterPtr up) { return odometry::createMaxFramesFilter(up, 0); }, {"0.5 A"}},
        {"pause frames, gyro, gps", [](InputFilterPtr up) {
             // Specs are kind,start,end joined by colons, in seconds after the first frame line at
             // 1 s. Frames pause after 2.5 s, so F2 and F3 lose theirs. Gyro at 1.3 and 2.3 falls
             // in (0, 1.4), but 2.5 (1.5) does not. Gps at 4.5 (3.5) falls in (3, 4).
             return odometry::createPauseDataFilter(up, "frames,1.5,end:gyro,0,1.4:gps,3,4");
         },
            {"0.5 A", "1 F0", "1.2 A", "1.3", "2 F1", "2.2 A", "2.3", "2.4 A", "2.5 G", "3", "3.2 A", "4", "4.5"}},
        {"pause all with end", [](InputFilterPtr up) { return odometry::createPauseDataFilter(up, "all,0.5,1.5"); },
            {"0.5 A", "1 F0", "1.2 A", "1.3 G", "-", "-", "-", "-", "2.5 G", "3 F2", "3.2 A", "4 F3", "4.5 N"}},
        {"pause all open", [](InputFilterPtr up) { return odometry::createPauseDataFilter(up, "all,1.25,end"); },
            {"0.5 A", "1 F0", "1.2 A", "1.3 G", "2 F1", "2.2 A"}},
    };
    // An all pause over (0.5, 1.5) empties the lines at 2 to 2.4 whole and keeps 2.5 on the bound;
    // an open all pause ends the reading at its start, so nothing after 2.2 comes out.
    for (const auto &c : cases) {
        EXPECT_EQ(summaries(c.make(recording.reader())), c.expected) << c.name;
    }
    // Both limits of a pause are exclusive (times measured from the first frame line).
    const Recording exact({acc(0.5), frame(0, 1), acc(1.5), acc(2), acc(2.5)});
    EXPECT_EQ(summaries(odometry::createPauseDataFilter(exact.reader(), "acc,0.5,1.5:acc,-1,0.1")),
        (Strings{"0.5 A", "1 F0", "1.5 A", "2", "2.5 A"}));
}

TEST(InputFilters, PauseDataTextErrors) {
    const Recording recording({frame(0, 1), acc(30)});
    testing::internal::CaptureStderr();
    // gyro,1 has an even token count, cam is no kind, and imu ends before it starts: each is
    // warned about and dropped. acc,40,50 is valid, but the only acc comes 29 s after the first
    // frame, outside it.
    const auto filter = odometry::createPauseDataFilter(recording.reader(), "gyro,1:cam,1,2:imu,20,10:acc,40,50");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: Failed parsing -pauseData type `gyro,1`. Expected odd number of tokens.\n"
        "Murvex WARN: Failed to parse -pauseData sensor kind `cam`.\n"
        "Murvex WARN: -pauseData end time 10.000000 before start time 20.000000 for `imu`.\n");
    // Nothing is paused, so both lines pass unchanged.
    EXPECT_EQ(summaries(filter), (Strings{"1 F0", "30 A"}));
    // A non-numeric time throws invalid_argument, and one beyond the range of double throws
    // out_of_range, instead of being warned about.
    EXPECT_THROW(odometry::createPauseDataFilter(recording.reader(), "imu,x,2"), std::invalid_argument);
    EXPECT_THROW(odometry::createPauseDataFilter(recording.reader(), "imu,1e999,2"), std::out_of_range);
}

TEST(InputFilters, ConsecutiveCheckWarns) {
    // 0, 1, 3, 3: the jump from 1 reports the expected 2 against 3, and the repeated 3 is a
    // duplicate. A first number of 2 or INT_MAX warns, while 1 does not. With INT_MAX first, the 0
    // is out of order. The next INT_MAX is a jump from 1, the number due after 0, so the expected
    // number never wraps past INT_MAX.
    const struct {
        std::vector<int> numbers;
        std::string warnings;
    } cases[] = {
        {{0, 1, 3, 3}, "Murvex WARN: Frame metadata indices are not consecutive: 2 -> 3\n"
                       "Murvex WARN: missing / duplicate / out-of-order frame 3\n"},
        {{2, 3}, "Murvex WARN: First frame number is 2.\n"},
        {{1, 2, 3}, ""},
        {{INT_MAX, 0, INT_MAX, INT_MAX}, "Murvex WARN: First frame number is 2147483647.\n"
                                         "Murvex WARN: missing / duplicate / out-of-order frame 0\n"
                                         "Murvex WARN: Frame metadata indices are not consecutive: 1 -> 2147483647\n"
                                         "Murvex WARN: missing / duplicate / out-of-order frame 2147483647\n"},
    };
    for (const auto &c : cases) {
        Strings lines;
        // Frame n at time n + 1 s.
        for (int n : c.numbers) lines.push_back(frame(n, n + 1.0));
        const Recording recording(lines);
        testing::internal::CaptureStderr();
        // The check only warns: every line comes through.
        EXPECT_EQ(readAll(odometry::createConsecutiveCheckFilter(recording.reader())).size(), c.numbers.size());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
    }
}

// Two passes: times go on 0.1 ms after the first pass, feature ids past its largest, no triggers.
TEST(InputFilters, RepeatShiftsTimesAndFeatureIds) {
    // Second-pass offset: the last time 3 s plus 0.0001 s, minus the first time 1 s, gives 2.0001
    // s. So acc at 1 becomes 3.0001 and F0 at 2 becomes 4.0001. Ids shift by the largest id plus
    // one, 9 + 1 = 10.
    const Recording recording({acc(1), frame(0, 2, R"(,"features":[{"id":4,"point":[1,2]},{"id":9,"point":[3,4]}])"),
        R"({"time":2.5,"trigger":{"tag":7}})", frame(1, 3, R"(,"features":[{"id":2,"point":[1,2]}])")});
    const auto lines = readAll(odometry::createRepeatFilter(recording.reader(), 2));
    ASSERT_EQ(lines.size(), 8u);
    // Triggers are cleared in both passes, the first included.
    for (const auto &line : lines) EXPECT_EQ(line.triggerTag, -1);
    EXPECT_DOUBLE_EQ(lines[4].time, 3.0001);
    EXPECT_DOUBLE_EQ(lines[5].time, 4.0001);
    EXPECT_DOUBLE_EQ(lines[5].frames[0].time, 4.0001);
    // Frame numbers start again at 0 in the second pass.
    EXPECT_EQ(lines[5].frameNumber, 0);
    EXPECT_EQ(lines[5].frames[0].features[0].id, 4 + 10);
    EXPECT_EQ(lines[5].frames[0].features[1].id, 9 + 10);
    EXPECT_EQ(lines[7].frames[0].features[0].id, 2 + 10);
    // The first pass keeps its recorded ids.
    EXPECT_EQ(lines[1].frames[0].features[1].id, 9);
}

// Feature ids of endless repeats stay in the int range: before they would leave it they start
// again at the recorded ids (below the ids of the pass just ended); recorded ids that leave no
// room for a second pass are an error.
TEST(InputFilters, RepeatFeatureIdsNeverOverflow) {
    const auto featureLine = [](const std::vector<int> &ids) {
        std::string features;
        for (int id : ids) features += std::string(features.empty() ? "" : ",") + R"({"id":)" + std::to_string(id) + R"(,"point":[1,2]})";
        return frame(0, 1, R"(,"features":[)" + features + "]");
    };
    // With ids 5 and 2^30 - 1 the shift is 2^30, so the second pass ends exactly at INT_MAX. A
    // third would pass it, so passes three and four repeat the first two.
    const int half = 1 << 30;
    const Recording spread({featureLine({5, half - 1})});
    std::vector<std::vector<int>> passes;
    for (const InputLine &line : readAll(odometry::createRepeatFilter(spread.reader(), 4))) {
        passes.push_back({line.frames[0].features[0].id, line.frames[0].features[1].id});
    }
    EXPECT_EQ(passes, (std::vector<std::vector<int>>{{5, half - 1}, {half + 5, INT_MAX}, {5, half - 1}, {half + 5, INT_MAX}}));

    // With INT_MAX among the ids no shift fits, so the error comes when the second pass would
    // begin.
    const Recording full({featureLine({0, INT_MAX})});
    const auto repeat = odometry::createRepeatFilter(full.reader(), 2);
    InputLine line;
    ASSERT_TRUE(repeat->readLine(line));
    // Start the second read from a default line.
    line = InputLine();
    try {
        repeat->readLine(line);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(),
            "Feature ids up to 2147483647 leave no room to repeat the recording without reusing them.");
    }
}

// PNG frames of camera 0 (plain images: the encoder stores them with a palette at depth 1): 0 x 0 bitmaps are bad frames, a new pass resets the input, the resize factor
// scales intrinsics, a missing bitmap gets a zero image.
class ReadImages : public testing::Test {
protected:
    // Writes count uniform 8 x 4 grey PNGs into frames1, frame i filled with firstValue + i.
    void writeFrames(int count, unsigned char firstValue) {
        std::filesystem::create_directories(recording.folder.file("frames1"));
        for (int i = 0; i < count; ++i) {
            std::vector<unsigned char> pixels(8 * 4, static_cast<unsigned char>(firstValue + i));
            char name[32];
            std::snprintf(name, sizeof(name), "frames1/%08d.png", i);
            // An ASSERT in a void helper returns from the helper only; the calling test goes on.
            ASSERT_EQ(lodepng::encode(recording.folder.file(name), pixels, 8, 4, LCT_GREY, 8), 0u);
        }
    }

    odometry::ReplayVideoSet videos(double resizeFactor) {
        recording::VideoInputOptions options;
        // Finds camera 0's video or image folder and reports which through isImageFolder.
        options.path = recording::findVideoFile(recording.folder.path, 0, options.isImageFolder);
        odometry::ReplayVideoSet set;
        set.cameras.resize(1);
        set.cameras[0].input = recording::createVideoInput(options);
        set.cameras[0].width = 8;
        set.cameras[0].height = 4;
        set.cameras[0].resizeFactor = resizeFactor;
        // As the replayer sets up a resized camera.
        const auto &camera = set.cameras[0];
        // With factor 0.5 the input's output becomes 4 x 2.
        if (resizeFactor != 1.0) camera.input->setOutputSize(camera.outputWidth(), camera.outputHeight());
        return set;
    }

    // Five frame lines: F0 has a focal length of 100 and F2 is marked as having no bitmap. Only
    // three PNGs are written, so F4 finds the pictures used up.
    Recording recording{{acc(0.5), frame(0, 1, R"(,"cameraParameters":{"focalLength":100})"), frame(1, 2),
        frame(2, 3, R"(,"missingBitmap":true)"), frame(3, 4), frame(4, 5)}};
};

TEST_F(ReadImages, FramesFromTheVideo) {
    // Pictures with values 10, 11 and 12.
    writeFrames(3, 10);
    auto cameras = std::make_shared<std::vector<int>>(std::vector<int>{0});
    auto filter = odometry::createReadImagesFilter(
        odometry::createRepeatFilter(recording.reader(), 2), cameras, videos(0.5), true, false);
    testing::internal::CaptureStderr();
    const auto lines = readAll(filter);
    // F4 reads past the three pictures once in each pass.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex WARN: Discarding a bad frame 4 of camera 0.\n"
                                                      "Murvex WARN: Discarding a bad frame 4 of camera 0.\n");
    ASSERT_EQ(lines.size(), 12u);
    Strings got;
    for (const auto &line : lines) got.push_back(summary(line));
    EXPECT_EQ(got[1], "1 F0 I1");
    // The discarded F4 keeps only its time.
    EXPECT_EQ(got[5], "5");
    // Second-pass F0: 1 s plus the offset 5 + 0.0001 - 0.5 gives 5.5001. Its picture is 10 again
    // because the new pass resets the video.
    EXPECT_EQ(got[7], "5.5001 F0 I1");
    // Frame i of the file in each pass, halved; frame 2's entry has no bitmap, so the video stays
    // one behind and the entry gets a zero picture of the halved size.
    const int expectedValue[] = {10, 11, 0, 12};
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 4; ++i) {
            // Skip the acc line that opens each six-line pass.
            const InputLine &line = lines[6 * pass + 1 + i];
            const cv::Mat &image = line.images.at(0)->getMat();
            EXPECT_EQ(image.size(), cv::Size(4, 2));
            EXPECT_EQ(image.at<unsigned char>(0, 0), expectedValue[i]) << pass << " " << i;
            EXPECT_EQ(line.frames[0].colorFormat, murvex::ColorFormat::GRAY);
        }
    }
    // fx is the focal length 100 scaled by the resize factor 0.5.
    EXPECT_DOUBLE_EQ(lines[1].frames[0].cameraParameters.fx, 50);
}

// Without any video the stage takes the sizes the frames give and flags them; without sizes it cannot go on.
TEST_F(ReadImages, WithoutVideo) {
    const Recording sized({frame(0, 1, R"(,"width":640,"height":480)"), frame(1, 2)});
    auto cameras = std::make_shared<std::vector<int>>();
    // An empty video set; the stage fills cameras with the camera indices it finds.
    const auto lines = readAll(odometry::createReadImagesFilter(sized.reader(), cameras, {}, true, false));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*cameras, std::vector<int>{0});
    for (const auto &line : lines) {
        // Flagged as having an image although no bitmap is attached.
        EXPECT_TRUE(line.frames[0].imageFlag);
        // F1 gives no width and still gets F0's 640.
        EXPECT_EQ(line.frames[0].width, 640);
        EXPECT_TRUE(line.hasImages);
        EXPECT_TRUE(line.images.empty());
    }
    // Every pass starts again at frame number 0: without videos there is nothing to restart.
    const auto repeated = readAll(odometry::createReadImagesFilter(
        odometry::createRepeatFilter(sized.reader(), 2), std::make_shared<std::vector<int>>(), {}, true, false));
    ASSERT_EQ(repeated.size(), 4u);
    EXPECT_EQ(repeated[2].frameNumber, 0);
    EXPECT_EQ(repeated[3].frames[0].width, 640);

    const Recording unsized({frame(0, 1)});
    auto none = odometry::createReadImagesFilter(
        unsized.reader(), std::make_shared<std::vector<int>>(), {}, true, false);
    InputLine line;
    // No width or height anywhere, so reading the first line throws.
    EXPECT_THROW(none->readLine(line), std::runtime_error);
}

// A source of frames lines numbered from 0 with the given pictures, pictures[line][camera]; each
// frame entry says its picture's format.
InputFilterPtr pictureLines(std::vector<std::vector<cv::Mat>> pictures) {
    // A local source class, so a test can feed pictures without a recording folder.
    class Source : public odometry::InputFilter {
    public:
        explicit Source(std::vector<std::vector<cv::Mat>> pictures) : pictures(std::move(pictures)) {}
        bool readLine(InputLine &line) override {
            if (next == pictures.size()) return false;
            std::vector<cv::Mat> &images = pictures[next];
            line.hasFrames = line.hasImages = true;
            // Frame numbers follow the read order, from 0.
            line.frameNumber = static_cast<int>(next++);
            line.frames.resize(images.size());
            for (std::size_t i = 0; i < images.size(); ++i) {
                line.images[int(i)] = util::Bitmap::createReference(images[i]);
                // Each entry's format is taken from its bitmap, which is what unmatched entries
                // are later compared against.
                line.frames[i].colorFormat = line.images[int(i)]->getColorFormat();
            }
            return true;
        }

    private:
        std::vector<std::vector<cv::Mat>> pictures;
        std::size_t next = 0;
    };
    return std::make_shared<Source>(std::move(pictures));
}

InputFilterPtr imagesOf(std::vector<cv::Mat> images) { return pictureLines({std::move(images)}); }

TEST(InputFilters, IntensityMatchingAndOcclusion) {
    // A 3-channel colour picture, a uniform dark one at 20, and a bright one drawn from [150,
    // 250).
    cv::Mat colour(4, 8, CV_8UC3, cv::Scalar(40, 80, 120)), dark(4, 8, CV_8UC1, cv::Scalar(20)), bright(4, 8, CV_8UC1);
    cv::randu(bright, 150, 250);
    // Over time with factor 0.5, the colour picture comes out single-channel and its entry says
    // grey.
    auto lines = readAll(odometry::createMatchIntensitiesFilter(
        imagesOf({colour.clone()}), odometry::IntensityMatching::OVER_TIME, 0.5));
    EXPECT_EQ(lines[0].images.at(0)->getMat().type(), CV_8UC1);
    EXPECT_EQ(lines[0].frames[0].colorFormat, murvex::ColorFormat::GRAY);

    // Camera to camera, the dark second picture is brought to within 1 of the bright first one's
    // mean.
    lines = readAll(odometry::createMatchIntensitiesFilter(
        imagesOf({bright.clone(), dark.clone()}), odometry::IntensityMatching::SECOND_TO_FIRST, 0));
    EXPECT_NEAR(cv::mean(lines[0].images.at(1)->getMat())[0], cv::mean(bright)[0], 1.0);

    cv::Mat shared = bright.clone();
    auto occlusion = odometry::InputFilterSimulatedOcclusion::create(imagesOf({shared}));
    // toggle returns the new state: true switches the occlusion on.
    EXPECT_TRUE(occlusion->toggle());
    lines = readAll(occlusion);
    // With occlusion on, the picture keeps 5 percent of its brightness.
    EXPECT_NEAR(cv::mean(lines[0].images.at(0)->getMat())[0], cv::mean(bright)[0] * 0.05, 0.5);
    // The second toggle switches it off.
    EXPECT_FALSE(occlusion->toggle());
}

// Every camera of a line is treated alike, whatever the recording holds. Over time, a camera's
// picture is the one it would get as the only camera; camera to camera, each picture after the
// first camera's is the one it would get as the second of a pair with that camera. Matched
// pictures are grey and their entries say so; depth pictures pass as they were. The queued input's
// colour pictures and the preloaded input's grey ones give the same pictures.
TEST(InputFilters, IntensityMatchingTreatsEveryCameraAlike) {
    constexpr int kLines = 3;
    // Each camera's pictures of their own brightness and contrast, the same on every call.
    const auto colour = [](int camera, int line) {
        cv::Mat picture(6, 8, CV_8UC3);
        cv::RNG(100 * camera + line + 1).fill(picture, cv::RNG::UNIFORM, 10 * camera + 20 * line, 120 + 40 * camera + 10 * line);
        return picture;
    };
    // 16-bit pictures, so isDepth tells them from the 8-bit colour ones.
    const auto depth = [](int camera, int line) {
        cv::Mat picture(6, 8, CV_16UC1);
        cv::RNG(100 * camera + line + 1).fill(picture, cv::RNG::UNIFORM, 100 * camera, 3000 + 500 * line);
        return picture;
    };
    const auto formatOf = [](cv::Mat picture) { return util::Bitmap::createReference(picture)->getColorFormat(); };
    using Picture = std::function<cv::Mat(int, int)>;
    const struct {
        const char *name;
        std::vector<Picture> cameras;
    } kinds[] = {
        {"mono", {colour}},
        {"stereo", {colour, colour}},
        {"frame set of three", {colour, colour, colour}},
        {"colour and depth", {colour, depth}},
        {"depth with two pictures", {depth, colour, colour}},
    };
    // The pictures of `cameras` (indices into the kind's cameras), as the queued input gives them
    // or as the preloaded one keeps them (grey).
    const auto deliver = [&](const std::vector<Picture> &kind, const std::vector<int> &cameras, bool preloaded) {
        std::vector<std::vector<cv::Mat>> lines(kLines);
        for (int line = 0; line < kLines; ++line) {
            for (int camera : cameras) {
                cv::Mat picture = kind[camera](camera, line);
                // A preloaded input holds colour pictures as grey, so they are converted before
                // the stage sees them; depth pictures are left alone.
                if (preloaded && picture.channels() == 3) cv::cvtColor(picture, picture, cv::COLOR_RGB2GRAY);
                lines[line].push_back(picture);
            }
        }
        return lines;
    };
    // Anything not 8 bits per channel counts as depth.
    const auto isDepth = [](const cv::Mat &picture) { return picture.depth() != CV_8U; };
    for (const auto mode : {odometry::IntensityMatching::OVER_TIME, odometry::IntensityMatching::SECOND_TO_FIRST}) {
        const bool overTime = mode == odometry::IntensityMatching::OVER_TIME;
        // Each run builds a new stage, so the full run and the reference runs share no state.
        const auto match = [&](std::vector<std::vector<cv::Mat>> lines) {
            return readAll(odometry::createMatchIntensitiesFilter(pictureLines(std::move(lines)), mode, 0.5));
        };
        for (const auto &kind : kinds) {
            const int count = static_cast<int>(kind.cameras.size());
            std::vector<int> all(count), intensities;
            for (int c = 0; c < count; ++c) {
                all[c] = c;
                // 8-bit camera indices in order: for depth with two pictures these are 1 and 2.
                if (!isDepth(kind.cameras[c](c, 0))) intensities.push_back(c);
            }
            for (const bool preloaded : {false, true}) {
                SCOPED_TRACE(std::string(overTime ? "over time, " : "camera to camera, ") + kind.name +
                             (preloaded ? ", preloaded" : ", queued"));
                const std::vector<std::vector<cv::Mat>> delivered = deliver(kind.cameras, all, preloaded);
                const auto lines = match(delivered);
                ASSERT_EQ(lines.size(), std::size_t(kLines));
                for (int c = 0; c < count; ++c) {
                    // What camera c gets alone or paired with the first camera, from the queued input.
                    std::vector<InputLine> alike;
                    int index = 0;
                    // Over time every 8-bit camera is matched. Camera to camera needs at least two
                    // 8-bit cameras, so in colour and depth the colour camera stays unmatched.
                    const bool matched = overTime ? !isDepth(delivered[0][c]) : intensities.size() >= 2
                        && std::count(intensities.begin(), intensities.end(), c) > 0;
                    if (matched && overTime) {
                        alike = match(deliver(kind.cameras, {c}, false));
                    } else if (matched) {
                        // The first 8-bit camera is compared with the first picture of a pair with
                        // the second 8-bit camera; each other camera with the second picture of a
                        // pair with the first.
                        index = c == intensities[0] ? 0 : 1;
                        alike = match(deliver(kind.cameras, {intensities[0], c == intensities[0] ? intensities[1] : c}, false));
                    }
                    for (int line = 0; line < kLines; ++line) {
                        SCOPED_TRACE(::testing::Message() << "camera " << c << ", line " << line);
                        const cv::Mat &got = lines[line].images.at(c)->getMat();
                        // Unmatched pictures, depth ones included, must come out exactly as
                        // delivered, in type and format.
                        const cv::Mat &expected = matched ? alike[line].images.at(index)->getMat() : delivered[line][c];
                        ASSERT_EQ(got.type(), expected.type());
                        // A NORM_INF of 0 means every pixel is equal.
                        EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0);
                        EXPECT_EQ(lines[line].frames[c].colorFormat,
                            matched ? murvex::ColorFormat::GRAY : formatOf(delivered[line][c]));
                    }
                }
            }
        }
    }
}

// Two cameras' frames, preloaded: every pass gets the same bitmaps, which no filter may change
// (three passes: a second 180-degree turn would hide the first).
TEST(InputFilters, FiltersLeavePreloadedFramesAsTheyWere) {
    // Frame entries carry no times; the line time is written with std::to_string.
    const auto stereoFrame = [](int number, double t) {
        return "{\"frames\":[{\"cameraInd\":0},{\"cameraInd\":1}],\"number\":" + std::to_string(number) +
               ",\"time\":" + std::to_string(t) + "}";
    };
    const Recording recording({stereoFrame(0, 1), stereoFrame(1, 2)});
    std::vector<cv::Mat> originals; // camera c, frame i at 2 c + i
    for (int c = 0; c < 2; ++c) {
        std::filesystem::create_directories(recording.folder.file("frames" + std::to_string(c + 1)));
        for (int i = 0; i < 2; ++i) {
            cv::Mat image(4, 8, CV_8UC1);
            for (int y = 0; y < 4; ++y) {
                // A gradient different for each camera and frame: camera 1, frame 1, pixel (0, 0)
                // is 20 + 100 + 30 = 150.
                for (int x = 0; x < 8; ++x) image.at<unsigned char>(y, x) = static_cast<unsigned char>(20 + 100 * c + 9 * x + 7 * y + 30 * i);
            }
            // Gives names such as frames1/00000000.png; one digit covers both frames.
            const std::string name = "frames" + std::to_string(c + 1) + "/0000000" + std::to_string(i) + ".png";
            // A freshly allocated 8 x 4 single-channel Mat is continuous, so its 32 bytes are the
            // pixels in row order.
            ASSERT_EQ(lodepng::encode(recording.folder.file(name), std::vector<unsigned char>(image.data, image.data + 32), 8, 4,
                          LCT_GREY, 8),
                0u);
            originals.push_back(image);
        }
    }
    // Each stage must change the pixels it delivers yet leave the stored bitmaps as written. The
    // first case changes them only through the reader's rotation of camera 1.
    const struct {
        const char *name;
        bool rotateSecondCamera;
        std::function<InputFilterPtr(InputFilterPtr)> make;
    } cases[] = {
        {"rotated second camera", true, [](InputFilterPtr up) { return up; }},
        {"intensities over time", false,
            [](InputFilterPtr up) {
                return odometry::createMatchIntensitiesFilter(up, odometry::IntensityMatching::OVER_TIME, 0.5);
            }},
        {"second camera matched to the first", false,
            [](InputFilterPtr up) {
                return odometry::createMatchIntensitiesFilter(up, odometry::IntensityMatching::SECOND_TO_FIRST, 0);
            }},
        {"simulated occlusion", false,
            [](InputFilterPtr up) {
                auto occlusion = odometry::InputFilterSimulatedOcclusion::create(up);
                occlusion->toggle();
                return InputFilterPtr(occlusion);
            }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::ReplayVideoSet set;
        set.cameras.resize(2);
        std::vector<recording::VideoInput *> inputs;
        for (int camera = 0; camera < 2; ++camera) {
            recording::VideoInputOptions options;
            options.path = recording::findVideoFile(recording.folder.path, camera, options.isImageFolder);
            options.preload = true;
            set.cameras[camera].input = recording::createVideoInput(options);
            // Loads every frame before the chain starts reading.
            set.cameras[camera].input->preload();
            set.cameras[camera].width = 8;
            set.cameras[camera].height = 4;
            // Pointers kept for the later check, since the set itself is moved into the stage.
            inputs.push_back(set.cameras[camera].input.get());
        }
        const auto chain = c.make(odometry::createReadImagesFilter(odometry::createRepeatFilter(recording.reader(), 3),
            std::make_shared<std::vector<int>>(std::vector<int>{0, 1}), std::move(set), true, c.rotateSecondCamera));
        const auto lines = readAll(chain);
        // Three passes of two frame lines.
        ASSERT_EQ(lines.size(), 6u);
        bool changed = false; // the filter did act on what it delivered
        for (int camera = 0; camera < 2; ++camera) {
            // Rewinds each input to read back what it stores after all three passes.
            inputs[camera]->reset();
            for (int i = 0; i < 2; ++i) {
                std::shared_ptr<util::Bitmap> stored;
                inputs[camera]->getFrame(stored);
                EXPECT_EQ(cv::norm(stored->getMat(), originals[2 * camera + i], cv::NORM_INF), 0) << camera << " " << i;
                for (int pass = 0; pass < 3; ++pass) {
                    // Across all passes, any delivered pixel that differs from the written picture
                    // counts as the stage acting.
                    changed |= cv::norm(lines[2 * pass + i].images.at(camera)->getMat(), originals[2 * camera + i], cv::NORM_INF) > 0;
                }
            }
        }
        // Without this, a stage that did nothing would also pass the checks above.
        EXPECT_TRUE(changed);
    }
}

TEST(InputFilters, GnssPauseToggles) {
    const Recording recording({gps(1), gps(2), gps(3)});
    // Starts with the pause off.
    auto pause = odometry::InputFilterGnssPause::create(recording.reader());
    InputLine line;
    ASSERT_TRUE(pause->readLine(line));
    EXPECT_TRUE(line.hasGnss);
    // toggle returns the new state; while paused, the gnss flag is cleared.
    EXPECT_TRUE(pause->toggle());
    // Reset the line so a cleared flag cannot be one left over from the previous read.
    line = InputLine();
    ASSERT_TRUE(pause->readLine(line));
    EXPECT_FALSE(line.hasGnss);
    // Off again, so the third gps line comes through.
    EXPECT_FALSE(pause->toggle());
    line = InputLine();
    ASSERT_TRUE(pause->readLine(line));
    EXPECT_TRUE(line.hasGnss);
}

} // namespace
