#include "slam/map/map_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "util/logging.hpp"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "map files are read and written as little-endian memory");
static_assert(sizeof(Eigen::Vector3f) == 12, "point clouds are copied as packed float triples");

namespace slam {
namespace {

constexpr int kCameraIdOffset = 1000000;
constexpr int kLargeCameraId = 500000;
constexpr int kMaxParameterCount = 99;
constexpr int kMaxVersionLength = 64;
constexpr std::size_t kDescriptorBytes = 32;
// The engine numbers new key frames and map points after the largest loaded id.
constexpr std::int32_t kLargestContinuableId = std::numeric_limits<std::int32_t>::max() - 1;

// Smallest size of each entry in the file: a count is refused when that many entries cannot
// fit into the bytes left.
constexpr std::size_t kPoseBytes = 16 * 8;
constexpr std::size_t kUncertaintyBytes = 18 * 4;
constexpr std::size_t kDescriptorEntryBytes = 4 + kDescriptorBytes + 3 * 4 + 4;
constexpr std::size_t kMapPointEntryBytes = 4 + 3 * 8 + 4;
constexpr std::size_t kCameraEntryBytes = 4 + kPoseBytes + 4 + 4;
constexpr std::size_t kKeyFrameEntryBytes = 4 + 8 + 2 * kPoseBytes + 1 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 1;
constexpr std::size_t kObservationEntryBytes = 4 + 1 + 4 + 4;
constexpr std::size_t kKeyPointBytes = 4 + 4 + 4;
constexpr std::size_t kLoopClosureEntryBytes = 4 + 4 + kPoseBytes + kUncertaintyBytes;
constexpr std::size_t kPointBytes = 3 * 4;
constexpr std::size_t kColorBytes = 3;

// Collects the file in a fixed buffer and hands it to the stream in large pieces.
class MapFileSink {
public:
    explicit MapFileSink(std::ostream &out) : out(out), buffer(new char[kFlushBytes]) {}

    void bytes(const void *data, std::size_t size) {
        if (size == 0) return; // `data` may then be null (a model without parameters)
        if (used + size > kFlushBytes) {
            flush();
            if (size > kFlushBytes) {
                out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
                return;
            }
        }
        std::memcpy(buffer.get() + used, data, size);
        used += size;
    }
    template <class T> void value(const T &v) {
        static_assert(std::is_arithmetic_v<T>);
        bytes(&v, sizeof(T));
    }
    void flag(bool v) { value<std::uint8_t>(v ? 1 : 0); }
    void count(std::size_t n) { value(static_cast<std::int32_t>(n)); }
    void pose(const Pose &pose) {
        const Eigen::Matrix4d matrix = Pose::toMatrix(pose); // column-major storage
        bytes(matrix.data(), kPoseBytes);
    }
    void uncertainty(const Uncertainty &u) { bytes(u.data(), kUncertaintyBytes); }

    // False once the stream has failed.
    bool flush() {
        out.write(buffer.get(), static_cast<std::streamsize>(used));
        used = 0;
        return static_cast<bool>(out);
    }
    bool good() const { return static_cast<bool>(out); }

private:
    static constexpr std::size_t kFlushBytes = 1 << 16;
    std::ostream &out;
    std::unique_ptr<char[]> buffer;
    std::size_t used = 0;
};

// Reads the file through a buffer and knows how many bytes are left (when the stream can tell
// its size), so that no count read from the file makes it allocate more than the file holds.
// Fails for good at the first short read.
class MapFileSource {
public:
    explicit MapFileSource(std::istream &in) : in(in) {
        start = in.tellg();
        if (start != std::streampos(-1) && in.seekg(0, std::ios::end)) {
            const std::streampos end = in.tellg();
            in.seekg(start);
            if (end != std::streampos(-1) && end >= start) left = static_cast<std::size_t>(end - start);
        }
        in.clear(in.rdstate() & ~std::ios::eofbit);
        if (left == kUnknown) {
            readAll(); // a stream that cannot tell its size is taken whole
        } else {
            buffer.resize(std::min(left, kChunkBytes));
        }
    }

