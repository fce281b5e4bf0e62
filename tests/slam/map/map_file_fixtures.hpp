#ifndef MURVEX_TESTS_SLAM_MAP_MAP_FILE_FIXTURES_HPP
#define MURVEX_TESTS_SLAM_MAP_MAP_FILE_FIXTURES_HPP

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "slam/optimization/camera_model.hpp"

// Maps and hand-encoded map files shared by the map-file, export and benchmark programs.
namespace map_file_fixtures {

inline slam::Pose turnedPose(double angle, const Eigen::Vector3d &axis, const Eigen::Vector3d &position) {
    return {position, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()))};
}

// Pose i of a fixture: a general rotation, or with `exact` one whose matrix and quaternion
// convert into each other without rounding (all entries 0, 1 or 1/2), so that a map read back
// from a file writes the very same bytes again.
inline slam::Pose fixturePose(int i, bool exact, const Eigen::Vector3d &position) {
    static const double kExact[][4] = {{0, 0, 0, 1}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0.5, 0.5, 0.5, 0.5},
        {0.5, -0.5, 0.5, 0.5}, {-0.5, 0.5, 0.5, 0.5}, {0.5, 0.5, -0.5, 0.5}};
    if (!exact) return turnedPose(0.3 + 0.17 * i, {1, 0.1 * i, 2 - 0.3 * i}, position);
    const double *q = kExact[i % 8];
    return {position, Eigen::Quaterniond(q[3], q[0], q[1], q[2])};
}

inline slam::Uncertainty uncertaintyFrom(float first) {
    slam::Uncertainty u;
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = first + 0.125f * float(i);
    return u;
}

inline slam::DescriptorObservationImpl<32> descriptorFrom(int seed) {
    slam::DescriptorObservationImpl<32> d;
    for (std::size_t i = 0; i < d.descriptor.size(); ++i) d.descriptor[i] = std::uint8_t(seed * 31 + i * 7);
    d.viewDirection = {0.25f * seed, -0.5f, 1.0f};
    d.logScaledDistance = 1.5f + seed;
    return d;
}

inline void addModelCamera(slam::Map &map, int id, int type, std::vector<double> parameters, const slam::Pose &pose) {
    slam::Camera &camera = map.addCamera(id);
    camera.pose = pose;
    camera.model = slam::Camera::Model::create(type, parameters.data(), int(parameters.size()));
}

