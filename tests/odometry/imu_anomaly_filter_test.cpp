/*
 * Checks the IMU anomaly filter by feeding one-axis samples at integer times and recording which
 * times come back after each sample. A table pins down when spikes are dropped, when a sustained
 * change is accepted and released in order, and how the run length acts. A second test covers
 * non-finite samples and invalid settings given to build.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "odometry/imu_anomaly_filter.hpp"

namespace {

using odometry::ImuAnomalyFilter;

// Feeds samples at times 0, 1, 2, ... with x values `xs`; returns, per sample, the times that
// the filter released right after it.
std::vector<std::vector<double>> run(ImuAnomalyFilter &filter, const std::vector<double> &xs) {
    std::vector<std::vector<double>> releases;
    for (size_t i = 0; i < xs.size(); ++i) {
        filter.addSample(double(i), Eigen::Vector3d(xs[i], 0, 0));
        releases.emplace_back();
        double t;
        Eigen::Vector3d v;
        while (filter.nextSample(t, v)) {
            // Times equal sample indices, so each released time names the sample whose value must
            // come back unchanged.
            EXPECT_EQ(v.x(), xs[size_t(t)]);
            releases.back().push_back(t);
        }
    }
    return releases;
}

struct Case {
    const char *name;
    int runLength;
    std::vector<double> xs;
    // One list per fed sample: the times released right after it, empty while a sample is held or
    // once it is dropped.
    std::vector<std::vector<double>> releases;
};

TEST(ImuAnomalyFilter, Table) {
    const double threshold = 1.0;
    // With threshold 1 and run length 2, the step case holds samples 1 and 2 and releases all
    // three with sample 3. Two far samples followed by a near one are dropped instead.
    const Case cases[] = {
        {"first sample accepted whatever its value", 2, {100, 100.5}, {{0}, {1}}},
        {"single spike removed, normal samples without delay", 2, {0, 0, 10, 0, 0}, {{0}, {1}, {}, {3}, {4}}},
        {"two-sample spike removed", 2, {0, 10, 10, 0}, {{0}, {}, {}, {3}}},
        {"step accepted on its third sample, released together in order", 2, {0, 5, 5, 5, 5},
            {{0}, {}, {}, {1, 2, 3}, {4}}},
        {"a sample exactly at the threshold is accepted", 2, {0, 1, 2, 3}, {{0}, {1}, {2}, {3}}},
        {"run length 0 releases every sample at once", 0, {0, 10, 0, 10}, {{0}, {1}, {2}, {3}}},
        {"distance always from the last accepted sample: different spikes form one run", 2,
            {0, 3, 6, 0.5}, {{0}, {}, {}, {3}}},
        {"different spikes in a row accepted as one change", 2, {0, 3, 6, 9}, {{0}, {}, {}, {1, 2, 3}}},
    };
    for (const Case &c : cases) {
        const auto filter = ImuAnomalyFilter::build(threshold, c.runLength);
        EXPECT_EQ(run(*filter, c.xs), c.releases) << c.name;
    }
}

TEST(ImuAnomalyFilter, DropsNonFiniteSamplesAndRejectsBadSettings) {
    const auto filter = ImuAnomalyFilter::build(1.0, 2);
    testing::internal::CaptureStderr();
    filter->addSample(0, Eigen::Vector3d::Zero());
    filter->addSample(1, Eigen::Vector3d(std::numeric_limits<double>::quiet_NaN(), 0, 0));
    filter->addSample(std::numeric_limits<double>::infinity(), Eigen::Vector3d::Zero());
    filter->addSample(2, Eigen::Vector3d::Zero());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("non-finite"), std::string::npos);
    double t;
    Eigen::Vector3d v;
    std::vector<double> times;
    while (filter->nextSample(t, v)) times.push_back(t);
    // The NaN value and the infinite time are dropped, and sample 2 lies within the threshold of
    // sample 0, so it passes at once.
    EXPECT_EQ(times, (std::vector<double>{0, 2}));

    EXPECT_THROW(ImuAnomalyFilter::build(1.0, -1), std::invalid_argument);
    EXPECT_THROW(ImuAnomalyFilter::build(std::numeric_limits<double>::quiet_NaN(), 2), std::invalid_argument);
}

} // namespace