    bool ok() const { return ok_; }
    std::size_t bytesLeft() const { return left; }

    bool bytes(void *data, std::size_t size) {
        if (!ok_) return false;
        if (size > left) return fail();
        char *to = static_cast<char *>(data);
        while (size > 0) {
            if (at == filled && !refill(size)) return fail();
            if (at == filled) { // a large block goes straight into its destination
                in.read(to, static_cast<std::streamsize>(size));
                if (static_cast<std::size_t>(in.gcount()) != size) return fail();
                consume(size);
                return true;
            }
            const std::size_t n = std::min(size, filled - at);
            std::memcpy(to, buffer.data() + at, n);
            at += n;
            to += n;
            size -= n;
            left -= n;
            consumed += n;
        }
        return true;
    }
    template <class T> bool value(T &v) {
        static_assert(std::is_arithmetic_v<T>);
        return bytes(&v, sizeof(T));
    }
    bool flag(bool &v) {
        std::uint8_t byte = 0;
        if (!value(byte)) return false;
        v = byte != 0;
        return true;
    }
    // A non-negative count of entries of at least `entryBytes` each that fit into the rest.
    bool count(std::size_t &n, std::size_t entryBytes) {
        std::int32_t v = 0;
        if (!value(v)) return false;
        if (v < 0 || static_cast<std::size_t>(v) > left / entryBytes) return fail();
        n = static_cast<std::size_t>(v);
        return true;
    }
    // Values that reach the optimiser: a non-finite one would stop the solver.
    bool finite(double *values, std::size_t n) {
        if (!bytes(values, n * sizeof(double))) return false;
        return std::all_of(values, values + n, [](double v) { return std::isfinite(v); }) || fail();
    }
    bool pose(Pose &pose) {
        Eigen::Matrix4d matrix;
        if (!finite(matrix.data(), 16)) return false;
        pose = Pose::fromMatrix(matrix);
        return (pose.position.allFinite() && pose.orientation.coeffs().allFinite()) || fail();
    }
    bool uncertainty(Uncertainty &u) {
        if (!bytes(u.data(), kUncertaintyBytes)) return false;
        return std::all_of(u.begin(), u.end(), [](float v) { return std::isfinite(v); }) || fail();
    }

    bool fail() {
        ok_ = false;
        return false;
    }

    // Leaves the stream right after the bytes that were used, so that what follows the map
    // stays unread.
    void finish() {
        if (ok_ && start != std::streampos(-1)) {
            in.clear();
            in.seekg(start + static_cast<std::streamoff>(consumed));
        }
    }

private:
    static constexpr std::size_t kChunkBytes = 1 << 16;
    static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();

    // Memory grows only with the bytes that actually arrive.
    void readAll() {
        std::size_t size = 0;
        do {
            buffer.resize(size + kChunkBytes);
            in.read(buffer.data() + size, static_cast<std::streamsize>(kChunkBytes));
            size += static_cast<std::size_t>(in.gcount());
        } while (in);
        buffer.resize(size);
        left = filled = size;
    }

    // Buffers the next chunk unless `wanted` bytes are better read directly.
    bool refill(std::size_t wanted) {
        at = filled = 0;
        if (wanted >= buffer.size()) return true;
        in.read(buffer.data(), static_cast<std::streamsize>(std::min(buffer.size(), left)));
        filled = static_cast<std::size_t>(in.gcount());
        return filled > 0;
    }
    void consume(std::size_t n) {
        left -= n;
        consumed += n;
    }

