#ifndef MURVEX_SLAM_MAP_DESCRIPTOR_OBSERVATION_HPP
#define MURVEX_SLAM_MAP_DESCRIPTOR_OBSERVATION_HPP

#include <array>
#include <cstddef>
#include <cstdint>

namespace slam {

// A binary feature descriptor as the map stores it for one observation.
class DescriptorObservation {
public:
    virtual const std::uint8_t *data() const = 0; // the descriptor bytes
    virtual ~DescriptorObservation() = default;
};

// Key-point header (viewing direction, a zero field, log-scaled distance) and N descriptor
// bytes (32 for ORB, 64 for FREAK); all zero when default-constructed.
template <std::size_t N> class DescriptorObservationImpl : public DescriptorObservation {
public:
    const std::uint8_t *data() const override { return descriptor.data(); }

    std::array<float, 3> viewDirection{};
    float zero = 0;
    float logScaledDistance = 0; // -1: unknown
    std::array<std::uint8_t, N> descriptor{};
};

} // namespace slam

#endif
