#include "util/image_remap.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace util {
namespace {

constexpr std::uint16_t kNoSource = 0xFFFF;
constexpr int kMaxSourceSide = 65535;

// One output pixel: the upper-left pixel (x, y) of its 2x2 source neighbourhood and the
// weights of (x, y), (x+1, y), (x, y+1), (x+1, y+1), summing to 255.
struct Entry {
    std::uint16_t x;
    std::uint16_t y;
    std::uint8_t weights[4];
};
static_assert(sizeof(Entry) == 8, "remap entries are 8 bytes");

Entry makeEntry(ImageRemap::Point p, int sourceWidth, int sourceHeight) {
    Entry e{kNoSource, 0, {0, 0, 0, 0}};
    // Compared in float before any conversion, so NaN and huge values never reach an int cast.
    // trunc(p.x) >= w - 1 exactly when p.x >= w - 1: the last column and row are never the
    // upper-left pixel of a neighbourhood.
    if (!(p.x >= 0.0f && p.y >= 0.0f)) return e;
    if (p.x >= static_cast<float>(sourceWidth - 1) || p.y >= static_cast<float>(sourceHeight - 1)) return e;
    const int xi = static_cast<int>(p.x);
    const int yi = static_cast<int>(p.y);
    const float fx = p.x - static_cast<float>(xi);
    const float fy = p.y - static_cast<float>(yi);
    const int w0 = static_cast<int>((1.0f - fx) * (1.0f - fy) * 255.0f);
    const int w1 = static_cast<int>((1.0f - fy) * fx * 255.0f);
    const int w2 = static_cast<int>((1.0f - fx) * fy * 255.0f);
    const int w3 = 255 - w0 - w1 - w2;
    e.x = static_cast<std::uint16_t>(xi);
    e.y = static_cast<std::uint16_t>(yi);
    e.weights[0] = static_cast<std::uint8_t>(w0);
    e.weights[1] = static_cast<std::uint8_t>(w1);
    e.weights[2] = static_cast<std::uint8_t>(w2);
    e.weights[3] = static_cast<std::uint8_t>(w3 < 0 ? 0 : w3);
    return e;
}

template <int B>
void remapInterpolated(const Entry *table, std::size_t n, const std::uint8_t *source, int sourceWidth,
    std::uint8_t *output) {
    const std::size_t below = static_cast<std::size_t>(sourceWidth) * B;
    for (std::size_t i = 0; i < n; ++i, output += B) {
        const Entry e = table[i];
        if (e.x == kNoSource) {
            for (int k = 0; k < B; ++k) output[k] = 0;
            continue;
        }
        const std::uint8_t *p = source + (static_cast<std::size_t>(e.y) * sourceWidth + e.x) * B;
        for (int k = 0; k < B; ++k) {
            // At most 255 * 255: fits the 16 bits of the fixed-point scheme.
            const unsigned acc = e.weights[0] * p[k] + e.weights[1] * p[B + k] + e.weights[2] * p[below + k] +
                                 e.weights[3] * p[below + B + k];
            output[k] = static_cast<std::uint8_t>(acc / 255u);
        }
    }
}

#if defined(__SSE2__)
// The one-byte bilinear case, the undistortion of grey camera images, eight pixels per step:
// the 2x2 neighbourhoods are gathered as 32-bit words (a b / c d), multiplied with the entries'
// weight bytes in 16-bit lanes and summed in 32 bits. Entries without a source have zero
// weights; they read pixel (0, 0) instead of branching, so the source must be at least 2 x 2.
void remapInterpolatedGray(const Entry *table, std::size_t n, const std::uint8_t *source, int sourceWidth,
    std::uint8_t *output) {
    const std::size_t below = static_cast<std::size_t>(sourceWidth);
    auto neighbourhood = [&](const Entry &e) {
        const std::size_t offset = e.x == kNoSource ? 0 : e.y * below + e.x;
        std::uint16_t top, bottom;
        std::memcpy(&top, source + offset, 2);
        std::memcpy(&bottom, source + offset + below, 2);
        return static_cast<int>(top | static_cast<std::uint32_t>(bottom) << 16);
    };
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi32(1);
    // Four outputs from four gathered neighbourhoods and four entries.
    auto four = [&](std::size_t i) {
        const __m128i pixels = _mm_setr_epi32(neighbourhood(table[i]), neighbourhood(table[i + 1]),
            neighbourhood(table[i + 2]), neighbourhood(table[i + 3]));
        // The weights are the odd 32-bit words of the entries.
        const __m128i e01 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + i));
        const __m128i e23 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + i + 2));
        const __m128i weights = _mm_unpacklo_epi64(
            _mm_shuffle_epi32(e01, _MM_SHUFFLE(3, 1, 3, 1)), _mm_shuffle_epi32(e23, _MM_SHUFFLE(3, 1, 3, 1)));
        // Per pixel: (w0 a + w1 b, w2 c + w3 d).
        const __m128 lo = _mm_castsi128_ps(
            _mm_madd_epi16(_mm_unpacklo_epi8(pixels, zero), _mm_unpacklo_epi8(weights, zero)));
        const __m128 hi = _mm_castsi128_ps(
            _mm_madd_epi16(_mm_unpackhi_epi8(pixels, zero), _mm_unpackhi_epi8(weights, zero)));
        const __m128i acc = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))),
            _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))));
        // floor(acc / 255) = (acc + 1 + (acc >> 8)) >> 8 for acc <= 255 * 255.
        return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(acc, one), _mm_srli_epi32(acc, 8)), 8);
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i words = _mm_packs_epi32(four(i), four(i + 4));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(output + i), _mm_packus_epi16(words, zero));
    }
    remapInterpolated<1>(table + i, n - i, source, sourceWidth, output + i);
}
#endif