    std::istream &in;
    std::streampos start;
    std::size_t left = kUnknown;
    std::size_t consumed = 0;
    std::vector<char> buffer;
    std::size_t at = 0, filled = 0;
    bool ok_ = true;
};

// Membership of a set of map-point or camera ids: a bit per id when they lie close together
// (as the map's own ids do), else a sorted list.
class IdMembership {
public:
    void assign(std::vector<int> &&ids) {
        sorted = std::move(ids);
        if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        bits.clear();
        if (sorted.empty()) return;
        first = sorted.front();
        const std::int64_t span = std::int64_t(sorted.back()) - first + 1;
        if (span <= std::int64_t(kDenseFactor * sorted.size())) {
            bits.assign(static_cast<std::size_t>((span + 63) / 64), 0);
            for (int id : sorted) {
                const auto bit = static_cast<std::uint64_t>(std::int64_t(id) - first);
                bits[bit / 64] |= std::uint64_t(1) << (bit % 64);
            }
        }
    }

    bool contains(int id) const {
        if (bits.empty()) return std::binary_search(sorted.begin(), sorted.end(), id);
        const std::int64_t bit = std::int64_t(id) - first;
        if (bit < 0 || bit >= std::int64_t(bits.size() * 64)) return false;
        return (bits[std::size_t(bit) / 64] >> (bit % 64)) & 1;
    }

private:
    static constexpr std::size_t kDenseFactor = 32; // at most 32 bits per id: no more memory than the list

    std::vector<int> sorted;
    std::vector<std::uint64_t> bits;
    int first = 0;
};

void writeObservation(MapFileSink &sink, const KeyPointObservation &observation) {
    sink.value(observation.depth);
    sink.flag(observation.stereo);
    sink.value<std::int32_t>(observation.mapPointId);
    sink.count(observation.keyPoints.size());
    for (const KeyPoint &keyPoint : observation.keyPoints) {
        sink.value<std::int32_t>(keyPoint.cameraId);
        sink.value(keyPoint.x);
        sink.value(keyPoint.y);
    }
}

void writePointCloud(MapFileSink &sink, const util::PointCloud *cloud) {
    if (!cloud) {
        for (int k = 0; k < 3; ++k) sink.count(0);
        return;
    }
    const std::size_t n = cloud->points.size();
    sink.count(n);
    sink.bytes(cloud->points.data(), n * kPointBytes);
    if (cloud->normals.empty()) {
        sink.count(0);
    } else {
        MURVEX_ASSERT(cloud->normals.size() == n, "x:325");
        sink.count(n);
        sink.bytes(cloud->normals.data(), n * kPointBytes);
    }
    if (cloud->colors.empty()) {
        sink.count(0);
    } else {
        MURVEX_ASSERT(cloud->colors.size() == n, "x:334");
        sink.count(n);
        std::uint8_t rgb[3];
        for (std::size_t i = 0; i < n; ++i) sink.bytes(cloud->colors.getRgb(rgb, i), kColorBytes);
    }
}

void writePrior(MapFileSink &sink, const Prior *prior) {
    sink.flag(prior != nullptr);
    if (!prior) return;
    const Prior::Payload &p = prior->payload();
    sink.value(p.time);
    sink.bytes(p.position.data(), 3 * 8);
    sink.bytes(p.positionCovariance.data(), 9 * 8);
    sink.flag(p.flag);
    sink.bytes(p.orientation.data(), 4 * 8);
    sink.bytes(p.orientationCovariance.data(), 9 * 8);
    sink.bytes(p.matrix.data(), 16 * 4);
}

// `mapPointIds`: the committed map points (cheaper to ask than the map).
void writeKeyFrame(MapFileSink &sink, const Map &map, const IdMembership &mapPointIds, const KeyFrame &keyFrame,
    bool withPointClouds) {
    const int id = keyFrame.id;
    const int previousId = keyFrame.previous ? keyFrame.previous->id : 0;
    sink.value<std::int32_t>(id);
    sink.value(keyFrame.time);
    sink.pose(keyFrame.pose);
    sink.pose(keyFrame.vioPose);
    sink.flag(keyFrame.vioPriorEnabled);
    sink.value<std::int32_t>(previousId);
    const bool hasLink = keyFrame.previous && map.hasOdometryLink(previousId, id);
    sink.value<std::int32_t>(hasLink ? 1 : 0);
    if (hasLink) {
        const OdometryLink &link = map.odometryLink(previousId, id);
        sink.pose(link.relativePose());
        sink.uncertainty(link.uncertainty());
    }

    const std::vector<int> &observed = map.keyFrameMapPointIds(id);
    sink.count(observed.size());
    for (int mapPointId : observed) {
        const bool known = mapPointIds.contains(mapPointId) || map.hasMapPoint(mapPointId, true);
        MURVEX_ASSERT(known, "x:303");
        writeObservation(sink, map.observation(id, mapPointId));
    }

    const auto closures = map.loopClosures(id);
    sink.count(static_cast<std::size_t>(std::distance(closures.begin(), closures.end())));
    for (const LoopClosure &closure : closures) {
        sink.value<std::int32_t>(closure.keyFrameA);
        sink.value<std::int32_t>(closure.keyFrameB);
        sink.pose(closure.relativePose);
        sink.uncertainty(closure.uncertainty);
    }

    writePointCloud(sink, withPointClouds ? keyFrame.pointCloud.get() : nullptr);
    writePrior(sink, map.findPrior(id, 1));
}

// Ascending id order, except that a key frame's previous one comes first when it has a higher
// id: the reader links a key frame only to one it already holds.
std::vector<const KeyFrame *> keyFrameWriteOrder(const Map &map) {
    std::vector<const KeyFrame *> order, chain;
    order.reserve(map.keyFrameCount());
    std::unordered_set<int> placed;
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        chain.clear();
        for (const KeyFrame *k = &keyFrame; k && !placed.count(k->id); k = k->previous) {
            // A previous key frame that is not committed is not written.
            if (k != &keyFrame && map.findKeyFrame(k->id) != k) break;
            if (chain.size() == map.keyFrameCount()) {
                throw std::invalid_argument("map files need key frames whose previous links form no cycle");
            }
            chain.push_back(k);
        }
        for (auto k = chain.rbegin(); k != chain.rend(); ++k) {
            placed.insert((*k)->id);
            order.push_back(*k);
        }
    }
    return order;
}

// --- reading ---

// The descriptor section: entries by their index, which the writer numbers 1, 2, ... in order.
class DescriptorIndex {
public:
    using Descriptor = DescriptorObservationImpl<kDescriptorBytes>;

