// Smallest program over the installed SDK: builds an engine from a configuration and a
// calibration.json, feeds it IMU samples and stereo frames of a still rig facing a wall, and counts the
// outputs that reach its callback.
//
// usage: sdk_example [calibration.json [vio_config.yaml]]   (built-in ones when not given)
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// A picture with texture, seen the same by both cameras of a still rig.
std::vector<std::uint8_t> texture(int width, int height) {
    std::vector<std::uint8_t> pixels(static_cast<size_t>(width) * height);
    std::uint32_t state = 12345;
    for (auto &p : pixels) {
        state = state * 1664525u + 1013904223u;
        p = static_cast<std::uint8_t>(state >> 24);
    }
    return pixels;
}

} // namespace

int main(int argc, char **argv) try {
    const std::string calibration = argc > 1 ? readFile(argv[1]) : kCalibration;
    const std::string configuration = argc > 2 ? readFile(argv[2]) : kConfiguration;

    std::atomic<int> outputs{0};
    std::unique_ptr<murvex::Vio> vio =
        murvex::Vio::builder().setCalibrationJSON(calibration).setConfigurationYAML(configuration).build();
    vio->setOutputCallback([&](std::shared_ptr<const murvex::VioOutput> output) {
        if (outputs++ == 0) std::printf("first output: %s\n", output->asJson().c_str());
    });

    const int width = 320, height = 200;
    // The second camera sits 0.1 m to the right of the first: a wall 2 m ahead appears 10
    // pixels further left in its picture.
    const std::vector<std::uint8_t> scene = texture(width + 10, height);
    std::vector<std::uint8_t> leftPixels, rightPixels;
    for (int y = 0; y < height; ++y) {
        const auto row = scene.begin() + static_cast<long>(y) * (width + 10);
        leftPixels.insert(leftPixels.end(), row, row + width);
        rightPixels.insert(rightPixels.end(), row + 10, row + 10 + width);
    }
    int frame = 0;
    for (int i = 0; i <= 800; ++i) { // 4 s of IMU at 200 Hz, frames at 20 Hz
        const double t = i * 0.005;
        vio->addGyro(t, {0.0, 0.0, 0.0});
        vio->addAcc(t, {0.0, -9.81, 0.0});
        if (i % 10 == 5) {
            vio->addFrameStereo(t, width, height, leftPixels.data(), rightPixels.data(), murvex::ColorFormat::GRAY, frame);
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
