/*
 * Turns a JSON marker list into AprilTagDefinition records and gives each tag's corner positions
 * in its own frame. readAprilTagFile reads the whole file into memory and parses it without
 * exceptions. It then walks the array in file order, using the helpers above it to pull and check
 * each field, and throws on the first bad element, so a partial list is never returned. A set of
 * the ids seen so far catches repeats. cornerPosition depends only on the stored size.
 */
#include "slam/map/april_tag_file.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include <Eigen/Core>
#include <Eigen/LU>
#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

using json = nlohmann::json;

// Both rigidity tests in isRigidTagTransform use it: the determinant may differ from 1 by at most
// this, and the Frobenius norm of I - R·Rᵀ may be at most this.
constexpr double kTagRotationTolerance = 0.001;

// Every format problem goes through here, so all of them reach the caller as
// std::invalid_argument, while an unreadable file is reported as std::runtime_error by
// readAprilTagFile.
[[noreturn]] void tagFileError(const std::string &message) { throw std::invalid_argument(message); }

// "AprilTag with id=ID" followed by `rest`.
std::string tagText(int id, const std::string &rest) { return "AprilTag with id=" + std::to_string(id) + rest; }

// The containment test must come first, because nlohmann's const operator[] must not be given a
// missing key. A non-object element, such as a bare number in the array, is also reported as a
// missing key.
const json &tagMember(const json &element, const std::string &key) {
    if (!element.is_object() || !element.contains(key)) tagFileError("Json has no key: " + key);
    return element[key];
}

// A boolean counts as 0 or 1 and a fraction is truncated; ids outside int32 are refused rather
// than converted with undefined behaviour.
int readTagId(const json &element) {
    const json &value = tagMember(element, "id");
    // This check comes before is_number, which nlohmann reports as false for booleans, so true
    // reads as id 1.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (!value.is_number()) tagFileError("AprilTag \"id\" must be a number");
    // Example: 3.7 becomes 3 and -2.5 becomes -2, while 2147483648 then fails the range test
    // below.
    const double id = std::trunc(value.get<double>());
    if (!(id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max())) {
        tagFileError("AprilTag \"id\" is out of range");
    }
    return static_cast<int>(id);
}

// Element (i, j) is the j-th number of the i-th row.
Eigen::Matrix4d readTagMatrix(const json &element, const std::string &key, int id) {
    const json &rows = tagMember(element, key);
    if (!rows.is_array() || rows.size() != 4) tagFileError("x:792");
    Eigen::Matrix4d matrix;
    // Rows come from the outer array, so in the JSON [[1,0,0,5],…] the 5 lands at matrix(0, 3).
    for (int i = 0; i < 4; ++i) {
        const json &row = rows[i];
        if (!row.is_array() || row.size() != 4) tagFileError("x:797");
        for (int j = 0; j < 4; ++j) {
            if (!row[j].is_number()) tagFileError(tagText(id, " has a non-numeric tagToWorld element"));
            matrix(i, j) = row[j].get<double>();
        }
    }
    return matrix;
}

bool isRigidTagTransform(const Eigen::Matrix4d &matrix) {
    const Eigen::Matrix3d rotation = matrix.topLeftCorner<3, 3>();
    // A reflection has determinant -1 and a uniform scale of 2 has determinant 8, so both are
    // refused. The negated comparisons also refuse a NaN result.
    if (!(std::abs(rotation.determinant() - 1) <= kTagRotationTolerance)) return false;
    const Eigen::Matrix3d deviation = Eigen::Matrix3d::Identity() - rotation * rotation.transpose();
    if (!(deviation.norm() <= kTagRotationTolerance)) return false;
    // The bottom row must be exactly 0 0 0 1, with no tolerance.
    return matrix(3, 0) == 0 && matrix(3, 1) == 0 && matrix(3, 2) == 0 && matrix(3, 3) == 1;
}

} // namespace

std::vector<AprilTagDefinition> readAprilTagFile(const std::string &path) {
    if (!util::fileExists(path)) throw std::runtime_error("Cannot open file: " + path);
    std::string text;
    std::string problem;
    // The byte cap bounds how much is read. When the reader supplies a message, it replaces the
    // generic one.
    if (!util::readRegularFile(path, util::kMaxMetadataFileBytes, text, problem)) {
        throw std::runtime_error(problem.empty() ? "Cannot open file: " + path : problem + ".");
    }
    // With exceptions off, a parse error yields a discarded value instead of nlohmann's own
    // exception type, so it can be reported as std::invalid_argument naming the path.
    const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) tagFileError("Malformed AprilTag file: " + path);
    if (!root.is_array()) tagFileError("The AprilTag file must hold a JSON array: " + path);

    std::vector<AprilTagDefinition> definitions;
    std::unordered_set<int> ids;
    for (const json &element : root) {
        AprilTagDefinition definition;
        definition.id = readTagId(element);
        const Eigen::Matrix4d tagToWorld = readTagMatrix(element, "tagToWorld", definition.id);
        if (ids.count(definition.id)) tagFileError(tagText(definition.id, " is defined multiple times in " + path));
        if (!isRigidTagTransform(tagToWorld)) {
            tagFileError(tagText(definition.id, " has invalid invalid tagToWorld transformation matrix!"));
        }
        const json &size = tagMember(element, "size");
        if (!size.is_number()) tagFileError(tagText(definition.id, ": \"size\" must be a number"));
        // The tag pose estimate stops the process on a size of 0 or one beyond float range, and
        // a negative size never localises.
        const double length = size.get<double>();
        // Example: 1e-50 passes the first two tests but rounds to 0 as a float and is refused, and
        // 1e39 exceeds float range.
        if (!(length > 0 && length <= std::numeric_limits<float>::max() && static_cast<float>(length) > 0)) {
            tagFileError(tagText(definition.id, ": \"size\" must be a positive finite number"));
        }
        definition.size = static_cast<float>(length);
        const json &family = tagMember(element, "family");
        if (!family.is_string()) tagFileError(tagText(definition.id, ": \"family\" must be a string"));
        definition.family = family.get<std::string>();
        definition.tagToWorld = util::SE3<double, double>::fromMatrix(tagToWorld);
        definitions.push_back(std::move(definition));
        // The id is read from the stored element because `definition` has been moved from.
        ids.insert(definitions.back().id);
    }
    return definitions;
}

Eigen::Vector3d AprilTagDefinition::cornerPosition(int corner) const {
    // Example: size 0.2 gives h = 0.1, so corner 1 is (0.1, 0.1, 0) and corner 3 is (-0.1, -0.1,
    // 0).
    const double h = 0.5 * double(size);
    switch (corner) {
    case 0: return {-h, h, 0};
    case 1: return {h, h, 0};
    case 2: return {h, -h, 0};
    case 3: return {-h, -h, 0};
    default: util::fatal("AprilTag: invalid corner id: %d", corner);
    }
}

} // namespace slam