template <int B>
void remapNearest(const Entry *table, std::size_t n, const std::uint8_t *source, int sourceWidth,
    std::uint8_t *output) {
    for (std::size_t i = 0; i < n; ++i, output += B) {
        const Entry e = table[i];
        if (e.x == kNoSource) {
            std::memset(output, 0, B);
            continue;
        }
        std::memcpy(output, source + (static_cast<std::size_t>(e.y) * sourceWidth + e.x) * B, B);
    }
}

template <int B>
void remapFixed(bool interpolate, const Entry *table, std::size_t n, const std::uint8_t *source, int sourceWidth,
    std::uint8_t *output) {
    if (interpolate) {
#if defined(__SSE2__)
        if constexpr (B == 1) {
            remapInterpolatedGray(table, n, source, sourceWidth, output);
            return;
        }
#endif
        remapInterpolated<B>(table, n, source, sourceWidth, output);
    } else {
        remapNearest<B>(table, n, source, sourceWidth, output);
    }
}

class ImageRemapImpl : public ImageRemap {
public:
    ImageRemapImpl(int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, const Mapping &mapping)
        : sourceWidth(sourceWidth), sourceHeight(sourceHeight) {
        table.reserve(static_cast<std::size_t>(outputWidth) * outputHeight);
        for (int r = 0; r < outputHeight; ++r) {
            for (int c = 0; c < outputWidth; ++c) table.push_back(makeEntry(mapping(c, r), sourceWidth, sourceHeight));
        }
    }

    void remap(const std::uint8_t *source, int channels, int bytesPerChannel, bool interpolate,
        std::uint8_t *output) const override {
        if (interpolate && bytesPerChannel != 1) {
            throw std::invalid_argument("x:140: Image remap: interpolation needs one byte per channel, got " +
                                        std::to_string(bytesPerChannel));
        }
        const long long b = static_cast<long long>(channels) * bytesPerChannel;
        if (channels < 1 || bytesPerChannel < 1 || b > 4) throw std::invalid_argument("unsupported bytes per pixel");
        if (table.empty()) return;
        if (source == nullptr || output == nullptr) throw std::invalid_argument("Image remap: null image");

        const Entry *t = table.data();
        const std::size_t n = table.size();
        if (sourceWidth < 2 || sourceHeight < 2) {
            // No 2x2 neighbourhood exists: every entry is without a source.
            std::memset(output, 0, n * static_cast<std::size_t>(b));
            return;
        }
        switch (b) {
        case 1:
            return remapFixed<1>(interpolate, t, n, source, sourceWidth, output);
        case 2:
            return remapFixed<2>(interpolate, t, n, source, sourceWidth, output);
        case 3:
            return remapFixed<3>(interpolate, t, n, source, sourceWidth, output);
        default:
            return remapFixed<4>(interpolate, t, n, source, sourceWidth, output);
        }
    }

private:
    const int sourceWidth;
    const int sourceHeight;
    std::vector<Entry> table;
};

} // namespace

std::unique_ptr<ImageRemap> ImageRemap::create(
    int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, const Mapping &mapping) {
    if (!mapping) throw std::bad_function_call();
    if (sourceWidth < 0 || sourceHeight < 0 || outputWidth < 0 || outputHeight < 0) {
        throw std::invalid_argument("Image remap: negative image size");
    }
    if (sourceWidth > kMaxSourceSide || sourceHeight > kMaxSourceSide) {
        throw std::invalid_argument("Image remap: source image " + std::to_string(sourceWidth) + "x" +
                                    std::to_string(sourceHeight) + " exceeds 65535 pixels per side");
    }
    return std::make_unique<ImageRemapImpl>(sourceWidth, sourceHeight, outputWidth, outputHeight, mapping);
}

} // namespace util
