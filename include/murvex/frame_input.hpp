#ifndef MURVEX_FRAME_INPUT_HPP
#define MURVEX_FRAME_INPUT_HPP

#include <cstddef>
#include <cstdint>

#include <murvex/color_format.hpp>

namespace murvex {

// A feature tracked by the caller: track id and pixel position.
struct MonocularFeature {
    std::int32_t id;
    float x;
    float y;
};
static_assert(sizeof(MonocularFeature) == 12, "MonocularFeature is a 12-byte record");

// A feature tracked by the caller in both images of a stereo pair.
struct StereoFeature {
    std::int32_t id;
    float leftX;
    float leftY;
    float rightX;
    float rightY;
};
static_assert(sizeof(StereoFeature) == 20, "StereoFeature is a 20-byte record");

// FREAK feature as a replay passes it on (InputFrame::extraDataType 7).
struct FreakDescriptorRecord {
    std::uint8_t descriptor[64];
    float values[3]; // pixel x, pixel y, a third value; copied unchanged
    std::uint32_t unused;
    std::int32_t size; // becomes the feature's size (as a float)
};
static_assert(sizeof(FreakDescriptorRecord) == 84, "FREAK records are 84 bytes");

// What InputFrame::extraData points to for extraDataType 7.
struct FreakDescriptorList {
    const FreakDescriptorRecord *records = nullptr;
    std::size_t count = 0;
};

// One camera image of a multi-camera input. The pixels stay the caller's and are valid only
// during the input call.
struct InputFrame {
    static constexpr std::int32_t kFreakDescriptors = 7;

    const std::uint8_t *data = nullptr; // null: no image
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t strideBytes = 0; // 0 or less: packed rows
    ColorFormat colorFormat = ColorFormat::NONE;
    bool depth = false; // depth images are not taken by addFrameSet
    float depthScale = 1.0f;
    const MonocularFeature *features = nullptr;
    std::size_t featureCount = 0;
    const void *extraData = nullptr;
    std::int32_t extraDataType = 0;
};
static_assert(sizeof(InputFrame) == 64, "InputFrame is a 64-byte record");

struct InputFrameSet {
    const InputFrame *frames = nullptr;
    std::size_t frameCount = 0;
    double time = 0;
    int frameNumber = 0;
};

} // namespace murvex

#endif
