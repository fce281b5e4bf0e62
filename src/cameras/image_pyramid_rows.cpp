/*
 * Row kernels for the pyramid builder. Each of the four kernels has an AVX2 path, an SSE2 path and
 * a scalar loop. The Instructions value picks the widest path to start with, each narrower loop
 * resumes at the column the wider one reached, and the scalar loop finishes the row. smoothPairs
 * does the horizontal 1-4-6-4-1 pass at every second source pixel, downscaleColumns does the
 * vertical pass with rounding and division by 256, and scharrVertical with scharrHorizontal form
 * the two halves of a 3x3 Scharr. widestInstructions picks the path at run time from what the CPU
 * supports.
 */
#include "cameras/image_pyramid_rows.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MURVEX_PYRAMID_AVX2 1
#endif

// Bounds: the downscale sums reach at most 256 * 255 + 128 and the Scharr values 16 * 255, so
// unsigned and signed 16-bit lanes hold them without overflow.
namespace tracker::pyramid_rows {
namespace {

#ifdef MURVEX_PYRAMID_AVX2
// A per-function target attribute, so that only these functions use AVX2 and the choice between
// paths can be made at run time.
#define AVX2 __attribute__((target("avx2")))

AVX2 __m256i load256(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
AVX2 void store256(void *p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }

AVX2 __m256i widen256(const uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Unlike the other kernels, this loop also runs a partial last block, writing up to 15 values past
// width and reading past the padded row. The builder sizes both buffers with pyramid_rows::kSlack
// extra elements for this.
AVX2 int smoothPairsAvx2(const uint8_t *padded, int width, uint16_t *out) {
    // 32 source bytes as sixteen 16-bit lanes: the low bytes are the even pixels, the high the odd.
    const __m256i low = _mm256_set1_epi16(0x00ff);
    int x = 0;
    for (; x < width; x += 16) {
        const uint8_t *p = padded + 2 * x;
        // Output x is centred on source pixel 2x, which is padded[2x + 2]. In lane x, a holds
        // s(2x-2) low and s(2x-1) high, b holds s(2x) low and s(2x+1) high, and c holds s(2x+2)
        // low.
        const __m256i a = load256(p), b = load256(p + 2), c = load256(p + 4);
        const __m256i centre = _mm256_and_si256(b, low);
        __m256i sum = _mm256_add_epi16(_mm256_and_si256(a, low), _mm256_and_si256(c, low));
        const __m256i odd = _mm256_add_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
        sum = _mm256_add_epi16(sum, _mm256_slli_epi16(odd, 2));
        // 6 times the centre, computed as 4c + 2c; the largest sum is 16 * 255 = 4080.
        sum = _mm256_add_epi16(sum, _mm256_add_epi16(_mm256_slli_epi16(centre, 2), _mm256_slli_epi16(centre, 1)));
        store256(out + x, sum);
    }
    return x;
}

AVX2 int downscaleColumnsAvx2(const uint16_t *const rows[5], int width, uint8_t *out) {
    const __m256i half = _mm256_set1_epi16(128);
    int x = 0;
    // Only whole blocks of 16 run here; the returned column lets the SSE2 and scalar loops finish
    // the rest.
    for (; x + 16 <= width; x += 16) {
        const __m256i middle = load256(rows[2] + x);
        __m256i sum = _mm256_add_epi16(_mm256_add_epi16(load256(rows[0] + x), load256(rows[4] + x)), half);
        sum = _mm256_add_epi16(sum, _mm256_slli_epi16(_mm256_add_epi16(load256(rows[1] + x), load256(rows[3] + x)), 2));
        sum = _mm256_add_epi16(sum, _mm256_add_epi16(_mm256_slli_epi16(middle, 2), _mm256_slli_epi16(middle, 1)));
        // Adding 128 before the shift rounds to nearest. A uniform 255 gives rows of 4080, so 16 *
        // 4080 + 128 = 65408, and shifting by 8 yields 255.
        sum = _mm256_srli_epi16(sum, 8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x),
            _mm_packus_epi16(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)));
    }
    return x;
}

AVX2 int scharrVerticalAvx2(const uint8_t *above, const uint8_t *row, const uint8_t *below, int width,
    int16_t *sums, int16_t *differences) {
    __m256i three = _mm256_set1_epi16(3), ten = _mm256_set1_epi16(10);
    // Opaque, so that each product stays one multiply instead of a chain of shifts and adds.
    __asm__("" : "+x"(three), "+x"(ten));
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i a = widen256(above + x), b = widen256(row + x), c = widen256(below + x);
        store256(sums + x,
            _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(a, c), three), _mm256_mullo_epi16(b, ten)));
        store256(differences + x, _mm256_sub_epi16(c, a));
    }
    return x;
}

