/*
 * Implements the two quality measurements. Both test each residual against the threshold with the
 * same strict comparison and append the inlier indices in ascending order.
 */
#include "estimation/quality_measurement.hpp"

namespace theia {

QualityMeasurement::~QualityMeasurement() = default;

double InlierSupport::computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) const {
    inliers->reserve(residuals.size());
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        if (errorThreshold > residuals[i]) inliers->push_back(static_cast<int>(i));
    }
    // The cost uses the list's final length, so indices already in `inliers` lower it. For
    // example, an empty list, 10 residuals and 7 inliers give a cost of 3.
    return static_cast<double>(residuals.size()) - static_cast<double>(inliers->size());
}

double MLEQualityMeasurement::computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) const {
    inliers->reserve(residuals.size());
    double cost = 0;
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        if (errorThreshold > residuals[i]) {
            inliers->push_back(static_cast<int>(i));
            cost += residuals[i];
        } else {
            // A residual at or above the threshold, or NaN, adds the threshold, capping each term.
            // For example, threshold 2 with residuals 1 and 5 costs 3.
            cost += errorThreshold;
        }
    }
    return cost;
}

} // namespace theia
