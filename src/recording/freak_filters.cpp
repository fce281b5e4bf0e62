/*
 * Adds FREAK descriptor features to each input line from an upstream filter, reading one binary
 * file per camera and line. The parser filter finds its files either by a running line counter
 * under freak<camera>/ or by each frame's descriptor path, which it uses when info.json names a
 * layout for freak1/. It reads fixed-size records of 96 or 78 bytes. The detector filter reads
 * 84-byte records from freak-bin<camera>/ by counter. Every record starts with a 64-byte
 * descriptor followed by x and y as floats copied byte for byte.
 */
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "recording/input_filters.hpp"
#include "recording/recording_folder.hpp"
#include "util/bitmap.hpp"
#include "util/files.hpp"
#include "util/logging.hpp"
#include "util/strings.hpp"

namespace odometry {
namespace {

constexpr std::size_t kDescriptorBytes = 64;

enum RecordLayout { LAYOUT_96_BYTES = 0, LAYOUT_78_BYTES = 1 };

const std::map<std::string, int> &freakRecordLayouts() {
    // Maps each accepted layout text from info.json to a record layout code.
    static const std::map<std::string, int> layouts{{"64Bfffffii", LAYOUT_96_BYTES}, {"64BfffBB", LAYOUT_78_BYTES}};
    return layouts;
}

float floatAt(const char *record, std::size_t offset) {
    float value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

FreakDescriptorFeature featureOf(const char *record) {
    FreakDescriptorFeature feature;
    // Fields not read here are set to -1; callers fill in the ones their layout has.
    std::memcpy(feature.descriptor, record, kDescriptorBytes);
    feature.x = floatAt(record, 64);
    feature.y = floatAt(record, 68);
    feature.third = -1.0f;
    feature.size = -1.0f;
    feature.fifth = -1.0f;
    return feature;
}

// A descriptor file is read to its end: a device or FIFO in its place would never end.
void requireRegularFile(const std::string &path) {
    const std::string problem = util::regularFileProblem(path);
    if (!problem.empty()) throw std::runtime_error(problem + ".");
}

// The layout info.json names for "freak1/"; -1 when there is no usable info.json.
int layoutFromInfo(const std::string &folder) {
    const std::string path = util::formatString("%s/info.json", folder.c_str());
    std::string text;
    std::string problem;
    // A failed read without a problem text gives -1; a failed read with one throws.
    if (!util::readRegularFile(path, util::kMaxMetadataFileBytes, text, problem)) {
        if (problem.empty()) return -1;
        throw std::runtime_error("FREAK info.json: " + problem + ".");
    }
    // Parsed without exceptions, so text that is not valid JSON gives a non-object and -1.
    const nlohmann::json info = nlohmann::json::parse(text, nullptr, false);
    if (!info.is_object() || !info.contains("data")) return -1;
    for (const auto &entry : info["data"]) {
        if (!entry.is_object()) throw std::runtime_error("FREAK info.json: every \"data\" entry must be an object.");
        const auto name = entry.find("name");
        // Only the first entry named freak1/ decides; its layout must be one of the known texts,
        // or the constructor throws.
        if (name == entry.end() || *name != "freak1/") continue;
        const auto layout = entry.find("binary layout");
        if (layout == entry.end() || !layout->is_string()
            || !freakRecordLayouts().count(layout->get<std::string>())) {
            throw std::runtime_error("FREAK info.json: unknown \"binary layout\" for freak1/.");
        }
        return freakRecordLayouts().at(layout->get<std::string>());
    }
    return -1;
}

class FilterFreakParser : public InputFilter {
public:
    FilterFreakParser(InputFilterPtr upstream, std::string folder)
        : upstream(std::move(upstream)), folder(std::move(folder)) {
        // Without a usable info.json, counter naming and the 96-byte layout stay in force.
        const int layout = layoutFromInfo(this->folder);
        if (layout >= 0) {
            layoutCode = layout;
            counterNaming = false;
        }
    }

    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) return false;
        // Lines without images or frames pass through unchanged and do not advance the counter.
        if (!line.hasImages || !line.hasFrames) return true;
        for (std::size_t i = 0; i < line.frames.size(); ++i) {
            InputLineFrame &entry = line.frames[i];
            entry.freakFeatures.clear();
            std::string path;
            if (counterNaming) {
                // Camera index i reads folder freak<i + 1>, and line counter 12 gives the file
                // 00000012.bin.
                const std::string cameraFolder = util::formatString("%s/freak%zu", folder.c_str(), i + 1);
                path = util::formatString("%s/%08zu.bin", cameraFolder.c_str(), static_cast<std::size_t>(counter));
            } else if (entry.descriptorPath.empty()) {
                continue;
            } else {
                path = recording::resolveInsideFolder(folder, entry.descriptorPath, "FREAK descriptor path");
            }
            readFile(path, entry);
        }
        ++counter;
        return true;
    }

private:
    void readFile(const std::string &path, InputLineFrame &entry) {
        requireRegularFile(path);
        std::ifstream file(path, std::ios::binary);
        // A file that cannot be opened leaves the list empty without an error.
        if (!file) return;
        const std::size_t recordBytes = layoutCode == LAYOUT_96_BYTES ? 96 : 78;
        // Sized for the larger layout; only recordBytes are read into it each time.
        char record[96];
        // A trailing partial record makes the read fail and is ignored.
        while (file.read(record, static_cast<std::streamsize>(recordBytes))) {
            FreakDescriptorFeature feature = featureOf(record);
            // Records with non-finite x or y are skipped with a warning.
            if (!std::isfinite(feature.x) || !std::isfinite(feature.y)) {
                util::warn("Non-finite point coordinates: [%f, %f].", feature.x, feature.y);
                continue;
            }
            feature.third = floatAt(record, 72);
            // The 96-byte layout stores the size as a float at offset 76, the 78-byte layout as an
            // unsigned byte at offset 77.
            feature.size = layoutCode == LAYOUT_96_BYTES ? floatAt(record, 76)
                                                         : static_cast<float>(static_cast<unsigned char>(record[77]));
            entry.freakFeatures.push_back(feature);
        }
    }