// Every record kind the file holds, and some it does not (a landmark, a prior of kind 0, a loop
// closure weight): key frames 1 (no previous), 2 (linked to 1), 3 (previous 2 without a link),
// 5 (linked to 3, two loop closures); clouds with normals and colours, points only, none.
inline std::unique_ptr<slam::Map> everyRecordMap(bool exact, int firstCameraId = 1000000) {
    auto map = slam::Map::create();
    addModelCamera(*map, firstCameraId, 1, {500, 400, 320, 240}, fixturePose(1, exact, {0.1, -0.2, 0.05}));
    addModelCamera(*map, firstCameraId + 1, 2, {1.1, -0.01, 0.002}, fixturePose(2, exact, {-0.1, 0, 0}));
    addModelCamera(*map, firstCameraId + 2, 0, {}, slam::Pose());

    for (int id : {10, 11, 12, 13}) {
        map->addMapPoint(id).position = {0.5 * id, -1.25 + id, 3.0 / id};
    }
    map->addDescriptor(10, descriptorFrom(1), 32);
    map->addDescriptor(10, descriptorFrom(2), 32);
    map->addDescriptor(12, descriptorFrom(3), 32);
    map->addDescriptor(13, descriptorFrom(4), 32);

    const int ids[] = {1, 2, 3, 5};
    for (int k = 0; k < 4; ++k) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(ids[k]);
        keyFrame.time = 10.125 + 0.1 * k;
        keyFrame.pose = fixturePose(10 + k, exact, {double(k), 0.5 * k, -0.25});
        keyFrame.vioPose = fixturePose(14 + k, exact, {double(k) + 0.01, 0.5 * k, -0.2});
        keyFrame.vioPriorEnabled = k % 2 == 1;
    }
    map->setPreviousKeyFrame(2, 1);
    map->addOdometryLink(1, 2) = slam::OdometryLink(fixturePose(5, exact, {1, 0.5, 0}), uncertaintyFrom(0.01f));
    map->setPreviousKeyFrame(3, 2);
    map->setPreviousKeyFrame(5, 3);
    map->addOdometryLink(3, 5) = slam::OdometryLink(fixturePose(6, exact, {0.9, 0.4, 0}), uncertaintyFrom(0.02f));

    auto observe = [&](int keyFrame, int mapPoint, float depth, bool stereo, std::vector<slam::KeyPoint> keyPoints) {
        slam::KeyPointObservation &o = map->addObservation(keyFrame, mapPoint);
        o.depth = depth;
        o.stereo = stereo;
        o.keyPoints = std::move(keyPoints);
    };
    const int c0 = firstCameraId, c1 = firstCameraId + 1;
    observe(1, 10, 2.5f, true, {{c0, 0.125f, -0.25f}, {c1, 0.5f, 0.75f}});
    observe(1, 11, -1, false, {{c0, -0.375f, 0.0625f}});
    observe(2, 12, 4.0f, false, {{c1, 0.3f, 0.1f}});
    observe(2, 10, -1, false, {});
    observe(3, 13, 1.0f, true, {{c0, 0.01f, 0.02f}, {c1, 0.03f, 0.04f}});
    observe(5, 11, 3.5f, false, {{c0, 0.2f, 0.2f}});

    slam::LoopClosure &toOne = map->addLoopClosure(5, 1);
    toOne.relativePose = fixturePose(7, exact, {-3, -1, 0});
    toOne.uncertainty = uncertaintyFrom(0.5f);
    toOne.weight = 0.5;
    slam::LoopClosure &toTwo = map->addLoopClosure(5, 2);
    toTwo.relativePose = fixturePose(8, exact, {-2, -0.5, 0});
    toTwo.uncertainty = uncertaintyFrom(0.25f);
    toTwo.weight = 0.0;

    auto full = std::make_shared<util::PointCloud>();
    full->points = {{1, 2, 3}, {-0.5f, 0.25f, 2}};
    full->normals = {{0, 0, 1}, {0.6f, 0.8f, 0}};
    const std::uint8_t red[] = {255, 0, 0}, mixed[] = {1, 128, 254};
    full->colors.addRgb(red);
    full->colors.addRgb(mixed);
    map->keyFrame(1).pointCloud = full;
    auto bare = std::make_shared<util::PointCloud>();
    bare->points = {{0.1f, 0.2f, 0.3f}};
    map->keyFrame(2).pointCloud = bare;
    map->keyFrame(5).pointCloud = std::make_shared<util::PointCloud>(); // empty: written as 0 points

    map->addPrior(2); // kind 0: not saved
    slam::Prior::Payload payload;
    payload.time = 10.25;
    payload.position = {1, 2, 3};
    payload.positionCovariance << 1, 0.1, 0.2, 0.1, 2, 0.3, 0.2, 0.3, 3;
    payload.flag = true;
    payload.orientation = {0.1, 0.2, 0.3, 0.9};
    payload.orientationCovariance = Eigen::Matrix3d::Identity() * 0.01;
    payload.matrix = Eigen::Matrix4f::Identity() * 2;
    map->addPrior(2) = slam::Prior(payload);
    payload.time = 99; // a second kind-1 prior: only the first is saved
    map->addPrior(2) = slam::Prior(payload);

    map->addLandmark(7).pose = fixturePose(9, exact, {1, 1, 1});
    return map;
}

inline std::string mapBytes(const slam::Map &map, bool withPointClouds = true) {
    std::ostringstream out(std::ios::binary);
    if (!slam::writeMap(map, out, withPointClouds)) return {};
    return out.str();
}