    void reserve(std::size_t n) { entries.reserve(n); }
    void add(std::int32_t index, const Descriptor &descriptor) { entries.push_back({index, descriptor}); }

    // False when an index repeats.
    bool finish() {
        inOrder = true;
        for (std::size_t i = 0; i < entries.size() && inOrder; ++i) inOrder = entries[i].index == std::int64_t(i) + 1;
        if (inOrder) return true;
        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.index < b.index; });
        return std::adjacent_find(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
            return a.index == b.index;
        }) == entries.end();
    }

    // Null when the file holds no descriptor of this index.
    const Descriptor *find(std::int32_t index) const {
        if (inOrder) {
            return index >= 1 && std::size_t(index) <= entries.size() ? &entries[index - 1].descriptor : nullptr;
        }
        const auto at = std::lower_bound(entries.begin(), entries.end(), index,
            [](const Entry &entry, std::int32_t wanted) { return entry.index < wanted; });
        return at != entries.end() && at->index == index ? &at->descriptor : nullptr;
    }

private:
    struct Entry {
        std::int32_t index;
        Descriptor descriptor;
    };
    std::vector<Entry> entries;
    bool inOrder = true;
};

// What earlier sections of the file define, for checking the references of later ones without
// searching the map's trees.
struct ReadIds {
    IdMembership mapPoints;
    IdMembership cameras; // moved ids
};

// Observations that the file holds but the map cannot use; each is left out on its own.
struct DroppedObservations {
    std::size_t unknownCamera = 0;       // a key point of a camera the file does not hold
    std::size_t depthWithoutKeyPoint = 0; // nothing to turn the depth into a position with

