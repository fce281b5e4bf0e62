#ifndef MURVEX_RECONSTRUCTION_FACE_VIEW_HPP
#define MURVEX_RECONSTRUCTION_FACE_VIEW_HPP

#include <array>
#include <cstdint>

namespace reconstruction {

// One key frame's view of one triangle.
struct FaceView {
    // 0: no key frame (a vertex-colour view).
    std::int32_t keyFrameId = 0;
    // The corners in the key frame's colour image: u = x / width, v = 1 - y / height.
    std::array<std::array<float, 2>, 3> uv{};
    // Vertex colours, red first.
    std::array<std::array<std::uint8_t, 3>, 3> rgb{};
    bool vertexColor = false;
    // Blending weight.
    float score = 0.0f;
};

} // namespace reconstruction

#endif
