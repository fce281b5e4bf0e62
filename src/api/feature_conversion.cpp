/*
 * Turns caller-tracked mono or stereo features into tracker feature records, one per input and in
 * input order. The output vector's storage is reused after clearing.
 */
#include "api/feature_conversion.hpp"

namespace api {
namespace {

tracker::Feature untrackedFeature(std::int32_t id, float x, float y) {
    tracker::Feature feature; // frame indices, depth and trailing fields -1, age 0, UNSET
    feature.id = id;
    // The first pixel holds the caller's point. The stereo conversion sets the second pixel
    // afterwards.
    feature.point[0] = {x, y};
    return feature;
}

} // namespace

void monoFeaturesToTracker(const murvex::MonocularFeature *input, std::size_t count,
    std::vector<tracker::Feature> &features) {
    // With a count of 0 the output ends empty and `input` is never read.
    features.clear();
    features.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        features.push_back(untrackedFeature(input[i].id, input[i].x, input[i].y));
    }
}

void stereoFeaturesToTracker(const murvex::StereoFeature *input, std::size_t count,
    std::vector<tracker::Feature> &features) {
    features.clear();
    features.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tracker::Feature feature = untrackedFeature(input[i].id, input[i].leftX, input[i].leftY);
        feature.point[1] = {input[i].rightX, input[i].rightY};
        features.push_back(feature);
    }
}

} // namespace api