    void warn() const {
        if (unknownCamera > 0) {
            util::warn("Map file: dropped %zu observations with a key point of a camera the file does not hold",
                unknownCamera);
        }
        if (depthWithoutKeyPoint > 0) {
            util::warn("Map file: dropped %zu observations with a depth but no key point", depthWithoutKeyPoint);
        }
    }
};

bool readVersion(MapFileSource &source) {
    std::int32_t length = 0;
    if (!source.value(length)) return false;
    if (length < 0 || length > kMaxVersionLength) return source.fail();
    std::string version;
    for (std::int32_t i = 0; i < length; ++i) {
        std::int32_t character = 0;
        if (!source.value(character)) return false;
        version.push_back(static_cast<char>(character & 0xff));
    }
    if (version != kMapFileVersion) {
        char message[util::kMessageBufferSize];
        std::snprintf(message, sizeof(message), "Binary map version (%s) must be the same as the SDK version (%s)",
            version.c_str(), kMapFileVersion);
        throw std::runtime_error(message);
    }
    return true;
}

bool readDescriptors(MapFileSource &source, DescriptorIndex &index) {
    std::size_t n = 0;
    if (!source.count(n, kDescriptorEntryBytes)) return false;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t entryIndex = 0;
        DescriptorObservationImpl<kDescriptorBytes> descriptor;
        const bool read = source.value(entryIndex) && source.bytes(descriptor.descriptor.data(), kDescriptorBytes)
            && source.bytes(descriptor.viewDirection.data(), 3 * 4) && source.value(descriptor.logScaledDistance);
        if (!read) return false;
        index.add(entryIndex, descriptor);
    }
    return index.finish() || source.fail();
}

bool readMapPoints(MapFileSource &source, Map &map, const DescriptorIndex &index, ReadIds &ids) {
    std::size_t n = 0;
    if (!source.count(n, kMapPointEntryBytes)) return false;
    std::vector<int> read;
    read.reserve(n);
    // Map points read while the map still had the descriptor length of its earlier contents
    // got their empty list at that length; they get one at the file's length afterwards.
    std::vector<int> withoutDescriptors;
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t id = 0;
        Eigen::Vector3d position;
        std::size_t descriptorCount = 0;
        if (!source.value(id) || !source.finite(position.data(), 3)) return false;
        if (id > kLargestContinuableId) return source.fail();
        // The map is empty when reading starts: an id above all earlier ones is new.
        if (!(read.empty() || id > read.back()) && map.hasMapPoint(id)) return source.fail();
        map.addMapPoint(id).position = position;
        read.push_back(id);
        if (!source.count(descriptorCount, 4)) return false;
        if (descriptorCount == 0 && map.descriptorSize() != int(kDescriptorBytes)) withoutDescriptors.push_back(id);
        for (std::size_t k = 0; k < descriptorCount; ++k) {
            std::int32_t entryIndex = 0;
            if (!source.value(entryIndex)) return false;
            const auto *descriptor = entryIndex == 0 ? nullptr : index.find(entryIndex);
            if (!descriptor) return source.fail();
            map.addDescriptor(id, *descriptor, kDescriptorBytes);
        }
    }
    if (map.descriptorSize() == int(kDescriptorBytes)) {
        for (int id : withoutDescriptors) map.clearDescriptors(id);
    }
    ids.mapPoints.assign(std::move(read));
    return true;
}

// Ids below 0 stay as they are, so that saving a loaded map writes the same ids again.
int movedCameraId(std::int32_t id) { return id >= 0 && id < kCameraIdOffset ? id + kCameraIdOffset : id; }

bool validModel(std::int32_t type, std::size_t parameterCount) {
    constexpr std::size_t kParameterCounts[] = {0, 4, 3}; // normalized, pinhole, BAL
    return type >= 0 && type < 3 && parameterCount == kParameterCounts[type];
}

