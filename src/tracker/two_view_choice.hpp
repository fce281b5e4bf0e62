#ifndef MURVEX_TRACKER_TWO_VIEW_CHOICE_HPP
#define MURVEX_TRACKER_TWO_VIEW_CHOICE_HPP

// The rule of the per-camera outlier test that picks a pure rotation or a general relative pose
// from their inlier counts.

#include <cstddef>

#include "parameters/parameters.hpp"

namespace tracker {

enum class TwoViewModel { NONE, ROTATION, RELATIVE_POSE };

// The relative pose is tried unless more than rotationOnlyInlierFraction of the candidates
// (strictly) fit the rotation.
inline bool relativePoseNeeded(std::size_t rotationInliers, std::size_t candidates,
    const odometry::Parameters::TrackerGroup &settings) {
    return !(static_cast<double>(rotationInliers) > settings.rotationOnlyInlierFraction * static_cast<double>(candidates));
}

// A model is usable when its inlier fraction is not below ransacMinInlierRatio; of two usable
// ones the relative pose wins when the rotation's inliers are at most rotationPreferenceRatio of
// its own.
inline TwoViewModel chooseTwoViewModel(std::size_t candidates, bool rotationRan, std::size_t rotationInliers,
    bool relativeSucceeded, std::size_t relativeInliers, const odometry::Parameters::TrackerGroup &settings) {
    const double n = static_cast<double>(candidates);
    const double R = static_cast<double>(rotationInliers), T = static_cast<double>(relativeInliers);
    const bool relativeUsable = relativeSucceeded && !(T / n < settings.ransacMinInlierRatio);
    if (rotationRan && !(R / n < settings.ransacMinInlierRatio)) {
        return relativeUsable && R <= settings.rotationPreferenceRatio * T ? TwoViewModel::RELATIVE_POSE
                                                                          : TwoViewModel::ROTATION;
    }
    return relativeUsable ? TwoViewModel::RELATIVE_POSE : TwoViewModel::NONE;
}

} // namespace tracker

#endif
