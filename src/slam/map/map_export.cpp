/*
 * Writes a map to disk and writes the key-frame trajectory as JSON lines. saveMap picks the output
 * from the path's ending: a text point cloud (CSV, PCD or PLY) or the binary map writer. Text
 * output uses the key frames' clouds mapped through each key frame's pose. It uses the committed
 * map points' positions instead when the path asks for a sparse export or when no key frame has a
 * non-empty cloud. Each writer opens its file with truncation, checks the stream after each cloud
 * and closes explicitly, turning a stream failure into std::runtime_error.
 */
#include "slam/map/map_export.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ios>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"

namespace slam {
namespace {

std::runtime_error openFailure(const std::string &path) {
    return std::runtime_error("failed to open " + path + " for writing");
}

// The same message serves every write and close failure, so callers cannot tell which step failed.
std::runtime_error writeFailure() { return std::runtime_error("failed to write map"); }

// True when the first occurrence of `ending` in `path` is at its very end.
bool endsWithFirst(const std::string &path, const std::string &ending) {
    // Example: for "a.csv.csv" the first ".csv" is at 1 and 1 + 4 ≠ 9, so no text ending matches
    // and saveMap writes the binary map.
    const std::size_t at = path.find(ending);
    return at != std::string::npos && at + ending.size() == path.size();
}

bool isSparsePath(const std::string &path) {
    const std::size_t at = path.find(".sparse.");
    // This is true when ".sparse." is followed by exactly three characters. "map.sparse.ply" has
    // 14 characters and ".sparse." at 3 = 14 - 11, so it is sparse, while "map.sparse.ply2" is
    // not. The size test keeps the unsigned subtraction from wrapping.
    return at != std::string::npos && path.size() >= 11 && at == path.size() - 11;
}

// One key frame's cloud, with what the text formats need of it.
struct ExportCloud {
    // Both pointers refer into the map, so an ExportCloud is usable only while the map is
    // unchanged.
    const KeyFrame *keyFrame;
    const util::PointCloud *cloud;