bool readCameras(MapFileSource &source, Map &map, ReadIds &ids) {
    std::size_t n = 0;
    if (!source.count(n, kCameraEntryBytes)) return false;
    std::vector<int> cameraIds;
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t id = 0, type = 0;
        Pose pose;
        std::size_t parameterCount = 0;
        if (!source.value(id) || !source.pose(pose) || !source.value(type) || !source.count(parameterCount, 8)) {
            return false;
        }
        double parameters[kMaxParameterCount];
        if (parameterCount > kMaxParameterCount || !validModel(type, parameterCount)) return source.fail();
        if (!source.finite(parameters, parameterCount)) return false;
        Camera &camera = map.addCamera(movedCameraId(id));
        cameraIds.push_back(camera.id);
        camera.pose = pose;
        camera.model = Camera::Model::create(type, parameters, static_cast<int>(parameterCount));
    }
    ids.cameras.assign(std::move(cameraIds));
    return true;
}

bool readObservations(MapFileSource &source, Map &map, const ReadIds &ids, int keyFrameId,
    DroppedObservations &dropped) {
    std::size_t n = 0;
    if (!source.count(n, kObservationEntryBytes)) return false;
    for (std::size_t i = 0; i < n; ++i) {
        float depth = 0;
        bool stereo = false;
        std::int32_t mapPointId = 0;
        std::size_t keyPointCount = 0;
        if (!source.value(depth) || !source.flag(stereo) || !source.value(mapPointId)
            || !source.count(keyPointCount, kKeyPointBytes)) {
            return false;
        }
        if (!std::isfinite(depth)) return source.fail();
        std::vector<KeyPoint> keyPoints(keyPointCount);
        bool camerasKnown = true;
        for (KeyPoint &keyPoint : keyPoints) {
            std::int32_t cameraId = 0;
            if (!source.value(cameraId) || !source.value(keyPoint.x) || !source.value(keyPoint.y)) return false;
            if (!std::isfinite(keyPoint.x) || !std::isfinite(keyPoint.y)) return source.fail();
            keyPoint.cameraId = movedCameraId(cameraId);
            // Key points are projected through their camera's model later on.
            camerasKnown = camerasKnown && ids.cameras.contains(keyPoint.cameraId);
        }
        // Id 0 means none; a map point the file does not hold (a pending one when it was
        // written) has no position, and its observation would break saving the map again.
        if (mapPointId == 0 || !ids.mapPoints.contains(mapPointId)) continue;
        if (!camerasKnown) {
            ++dropped.unknownCamera;
            continue;
        }
        // A depth is turned into a position through the first key point.
        if (keyPoints.empty() && depth >= 0) {
            ++dropped.depthWithoutKeyPoint;
            continue;
        }
        KeyPointObservation &observation = map.addObservation(keyFrameId, mapPointId);
        observation.depth = depth;
        observation.stereo = stereo;
        observation.keyPoints = std::move(keyPoints);
    }
    return true;
}

bool readLoopClosures(MapFileSource &source, Map &map) {
    std::size_t n = 0;
    if (!source.count(n, kLoopClosureEntryBytes)) return false;
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t a = 0, b = 0;
        Pose relativePose;
        Uncertainty uncertainty;
        if (!source.value(a) || !source.value(b) || !source.pose(relativePose) || !source.uncertainty(uncertainty)) {
            return false;
        }
        LoopClosure &closure = map.addLoopClosure(a, b);
        closure.relativePose = relativePose;
        closure.uncertainty = uncertainty;
        closure.weight = 1.0;
    }
    return true;
}

// A normal or colour count is 0 or the point count.
bool readPartCount(MapFileSource &source, std::size_t pointCount, std::size_t entryBytes, std::size_t &n) {
    if (!source.count(n, entryBytes)) return false;
    return n == 0 || n == pointCount || source.fail();
}