AVX2 int scharrHorizontalAvx2(const int16_t *sums, const int16_t *differences, int width, int16_t *out) {
    __m256i three = _mm256_set1_epi16(3), ten = _mm256_set1_epi16(10);
    __asm__("" : "+x"(three), "+x"(ten));
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        // Reading sums[x - 1] and sums[x + 1] at the row ends relies on the builder filling
        // sums[-1] and sums[width] before the call.
        const __m256i dx = _mm256_sub_epi16(load256(sums + x + 1), load256(sums + x - 1));
        const __m256i dy = _mm256_add_epi16(
            _mm256_mullo_epi16(_mm256_add_epi16(load256(differences + x - 1), load256(differences + x + 1)), three),
            _mm256_mullo_epi16(load256(differences + x), ten));
        // The unpacks interleave within each 128-bit half: pixels 0-3 and 8-11, then 4-7 and 12-15.
        const __m256i first = _mm256_unpacklo_epi16(dx, dy), second = _mm256_unpackhi_epi16(dx, dy);
        // Selector 0x20 joins the low halves (pixels 0-3 and 4-7); 0x31 joins the high halves
        // (pixels 8-11 and 12-15).
        store256(out + 2 * x, _mm256_permute2x128_si256(first, second, 0x20));
        store256(out + 2 * x + 16, _mm256_permute2x128_si256(first, second, 0x31));
    }
    return x;
}
#undef AVX2
#endif

#ifdef __SSE2__
__m128i load128(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
void store128(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }
#endif

} // namespace

// AVX2 is chosen only when it was compiled in and the CPU reports it. Otherwise SSE2 is used when
// the build targets it, and scalar code when it does not.
Instructions widestInstructions() {
#ifdef MURVEX_PYRAMID_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Instructions::Avx2;
#endif
#ifdef __SSE2__
    return Instructions::Sse2;
#else
    return Instructions::Scalar;
#endif
}

void smoothPairs([[maybe_unused]] Instructions instructions, const uint8_t *padded, int width,
    uint16_t *out) {
    int x = 0;
#ifdef MURVEX_PYRAMID_AVX2
    if (instructions == Instructions::Avx2) x = smoothPairsAvx2(padded, width, out);
#endif
#ifdef __SSE2__
    const __m128i low = _mm_set1_epi16(0x00ff);
    // After an AVX2 pass, x is already at or past width, so this loop does not run.
    for (; instructions != Instructions::Scalar && x < width; x += 8) {
        const uint8_t *p = padded + 2 * x;
        const __m128i a = load128(p), b = load128(p + 2), c = load128(p + 4);
        const __m128i centre = _mm_and_si128(b, low);
        __m128i sum = _mm_add_epi16(_mm_and_si128(a, low), _mm_and_si128(c, low));
        sum = _mm_add_epi16(sum, _mm_slli_epi16(_mm_add_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)), 2));
        sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_slli_epi16(centre, 2), _mm_slli_epi16(centre, 1)));
        store128(out + x, sum);
    }
#endif
    for (; x < width; ++x) {
        // The padded row starts two reflected pixels early, hence the +2. At x = 0, p[-2] and
        // p[-1] hold reflected source pixels 2 and 1.
        const uint8_t *p = padded + 2 * x + 2;
        out[x] = static_cast<uint16_t>(p[-2] + p[2] + 4 * (p[-1] + p[1]) + 6 * p[0]);
    }
}

