// Registration costs on two 20,000-point clouds of a room (with normals), the reading offset by
// 5 cm and 3 degrees:
// - point-to-plane registration with the ICP component's default chain: total time, and the
//   counters "icpIterations", "usPerIcpIteration" and "errorMm" (translation left over);
// - the kd-tree build over 20,000 points;
// - the nearest-neighbour step (20,000 queries) on our kd-tree, checked against a brute-force
//   search in the setup (counter "bruteForceMismatches" must be 0), and on OpenCV's FLANN
//   kd-tree for speed (counter "flannExactFraction": share of its answers that are exact).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/flann.hpp>

#include "slam/registration/icp_chain.hpp"
#include "slam/registration/kd_tree.hpp"
#include "slam/registration/registration_fixtures.hpp"

namespace {

using namespace registration;

constexpr int kPoints = 20000;

// The room fixture thinned at random to exactly kPoints.
registration_fixtures::Cloud roomPoints() {
    registration_fixtures::Cloud room = registration_fixtures::roomCloud(0.04f);
    std::mt19937 random(11);
    std::shuffle(room.points.begin(), room.points.end(), std::mt19937(random));
    std::shuffle(room.normals.begin(), room.normals.end(), std::mt19937(random));
    room.points.resize(kPoints);
    room.normals.resize(kPoints);
    return room;
}

struct Clouds {
    PointSet reference;
    PointSet reading;
    Eigen::Isometry3f offset = registration_fixtures::makePose({0, 0.01f, 0.05f}, {0.04f, -0.03f, 0.01f});
    Clouds() {
        const registration_fixtures::Cloud room = roomPoints();
        reference = makePointSet(room.points, &room.normals);
        const auto moved = registration_fixtures::transformed(room, offset);
        reading = makePointSet(moved.points, &moved.normals);
    }
};

const Clouds &clouds() {
    static const Clouds instance;
    return instance;
}

void BM_IcpPointToPlane(benchmark::State &state) {
    const Clouds &c = clouds();
    IcpChainOptions options; // the ICP component's defaults
    options.outliers.maxNormalAngle = 0.78f;
    IcpChain chain(options, createPointToPlaneMinimizer(false));
    int iterations = 0;
    double seconds = 0;
    Eigen::Matrix4f result = Eigen::Matrix4f::Identity();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        result = chain.run(c.reading, c.reference);
        benchmark::DoNotOptimize(result);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        iterations += chain.lastIterationCount();
    }
    state.counters["icpIterations"] = static_cast<double>(iterations) / static_cast<double>(state.iterations());
    state.counters["usPerIcpIteration"] = 1e6 * seconds / iterations;
    const Eigen::Matrix4f error = result * c.offset.matrix();
    state.counters["errorMm"] = 1000.0 * error.block(0, 3, 3, 1).norm();
}
BENCHMARK(BM_IcpPointToPlane)->Unit(benchmark::kMillisecond);

void BM_KdTreeBuild(benchmark::State &state) {
    const Clouds &c = clouds();
    KdTree tree;
    for (auto _ : state) {
        tree.build(c.reference.features);
        benchmark::DoNotOptimize(tree.size());
    }
}
BENCHMARK(BM_KdTreeBuild)->Unit(benchmark::kMillisecond);

// Exact nearest neighbours of every reading point by brute force.
const std::vector<std::uint32_t> &bruteForceNearest() {
    static const std::vector<std::uint32_t> ids = [] {
        const Clouds &c = clouds();
        const Eigen::Matrix3Xf reference = c.reference.features.topRows<3>();
        std::vector<std::uint32_t> out(kPoints);
        for (Eigen::Index i = 0; i < kPoints; ++i) {
            Eigen::Index best;
            (reference.colwise() - c.reading.features.col(i).head<3>()).colwise().squaredNorm().minCoeff(&best);
            out[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(best);
        }
        return out;
    }();
    return ids;
}

// Counts answers that differ from brute force, allowing ties at the same distance.
int mismatches(const std::vector<std::uint32_t> &ids) {
    const Clouds &c = clouds();
    const auto &exact = bruteForceNearest();
    int count = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Eigen::Vector3f q = c.reading.features.col(static_cast<Eigen::Index>(i)).head<3>();
        const float got = (c.reference.features.col(ids[i]).head<3>() - q).squaredNorm();
        const float want = (c.reference.features.col(exact[i]).head<3>() - q).squaredNorm();
        if (got > want) ++count;
    }
    return count;
}

void BM_NearestNeighboursKdTree(benchmark::State &state) {
    const Clouds &c = clouds();
    KdTree tree;
    tree.build(c.reference.features);
    std::vector<std::uint32_t> ids(kPoints);
    for (auto _ : state) {
        for (Eigen::Index i = 0; i < kPoints; ++i) {
            float distance;
            tree.nearest(c.reading.features.col(i).head<3>(), 1, 1e30f, &ids[static_cast<std::size_t>(i)], &distance);
        }
        benchmark::ClobberMemory();
    }
    const int wrong = mismatches(ids);
    state.counters["bruteForceMismatches"] = wrong;
    if (wrong != 0) state.SkipWithError("kd-tree answers differ from brute force");
}
BENCHMARK(BM_NearestNeighboursKdTree)->Unit(benchmark::kMillisecond);

void BM_NearestNeighboursCvFlann(benchmark::State &state) {
    const Clouds &c = clouds();
    cv::Mat reference(kPoints, 3, CV_32F), queries(kPoints, 3, CV_32F);
    for (int i = 0; i < kPoints; ++i) {
        for (int d = 0; d < 3; ++d) {
            reference.at<float>(i, d) = c.reference.features(d, i);
            queries.at<float>(i, d) = c.reading.features(d, i);
        }
    }
    cv::flann::Index index(reference, cv::flann::KDTreeIndexParams(1));
    cv::Mat indices(kPoints, 1, CV_32S), distances(kPoints, 1, CV_32F);
    for (auto _ : state) {
        index.knnSearch(queries, indices, distances, 1, cv::flann::SearchParams(32));
        benchmark::ClobberMemory();
    }
    std::vector<std::uint32_t> ids(kPoints);
    for (int i = 0; i < kPoints; ++i) ids[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(indices.at<int>(i));
    state.counters["flannExactFraction"] = 1.0 - static_cast<double>(mismatches(ids)) / kPoints;
}
BENCHMARK(BM_NearestNeighboursCvFlann)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