    bool hasColors() const { return !cloud->colors.empty(); }
    bool hasNormals() const { return !cloud->normals.empty(); }
    Eigen::Vector3d worldPoint(std::size_t i) const {
        return keyFrame->pose.transformPoint(cloud->points[i].cast<double>());
    }
    // Zero for a point the cloud has no normal or colour for.
    Eigen::Vector3f worldNormal(std::size_t i) const {
        if (i >= cloud->normals.size()) return Eigen::Vector3f::Zero();
        // Normals are directions, so only the pose's rotation is applied and not its translation.
        return keyFrame->pose.orientation.cast<float>() * cloud->normals[i];
    }
    std::array<std::uint8_t, 3> color(std::size_t i) const {
        std::array<std::uint8_t, 3> rgb{0, 0, 0};
        if (i < cloud->colors.size()) cloud->colors.getRgb(rgb.data(), i);
        return rgb;
    }
};

// The clouds with at least one point, ascending key-frame id; empty means the map points are
// written instead.
std::vector<ExportCloud> exportClouds(const Map &map, bool sparse) {
    std::vector<ExportCloud> clouds;
    // A sparse export skips the clouds altogether, so the writers fall back to map points.
    if (sparse) return clouds;
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        // Key frames with no cloud or an empty one add nothing; if every key frame is like that,
        // the map points are written.
        if (keyFrame.pointCloud && !keyFrame.pointCloud->points.empty()) {
            clouds.push_back({&keyFrame, keyFrame.pointCloud.get()});
        }
    }
    return clouds;
}

struct CloudColumns {
    std::size_t pointCount = 0;
    bool colors = false;
    bool normals = false;
};

// A column is enabled when any cloud has it; for clouds that lack it, the writers get zeros from
// ExportCloud.
CloudColumns columnsOfAll(const std::vector<ExportCloud> &clouds) {
    CloudColumns columns;
    for (const ExportCloud &c : clouds) {
        columns.pointCount += c.cloud->points.size();
        columns.colors = columns.colors || c.hasColors();
        columns.normals = columns.normals || c.hasNormals();
    }
    return columns;
}

void defaultFormat(std::ostream &out) {
    // Unsetting floatfield returns to general notation, so an earlier fixed or scientific setting
    // does not carry into map-point lines.
    out.unsetf(std::ios::floatfield);
    out.precision(6);
}

void fixed4(std::ostream &out) {
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(4);
}

// Map points as "x<separator>y<separator>z" lines with default formatting.
bool writeMapPointLines(std::ostream &out, const Map &map, char separator) {
    defaultFormat(out);
    for (const MapPoint &point : map.mapPoints()) {
        const Eigen::Vector3d &p = point.position;
        out << p.x() << separator << p.y() << separator << p.z() << '\n';
    }
    return static_cast<bool>(out);
}

bool writeCsv(std::ostream &out, const Map &map, const std::vector<ExportCloud> &clouds) {
    if (clouds.empty()) {
        out << "x,y,z\n";
        return writeMapPointLines(out, map, ',');
    }
    // The first cloud decides the columns.
    const bool colors = clouds.front().hasColors();
    const bool normals = clouds.front().hasNormals();
    out << "x,y,z" << (colors ? ",r,g,b" : "") << (normals ? ",nx,ny,nz" : "") << '\n';
    defaultFormat(out);
    for (const ExportCloud &c : clouds) {
        for (std::size_t i = 0; i < c.cloud->points.size(); ++i) {
            const Eigen::Vector3d p = c.worldPoint(i);
            out << p.x() << ',' << p.y() << ',' << p.z();
            if (colors) {
                const auto rgb = c.color(i);
                // Casting to int prints the bytes as numbers rather than as characters.
                out << ',' << int(rgb[0]) << ',' << int(rgb[1]) << ',' << int(rgb[2]);
            }
            if (normals) {
                const Eigen::Vector3f n = c.worldNormal(i);
                out << ',' << n.x() << ',' << n.y() << ',' << n.z();
            }
            out << '\n';
        }
        // The stream is checked once per cloud rather than once per point, and a failure stops the
        // write early.
        if (!out) return false;
    }
    return true;
}

// The colour as PCD's packed float: red in bits 16-23, green 8-15, blue 0-7.
float packedRgb(const std::array<std::uint8_t, 3> &rgb) {
    // Example: (255, 128, 0) packs to 0xFF8000. The bits are copied rather than converted, so the
    // float holds the integer's bit pattern.
    const std::uint32_t bits = std::uint32_t(rgb[0]) << 16 | std::uint32_t(rgb[1]) << 8 | std::uint32_t(rgb[2]);
    float packed;
    std::memcpy(&packed, &bits, sizeof(packed));
    return packed;
}

bool writePcd(std::ostream &out, const Map &map, const std::vector<ExportCloud> &clouds) {
    const CloudColumns columns = columnsOfAll(clouds);
    // With no clouds, the header count is the committed map-point count, which matches the lines
    // writeMapPointLines emits.
    const std::size_t n = clouds.empty() ? map.mapPointCount() : columns.pointCount;
    out << "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\n";
    if (columns.colors) {
        out << "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n";
    } else {
        out << "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";
    }
    out << "WIDTH " << n << "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " << n << "\nDATA ascii\n";
    if (clouds.empty()) return writeMapPointLines(out, map, ' ');
    for (const ExportCloud &c : clouds) {
        for (std::size_t i = 0; i < c.cloud->points.size(); ++i) {
            const Eigen::Vector3d p = c.worldPoint(i);
            // The format is reset for every point because the colour field switches the stream to
            // scientific notation.
            fixed4(out);
            out << p.x() << ' ' << p.y() << ' ' << p.z();
            if (columns.colors) {
                out.setf(std::ios::scientific, std::ios::floatfield);
                // Eighteen significant digits are far more than a float needs, so the packed value
                // is not rounded in the text.
                out.precision(18);
                out << ' ' << packedRgb(c.color(i));
            }
            out << '\n';
        }
        if (!out) return false;
    }
    return true;
}

bool writePly(std::ostream &out, const Map &map, const std::vector<ExportCloud> &clouds) {
    const CloudColumns columns = columnsOfAll(clouds);
    const std::size_t n = clouds.empty() ? map.mapPointCount() : columns.pointCount;
    out << "ply\nformat ascii 1.0\nelement vertex " << n << "\nproperty float x\nproperty float y\nproperty float z\n";
    // The PLY header lists the per-vertex values in the order each line carries them, and the loop
    // below writes colours and then normals to match.
    if (columns.colors) out << "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n";
    if (columns.normals) out << "property float nx\nproperty float ny\nproperty float nz\n";
    out << "end_header\n";
    if (clouds.empty()) return writeMapPointLines(out, map, ' ');
    fixed4(out);
    for (const ExportCloud &c : clouds) {
        for (std::size_t i = 0; i < c.cloud->points.size(); ++i) {
            const Eigen::Vector3d p = c.worldPoint(i);
            // Each value, including the last one on a line, is followed by a space.
            out << p.x() << ' ' << p.y() << ' ' << p.z() << ' ';
            if (columns.colors) {
                const auto rgb = c.color(i);
                // Casting to unsigned makes the uint8 bytes print as numbers.
                out << unsigned(rgb[0]) << ' ' << unsigned(rgb[1]) << ' ' << unsigned(rgb[2]) << ' ';
            }
            if (columns.normals) {
                const Eigen::Vector3f v = c.worldNormal(i);
                out << v.x() << ' ' << v.y() << ' ' << v.z() << ' ';
            }
            out << '\n';
        }
        if (!out) return false;
    }
    return true;
}

// Flushes and closes, so that a full disk is reported rather than lost.
void closeChecked(std::ofstream &out) {
    out.close();
    if (!out) throw writeFailure();
}

void writeBinaryMap(const Map &map, const std::string &path, bool withPointClouds) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw openFailure(path);
    // With withPointClouds set, the key frames' clouds go into the binary file as well. saveMap
    // passes false for the "._" pair, where the clouds go to the PCD file beside it.
    if (!writeMap(map, out, withPointClouds)) throw writeFailure();
    closeChecked(out);
}

} // namespace