bool readPointCloud(MapFileSource &source, KeyFrame &keyFrame) {
    std::size_t pointCount = 0, normalCount = 0, colorCount = 0;
    if (!source.count(pointCount, kPointBytes)) return false;
    std::shared_ptr<util::PointCloud> cloud;
    if (pointCount > 0) {
        cloud = std::make_shared<util::PointCloud>();
        cloud->points.resize(pointCount);
        if (!source.bytes(cloud->points.data(), pointCount * kPointBytes)) return false;
    }
    if (!readPartCount(source, pointCount, kPointBytes, normalCount)) return false;
    if (normalCount > 0) {
        cloud->normals.resize(normalCount);
        if (!source.bytes(cloud->normals.data(), normalCount * kPointBytes)) return false;
    }
    if (!readPartCount(source, pointCount, kColorBytes, colorCount)) return false;
    if (colorCount > 0) {
        std::vector<std::uint8_t> rgb(colorCount * kColorBytes);
        if (!source.bytes(rgb.data(), rgb.size())) return false;
        for (std::size_t i = 0; i < colorCount; ++i) cloud->colors.addRgb(&rgb[i * kColorBytes]);
    }
    keyFrame.pointCloud = std::move(cloud);
    return true;
}

bool readPrior(MapFileSource &source, Map &map, int keyFrameId) {
    bool hasPrior = false;
    if (!source.flag(hasPrior)) return false;
    if (!hasPrior) return true;
    Prior::Payload p;
    const bool read = source.value(p.time) && source.finite(p.position.data(), 3)
        && source.finite(p.positionCovariance.data(), 9) && source.flag(p.flag)
        && source.finite(p.orientation.data(), 4) && source.finite(p.orientationCovariance.data(), 9)
        && source.bytes(p.matrix.data(), 16 * 4);
    if (!read) return false;
    map.addPrior(keyFrameId) = Prior(p);
    return true;
}

bool readKeyFrame(MapFileSource &source, Map &map, const ReadIds &ids, DroppedObservations &dropped) {
    std::int32_t id = 0, previousId = 0, hasLink = 0;
    if (!source.value(id)) return false;
    // Id 0 means "no previous key frame"; the engine numbers its key frames from 1 and goes on
    // after the largest; a repeated id would reset a key frame whose observations are already
    // recorded.
    if (id <= 0 || id > kLargestContinuableId || map.findKeyFrame(id)) return source.fail();
    KeyFrame &keyFrame = map.addKeyFrame(id);
    if (!source.value(keyFrame.time) || !source.pose(keyFrame.pose) || !source.pose(keyFrame.vioPose)
        || !source.flag(keyFrame.vioPriorEnabled) || !source.value(previousId) || !source.value(hasLink)) {
        return false;
    }
    if (previousId != 0) {
        // Only a key frame read before: previous links never form a cycle.
        if (previousId == id || !map.findKeyFrame(previousId)) return source.fail();
        map.setPreviousKeyFrame(id, previousId);
    }
    if (hasLink == 1) {
        Pose relativePose;
        Uncertainty uncertainty;
        if (!source.pose(relativePose) || !source.uncertainty(uncertainty)) return false;
        map.addOdometryLink(previousId, id) = OdometryLink(relativePose, uncertainty);
    }
    return readObservations(source, map, ids, id, dropped) && readLoopClosures(source, map) && readPointCloud(source, keyFrame)
        && readPrior(source, map, id);
}

bool readKeyFrames(MapFileSource &source, Map &map, const ReadIds &ids, DroppedObservations &dropped) {
    std::size_t n = 0;
    if (!source.count(n, kKeyFrameEntryBytes)) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!readKeyFrame(source, map, ids, dropped)) return false;
    }
    return true;
}

} // namespace

