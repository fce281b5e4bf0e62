#ifndef MURVEX_CAMERAS_DESCRIPTOR_FEATURES_HPP
#define MURVEX_CAMERAS_DESCRIPTOR_FEATURES_HPP

#include <cstdint>

namespace tracker {

// ORB feature with its 32-byte descriptor, as the replay attaches it to a frame.
struct OrbDescriptorFeature {
    float x;
    float y;
    std::uint8_t descriptor[32];
    std::uint8_t extra[8]; // not read by the tracker
};
static_assert(sizeof(OrbDescriptorFeature) == 48, "ORB features are 48 bytes");

} // namespace tracker

namespace odometry {

// FREAK feature with its 64-byte descriptor; a value a source does not supply is -1.
struct FreakDescriptorFeature {
    std::uint8_t descriptor[64];
    float x;
    float y;
    float third; // copied from the source, not read by the tracker
    float size;
    float fifth; // -1 from input frames
};
static_assert(sizeof(FreakDescriptorFeature) == 84, "FREAK features are 84 bytes");

} // namespace odometry

#endif