// A map file built value by value, remembering where each named field starts.
class MapFileBytes {
public:
    MapFileBytes &i32(std::int32_t v) { return raw(&v, 4); }
    MapFileBytes &f32(float v) { return raw(&v, 4); }
    MapFileBytes &f64(double v) { return raw(&v, 8); }
    MapFileBytes &u8(std::uint8_t v) { return raw(&v, 1); }
    MapFileBytes &f32s(int n, float first) {
        for (int i = 0; i < n; ++i) f32(first + 0.5f * float(i));
        return *this;
    }
    MapFileBytes &f64s(int n, double first) {
        for (int i = 0; i < n; ++i) f64(first + 0.25 * i);
        return *this;
    }
    // A pose that reads back into exactly the same matrix: a translation.
    MapFileBytes &translation(double x, double y, double z) {
        const double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
        for (double v : m) f64(v);
        return *this;
    }
    MapFileBytes &version(const std::string &text) {
        i32(std::int32_t(text.size()));
        for (char c : text) i32(c);
        return *this;
    }
    // Starts a named field at the current end; counts are named "count:<what>".
    MapFileBytes &mark(const std::string &name) {
        marks[name] = bytes.size();
        return *this;
    }

    std::string bytes;
    std::map<std::string, std::size_t> marks;

private:
    MapFileBytes &raw(const void *data, std::size_t n) {
        bytes.append(static_cast<const char *>(data), n);
        return *this;
    }
};

// A small file with every count field of the format, written by hand from the format's tables.
inline MapFileBytes smallMapFile() {
    MapFileBytes f;
    f.mark("count:version").version("1.24.1");
    f.mark("count:descriptors").i32(2);
    for (int index : {1, 2}) {
        f.mark("descriptor index " + std::to_string(index)).i32(index);
        for (int i = 0; i < 32; ++i) f.u8(std::uint8_t(index * 40 + i));
        f.f32s(3, 0.5f * index).f32(-1);
    }
    f.mark("count:map points").i32(2);
    f.mark("map point 10").i32(10).f64s(3, 1.0).mark("count:descriptor indices").i32(2);
    f.mark("descriptor reference").i32(1).i32(2);
    f.mark("map point 11").i32(11).f64s(3, -2.0).i32(0);
    f.mark("count:cameras").i32(1);
    f.mark("camera 1000000").i32(1000000).translation(0.1, 0.2, 0.3).mark("camera type").i32(1).mark("count:parameters").i32(4);
    f.f64(500).f64(400).f64(320).f64(240);
    f.mark("count:key frames").i32(2);
    // Key frame 1: no previous, one observation with two key points, a full cloud, a prior.
    f.mark("key frame 1").i32(1).f64(0.5).translation(1, 0, 0).translation(1.5, 0, 0).u8(1).i32(0).i32(0);
    f.mark("count:observations").i32(1);
    f.f32(2.5f).u8(1).mark("observed map point").i32(10).mark("count:key points").i32(2);
    f.i32(1000000).f32(0.125f).f32(0.25f).i32(1000000).f32(-0.5f).f32(0.75f);
    f.i32(0); // loop closures
    f.mark("count:points").i32(2).f32s(6, 1.0f);
    f.mark("count:normals").i32(2).f32s(6, 0.0f);
    f.mark("count:colours").i32(2).u8(255).u8(0).u8(1).u8(2).u8(3).u8(4);
    f.mark("prior of 1").u8(1).f64(0.5).f64s(3, 7.0).f64s(9, 0.01).u8(1).f64(0).f64(0).f64(0).f64(1).f64s(9, 0.02).f32s(16, 0.0f);
    // Key frame 2: previous 1 with its link, one observation, one loop closure, no cloud.
    f.mark("key frame 2").i32(2).f64(0.75).translation(2, 0, 0).translation(2.5, 0, 0).u8(0);
    f.mark("previous of 2").i32(1).i32(1).translation(-1, 0, 0).f32s(18, 0.001f);
    f.i32(1).f32(-1).u8(0).i32(11).i32(1).i32(1000000).f32(0.5f).f32(0.5f);
    f.mark("count:loop closures").i32(1).i32(2).i32(1).translation(-1, 0, 0).f32s(18, 0.5f);
    f.i32(0).i32(0).i32(0).u8(0);
    return f;
}

inline void putInt32(std::string &bytes, std::size_t at, std::int32_t value) {
    std::memcpy(&bytes[at], &value, 4);
}
inline void putFloat(std::string &bytes, std::size_t at, float value) { std::memcpy(&bytes[at], &value, 4); }
inline void putDouble(std::string &bytes, std::size_t at, double value) { std::memcpy(&bytes[at], &value, 8); }

} // namespace map_file_fixtures

#endif