void writePointCloudText(const Map &map, const std::string &path, int format, bool sparse) {
    // The range is checked before the file is opened, so a bad format leaves any existing file
    // untouched.
    if (format < 0 || format > 2) throw std::invalid_argument("Unkown text format!");
    std::ofstream out(path, std::ios::trunc);
    if (!out) throw openFailure(path);
    const std::vector<ExportCloud> clouds = exportClouds(map, sparse);
    bool written = false;
    switch (static_cast<PointCloudFormat>(format)) {
    case PointCloudFormat::pcd: written = writePcd(out, map, clouds); break;
    case PointCloudFormat::csv: written = writeCsv(out, map, clouds); break;
    case PointCloudFormat::ply: written = writePly(out, map, clouds); break;
    }
    if (!written) throw writeFailure();
    closeChecked(out);
}

void saveMap(const Map &map, const std::string &path) {
    // An empty path is refused before any file is touched.
    if (path.empty()) throw std::invalid_argument("x:811");
    // Sparseness and the extension are read from the same path, so "map.sparse.csv" writes the map
    // points as CSV.
    const bool sparse = isSparsePath(path);
    if (endsWithFirst(path, ".csv")) {
        writePointCloudText(map, path, int(PointCloudFormat::csv), sparse);
    } else if (endsWithFirst(path, ".ply")) {
        writePointCloudText(map, path, int(PointCloudFormat::ply), sparse);
    } else if (endsWithFirst(path, ".pcd")) {
        writePointCloudText(map, path, int(PointCloudFormat::pcd), sparse);
    } else if (endsWithFirst(path, "._")) {
        // Example: "scan._" writes "scan.pcd" and then "scan.bin". Because the text file is
        // written first, a failure there means no binary file is written.
        const std::string stem = path.substr(0, path.size() - 2);
        writePointCloudText(map, stem + ".pcd", int(PointCloudFormat::pcd), sparse);
        writeBinaryMap(map, stem + ".bin", false);
    } else {
        // Any other ending, including none, writes the binary map with point clouds.
        writeBinaryMap(map, path, true);
    }
}

std::string colorToHex(int r, int g, int b) {
    char text[32];
    // Example: (255, 0, 0) gives "#ff0000".
    std::snprintf(text, sizeof(text), "#%02x%02x%02x", r, g, b);
    return text;
}

void writeTrajectoryJson(const Map &map, const Eigen::Matrix4d &first, const Eigen::Matrix4d &second,
    const std::string &path) {
    std::ofstream out(path, std::ios::trunc);
    if (!out) throw openFailure(path);
    // The inverse of `first` is computed once, outside the loop.
    const Pose firstInverse = Pose::inverse(Pose::fromMatrix(first));
    const Pose secondPose = Pose::fromMatrix(second);
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        // Each key frame's pose is composed with `second`, and the result with the inverse of
        // `first`. Pose::compose's argument order decides which side each factor goes on.
        const Pose pose = Pose::compose(Pose::compose(keyFrame.pose, secondPose), firstInverse);
        nlohmann::json line = {
            {"time", keyFrame.time},
            {"id", keyFrame.id},
            {"position", {{"x", pose.position.x()}, {"y", pose.position.y()}, {"z", pose.position.z()}}},
            {"orientation",
                {{"x", pose.orientation.x()}, {"y", pose.orientation.y()}, {"z", pose.orientation.z()},
                    {"w", pose.orientation.w()}}},
        };
        const auto closures = map.loopClosures(keyFrame.id);
        if (!closures.empty()) {
            nlohmann::json ids = nlohmann::json::array(), colors = nlohmann::json::array();
            for (const LoopClosure &closure : closures) {
                ids.push_back(closure.keyFrameB);
                // Weight 0 gives red "#ff0000" and weight 1 gives green "#00ff00". Weight 0.5
                // gives int(127.5) = 127 for both channels, so "#7f7f00".
                colors.push_back(colorToHex(int((1 - closure.weight) * 255), int(closure.weight * 255), 0));
            }
            line["loopClosureIds"] = std::move(ids);
            line["loopClosureLinkColors"] = std::move(colors);
        }
        // One JSON object per line, flushed after each key frame.
        out << line.dump() << '\n' << std::flush;
    }
    out.close();
    // close flushes whatever remains, so checking fail afterwards also catches a write that fails
    // at the end.
    if (out.fail()) throw std::runtime_error("failed to write the trajectory to " + path);
}

} // namespace slam
