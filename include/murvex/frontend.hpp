#ifndef MURVEX_FRONTEND_HPP
#define MURVEX_FRONTEND_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace murvex {

// A caller's own feature detector and tracker, handed to the engine by
// Vio::Builder::setFrontend and owned by the engine. Called on the engine's input thread.
class Frontend {
public:
    struct Point {
        float x;
        float y;
    };

    virtual ~Frontend() = default;
    // Receives the engine's YAML configuration text when the engine is built.
    virtual void configure(const std::string &yamlConfiguration) = 0;
    // Finds new features in an 8-bit grey picture of width x height packed bytes.
    virtual void detectFeatures(int width, int height, const std::uint8_t *grayPixels,
        std::vector<Point> &features) = 0;
    // Tracks `previousPoints` from `previousPixels` into `pixels`. `points` holds initial guesses
    // when useInitialFlow is set and receives the tracked positions; `tracked` one flag per point.
    virtual void trackFeatures(int width, int height, const std::uint8_t *previousPixels,
        const std::uint8_t *pixels, const std::vector<Point> &previousPoints,
        std::vector<Point> &points, std::vector<bool> &tracked, bool useInitialFlow) = 0;
};

} // namespace murvex

#endif
