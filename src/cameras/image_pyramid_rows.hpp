#ifndef MURVEX_CAMERAS_IMAGE_PYRAMID_ROWS_HPP
#define MURVEX_CAMERAS_IMAGE_PYRAMID_ROWS_HPP

#include <cstdint>

// Row kernels of the image pyramid builder, in plain code and vectorised. Exact integer
// arithmetic: every variant gives the same bytes.
namespace tracker::pyramid_rows {

enum class Instructions { Scalar, Sse2, Avx2 };

// The widest variant this build has and this CPU runs.
Instructions widestInstructions();

// Slack the callers leave past the end of the row buffers below, for whole vector blocks.
constexpr int kSlack = 32;

// Horizontal pass of the 2:1 downscale: out[x] = s(2x-2) + 4 s(2x-1) + 6 s(2x) + 4 s(2x+1) +
// s(2x+2) for x < width, where `padded` points at s(-2). Reads padded[0, 2 width + 3 + kSlack)
// and writes out[0, width + kSlack).
void smoothPairs(Instructions instructions, const uint8_t *padded, int width, uint16_t *out);

// Vertical pass of the downscale over five smoothed rows: (r0 + 4 r1 + 6 r2 + 4 r3 + r4 + 128) / 256.
void downscaleColumns(Instructions instructions, const uint16_t *const rows[5], int width, uint8_t *out);

// Vertical half of the Scharr derivatives: sums 3 a + 10 b + 3 c and differences c - a.
void scharrVertical(Instructions instructions, const uint8_t *above, const uint8_t *row, const uint8_t *below,
    int width, int16_t *sums, int16_t *differences);

// Horizontal half, interleaved x, y per pixel: s(x+1) - s(x-1) and 3 d(x-1) + 10 d(x) + 3 d(x+1).
// Reads sums and differences at [-1, width].
void scharrHorizontal(
    Instructions instructions, const int16_t *sums, const int16_t *differences, int width, int16_t *out);

} // namespace tracker::pyramid_rows

#endif
