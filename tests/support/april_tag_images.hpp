#ifndef MURVEX_TESTS_SUPPORT_APRIL_TAG_IMAGES_HPP
#define MURVEX_TESTS_SUPPORT_APRIL_TAG_IMAGES_HPP

// Grey frames with AprilTags painted flat in a row (the library's own tag patterns), for tests
// and benchmarks that need tags without rendering a scene.

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagStandard41h12.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace test_support {

class TagPainter {
public:
    explicit TagPainter(const std::string &familyName) {
        if (familyName == "tagStandard41h12") {
            family = tagStandard41h12_create();
            destroy = tagStandard41h12_destroy;
        } else if (familyName == "tag36h11") {
            family = tag36h11_create();
            destroy = tag36h11_destroy;
        } else {
            throw std::invalid_argument("no painter for " + familyName);
        }
    }
    ~TagPainter() { destroy(family); }
    TagPainter(const TagPainter &) = delete;
    TagPainter &operator=(const TagPainter &) = delete;

    // A light grey frame with the tags (ids in order) side by side, each `tagPixels` wide
    // including the white border, centred vertically.
    cv::Mat frame(int width, int height, const std::vector<int> &ids, int tagPixels = 120) const {
        cv::Mat out(height, width, CV_8UC1, cv::Scalar(180));
        const int gap = ids.empty() ? 0 : (width - int(ids.size()) * tagPixels) / int(ids.size() + 1);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            image_u8_t *tag = apriltag_to_image(family, ids[i]);
            // One module of white margin, as printed tags have.
            cv::Mat pattern(tag->height + 2, tag->width + 2, CV_8UC1, cv::Scalar(255));
            cv::Mat(tag->height, tag->width, CV_8UC1, tag->buf, std::size_t(tag->stride))
                .copyTo(pattern(cv::Rect(1, 1, tag->width, tag->height)));
            cv::Mat scaled;
            cv::resize(pattern, scaled, cv::Size(tagPixels, tagPixels), 0, 0, cv::INTER_NEAREST);
            const int x = gap + int(i) * (tagPixels + gap);
            scaled.copyTo(out(cv::Rect(x, (height - tagPixels) / 2, tagPixels, tagPixels)));
            // The library keeps image_u8_destroy private: pixels and record are two allocations.
            std::free(tag->buf);
            std::free(tag);
        }
        return out;
    }

private:
    apriltag_family_t *family = nullptr;
    void (*destroy)(apriltag_family_t *) = nullptr;
};

} // namespace test_support

#endif