void downscaleColumns([[maybe_unused]] Instructions instructions, const uint16_t *const rows[5], int width,
    uint8_t *out) {
    int x = 0;
#ifdef MURVEX_PYRAMID_AVX2
    if (instructions == Instructions::Avx2) x = downscaleColumnsAvx2(rows, width, out);
#endif
#ifdef __SSE2__
    const __m128i half = _mm_set1_epi16(128);
    for (; instructions != Instructions::Scalar && x + 8 <= width; x += 8) {
        const __m128i middle = load128(rows[2] + x);
        __m128i sum = _mm_add_epi16(_mm_add_epi16(load128(rows[0] + x), load128(rows[4] + x)), half);
        sum = _mm_add_epi16(sum, _mm_slli_epi16(_mm_add_epi16(load128(rows[1] + x), load128(rows[3] + x)), 2));
        sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_slli_epi16(middle, 2), _mm_slli_epi16(middle, 1)));
        sum = _mm_srli_epi16(sum, 8);
        // Writes the 8 packed bytes of this block; the duplicated upper half is discarded.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(sum, sum));
    }
#endif
    for (; x < width; ++x) {
        out[x] = static_cast<uint8_t>(
            (rows[0][x] + rows[4][x] + 4 * (rows[1][x] + rows[3][x]) + 6 * rows[2][x] + 128) >> 8);
    }
}

void scharrVertical([[maybe_unused]] Instructions instructions, const uint8_t *above, const uint8_t *row,
    const uint8_t *below, int width, int16_t *sums, int16_t *differences) {
    int x = 0;
#ifdef MURVEX_PYRAMID_AVX2
    if (instructions == Instructions::Avx2) x = scharrVerticalAvx2(above, row, below, width, sums, differences);
#endif
#ifdef __SSE2__
    __m128i three = _mm_set1_epi16(3), ten = _mm_set1_epi16(10);
    __asm__("" : "+x"(three), "+x"(ten));
    const __m128i zero = _mm_setzero_si128();
    const auto widen = [&zero](const uint8_t *p) {
        // Loads 8 bytes and zero-extends them to 16-bit lanes.
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), zero);
    };
    for (; instructions != Instructions::Scalar && x + 8 <= width; x += 8) {
        const __m128i a = widen(above + x), b = widen(row + x), c = widen(below + x);
        store128(sums + x, _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(a, c), three), _mm_mullo_epi16(b, ten)));
        store128(differences + x, _mm_sub_epi16(c, a));
    }
#endif
    for (; x < width; ++x) {
        // For example, above 10, row 20 and below 30 give a sum of 40 * 3 + 200 = 320 and a
        // difference of 20.
        sums[x] = static_cast<int16_t>((above[x] + below[x]) * 3 + row[x] * 10);
        differences[x] = static_cast<int16_t>(below[x] - above[x]);
    }
}

void scharrHorizontal([[maybe_unused]] Instructions instructions, const int16_t *sums,
    const int16_t *differences, int width, int16_t *out) {
    int x = 0;
#ifdef MURVEX_PYRAMID_AVX2
    if (instructions == Instructions::Avx2) x = scharrHorizontalAvx2(sums, differences, width, out);
#endif
#ifdef __SSE2__
    __m128i three = _mm_set1_epi16(3), ten = _mm_set1_epi16(10);
    __asm__("" : "+x"(three), "+x"(ten));
    for (; instructions != Instructions::Scalar && x + 8 <= width; x += 8) {
        const __m128i dx = _mm_sub_epi16(load128(sums + x + 1), load128(sums + x - 1));
        const __m128i dy = _mm_add_epi16(
            _mm_mullo_epi16(_mm_add_epi16(load128(differences + x - 1), load128(differences + x + 1)), three),
            _mm_mullo_epi16(load128(differences + x), ten));
        store128(out + 2 * x, _mm_unpacklo_epi16(dx, dy));
        // In 128-bit registers the unpacks already yield pixels 0-3 and then 4-7, so no lane
        // shuffle is needed as in the AVX2 path.
        store128(out + 2 * x + 8, _mm_unpackhi_epi16(dx, dy));
    }
#endif
    for (; x < width; ++x) {
        // At x = 0 this reads sums[-1], the reflected element the builder set.
        out[2 * x] = static_cast<int16_t>(sums[x + 1] - sums[x - 1]);
        // The magnitude stays within 16 * 255 = 4080, because the differences lie in -255..255 and
        // the weights add up to 16.
        out[2 * x + 1] = static_cast<int16_t>((differences[x + 1] + differences[x - 1]) * 3 + differences[x] * 10);
    }
}

} // namespace tracker::pyramid_rows
