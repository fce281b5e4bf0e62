// Smallest program over the installed SDK: builds an engine from a configuration and a
// calibration.json, feeds it IMU samples and stereo frames of a still rig facing a wall, and counts the
// outputs that reach its callback. The frames are murvex bitmaps filled through OpenCV
// (Bitmap::asOpenCV), which the installed package brings along.
//
// usage: sdk_example [--slam] [calibration.json [vio_config.yaml]]   (built-in ones when not given)
// --slam also runs SLAM (useSlam) on the odometry's key frames.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include <murvex/bitmap.hpp>
#include <murvex/vio.hpp>

namespace {

const char *const kCalibration = R"({"cameras": [
  {"model": "pinhole", "focalLengthX": 200, "focalLengthY": 200, "principalPointX": 160,
   "principalPointY": 100, "imageWidth": 320, "imageHeight": 200,
   "imuToCamera": [[1,0,0,0.05],[0,1,0,0],[0,0,1,0],[0,0,0,1]]},
  {"model": "pinhole", "focalLengthX": 200, "focalLengthY": 200, "principalPointX": 160,
   "principalPointY": 100, "imageWidth": 320, "imageHeight": 200,
   "imuToCamera": [[1,0,0,-0.05],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})";

// The odometry runs inside the input calls, so no frame is dropped however fast they come.
const char *const kConfiguration = "useStereo: true\nvioThread: false\n";

std::string readFile(const char *path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error(std::string("cannot read ") + path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A grey picture of `width` x `height` pixels cut from `scene` at column `left`, in a murvex
// bitmap that OpenCV writes into through asOpenCV's header over the same pixels.
std::unique_ptr<murvex::Bitmap> cut(const cv::Mat &scene, int left, int width, int height) {
    std::unique_ptr<murvex::Bitmap> bitmap = murvex::Bitmap::create(width, height, murvex::ColorFormat::GRAY);
    cv::Mat pixels = bitmap->asOpenCV();
    scene(cv::Rect(left, 0, width, height)).copyTo(pixels);
    if (pixels.data != bitmap->getData()) throw std::logic_error("asOpenCV copied the pixels");
    return bitmap;
}

} // namespace

int main(int argc, char **argv) try {
    const bool slam = argc > 1 && std::string(argv[1]) == "--slam";
    if (slam) {
        --argc;
        ++argv;
    }
    const std::string calibration = argc > 1 ? readFile(argv[1]) : kCalibration;
    std::string configuration = argc > 2 ? readFile(argv[2]) : kConfiguration;
    if (slam) configuration += "\nuseSlam: true\n";

    std::atomic<int> outputs{0};
    std::unique_ptr<murvex::Vio> vio =
        murvex::Vio::builder().setCalibrationJSON(calibration).setConfigurationYAML(configuration).build();
    vio->setOutputCallback([&](std::shared_ptr<const murvex::VioOutput> output) {
        if (outputs++ == 0) std::printf("first output: %s\n", output->asJson().c_str());
    });

    const int width = 320, height = 200;
    // The second camera sits 0.1 m to the right of the first: a wall 2 m ahead appears 10
    // pixels further left in its picture.
    cv::Mat scene(height, width + 10, CV_8UC1);
    cv::theRNG().state = 12345;
    cv::randu(scene, 0, 256);
    const std::unique_ptr<murvex::Bitmap> left = cut(scene, 0, width, height);
    const std::unique_ptr<murvex::Bitmap> right = cut(scene, 10, width, height);
    int frame = 0;
    for (int i = 0; i <= 800; ++i) { // 4 s of IMU at 200 Hz, frames at 20 Hz
        const double t = i * 0.005;
        vio->addGyro(t, {0.0, 0.0, 0.0});
        vio->addAcc(t, {0.0, -9.81, 0.0});
        if (i % 10 == 5) {
            vio->addFrameStereo(t, width, height, left->getConstData(), right->getConstData(), murvex::ColorFormat::GRAY,
                frame);
            ++frame;
        }
    }
    vio.reset(); // processes what is queued, then stops
    std::printf("%d frames in, %d outputs\n", frame, outputs.load());
    return outputs > 0 ? 0 : 1;
} catch (const std::exception &error) {
    std::fprintf(stderr, "sdk_example: %s\n", error.what());
    return 1;
}
