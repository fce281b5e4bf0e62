#ifndef MURVEX_ESTIMATION_QUALITY_MEASUREMENT_HPP
#define MURVEX_ESTIMATION_QUALITY_MEASUREMENT_HPP

#include <vector>

namespace theia {

// Scores a model from its residuals over all data; lower cost is better. Index i is an
// inlier when errorThreshold > residuals[i] strictly (a NaN residual never is).
class QualityMeasurement {
  public:
    explicit QualityMeasurement(double errorThreshold) : errorThreshold(errorThreshold) {}
    virtual ~QualityMeasurement();

    virtual bool initialize() { return true; }
    // Appends the inlier indices, ascending, to `inliers` and returns the cost.
    virtual double computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) const = 0;

  protected:
    double errorThreshold;
};

// Cost: number of residuals minus the length of the inlier list (the outlier count when
// the list came empty).
class InlierSupport final : public QualityMeasurement {
  public:
    using QualityMeasurement::QualityMeasurement;
    double computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) const override;
};

// Cost: sum over all residuals of min(residual, errorThreshold), a NaN adding the threshold.
class MLEQualityMeasurement final : public QualityMeasurement {
  public:
    using QualityMeasurement::QualityMeasurement;
    double computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) const override;
};

} // namespace theia

#endif