bool writeMap(const Map &map, std::ostream &out, bool withPointClouds) {
    if (map.descriptorSize() == 64) {
        throw std::invalid_argument("map files hold 32-byte descriptors only; this map has 64-byte ones");
    }
    const std::vector<const KeyFrame *> keyFrames = keyFrameWriteOrder(map);
    MapFileSink sink(out);
    const std::string version = kMapFileVersion;
    sink.count(version.size());
    for (char c : version) sink.value<std::int32_t>(c);

    // Descriptor indices follow the map points in ascending id order, from 1. Each map point's
    // list is looked up once for both sections.
    std::vector<const MapPoint *> points;
    std::vector<ConstDescriptors> pointDescriptors;
    std::vector<int> mapPointIds;
    points.reserve(map.mapPointCount());
    pointDescriptors.reserve(map.mapPointCount());
    mapPointIds.reserve(map.mapPointCount());
    std::size_t descriptorCount = 0;
    for (const MapPoint &point : map.mapPoints()) {
        points.push_back(&point);
        pointDescriptors.push_back(map.descriptors(point.id));
        mapPointIds.push_back(point.id);
        descriptorCount += pointDescriptors.back().size();
    }
    sink.count(descriptorCount);
    std::int32_t index = 0;
    for (const ConstDescriptors &descriptors : pointDescriptors) {
        for (std::size_t k = 0; k < descriptors.size(); ++k) {
            const auto &d = static_cast<const DescriptorObservationImpl<kDescriptorBytes> &>(descriptors[k]);
            sink.value(++index);
            sink.bytes(d.descriptor.data(), kDescriptorBytes);
            sink.bytes(d.viewDirection.data(), 3 * 4);
            sink.value(d.logScaledDistance);
        }
        if (!sink.good()) return false;
    }

    sink.count(points.size());
    index = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::size_t n = pointDescriptors[i].size();
        sink.value<std::int32_t>(points[i]->id);
        sink.bytes(points[i]->position.data(), 3 * 8);
        sink.count(n);
        for (std::size_t k = 0; k < n; ++k) sink.value(++index);
        if (!sink.good()) return false;
    }
    IdMembership committed;
    committed.assign(std::move(mapPointIds));

    sink.count(map.cameraCount());
    for (const Camera &camera : map.cameras()) {
        if (camera.id >= kLargeCameraId && camera.id < kCameraIdOffset) {
            util::warn("Large camera ID detected. This is likely break in map load");
        }
        MURVEX_ASSERT(camera.model, "x:267");
        sink.value<std::int32_t>(camera.id);
        sink.pose(camera.pose);
        sink.value<std::int32_t>(camera.model->type());
        sink.value<std::int32_t>(camera.model->parameterCount());
        sink.bytes(camera.model->parameters(), static_cast<std::size_t>(camera.model->parameterCount()) * 8);
    }

    sink.count(keyFrames.size());
    for (const KeyFrame *keyFrame : keyFrames) {
        writeKeyFrame(sink, map, committed, *keyFrame, withPointClouds);
        if (!sink.good()) return false;
    }
    return sink.flush();
}

bool readMap(Map &map, std::istream &in) {
    map.clear();
    MapFileSource source(in);
    DescriptorIndex descriptors;
    ReadIds ids;
    DroppedObservations dropped;
    const bool read = readVersion(source) && readDescriptors(source, descriptors)
        && readMapPoints(source, map, descriptors, ids) && readCameras(source, map, ids)
        && readKeyFrames(source, map, ids, dropped);
    source.finish();
    if (read) dropped.warn();
    return read;
}

void loadMap(Map &map, const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    char message[util::kMessageBufferSize];
    if (!in) {
        std::snprintf(message, sizeof(message), "failed to open %s for reading", path.c_str());
        throw std::runtime_error(message);
    }
    if (!readMap(map, in)) {
        std::snprintf(message, sizeof(message), "failed to read map from %s", path.c_str());
        throw std::runtime_error(message);
    }
    // Counts that were too small leave part of the map behind.
    if (in.peek() != std::ifstream::traits_type::eof()) {
        std::snprintf(message, sizeof(message), "failed to read map from %s: bytes left after the map", path.c_str());
        throw std::runtime_error(message);
    }
}

} // namespace slam