    InputFilterPtr upstream;
    std::string folder;
    std::uint64_t counter = 0;
    int layoutCode = LAYOUT_96_BYTES;
    bool counterNaming = true;
};

class FilterFreakDetector : public InputFilter {
public:
    FilterFreakDetector(InputFilterPtr upstream, std::string folder)
        : upstream(std::move(upstream)), folder(std::move(folder)) {}

    bool readLine(InputLine &line) override {
        if (!upstream->readLine(line)) return false;
        if (!line.hasImages || !line.hasFrames) return true;
        for (std::size_t i = 0; i < line.frames.size(); ++i) {
            // Only cameras with an image in this line are read.
            if (!line.images.count(static_cast<int>(i))) continue;
            InputLineFrame &entry = line.frames[i];
            entry.freakFeatures.clear();
            const std::string cameraFolder = util::formatString("%s/freak-bin%zu", folder.c_str(), i + 1);
            const std::string path =
                util::formatString("%s/%08zu.bin", cameraFolder.c_str(), static_cast<std::size_t>(counter));
            requireRegularFile(path);
            std::ifstream file(path, std::ios::binary);
            // Unlike the parser, a file that cannot be opened throws here.
            if (!file) throw std::runtime_error("Built without FREAK detector support.");
            char record[84];
            while (file.read(record, sizeof(record))) {
                FreakDescriptorFeature feature = featureOf(record);
                feature.third = floatAt(record, 72);
                // Detector records also carry a float at offset 80, while the size stays -1.
                feature.fifth = floatAt(record, 80);
                entry.freakFeatures.push_back(feature);
            }
        }
        // The counter advances once per line with images and frames, whichever cameras had images.
        ++counter;
        return true;
    }

private:
    InputFilterPtr upstream;
    std::string folder;
    std::uint64_t counter = 0;
};

} // namespace

InputFilterPtr createFreakParserFilter(InputFilterPtr upstream, const std::string &folder) {
    return std::make_shared<FilterFreakParser>(std::move(upstream), folder);
}

InputFilterPtr createFreakDetectorFilter(InputFilterPtr upstream, const std::string &folder) {
    return std::make_shared<FilterFreakDetector>(std::move(upstream), folder);
}

} // namespace odometry
