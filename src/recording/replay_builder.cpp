/*
 * Implements the fluent Replay::Builder. Each setter writes into the ReplayBuilderData behind the
 * builder's shared pointer and returns a copy of the builder. Because every copy shares that data,
 * a setter called on any copy changes what build() later reads.
 */
#include <utility>

#include "recording/internal_replay.hpp"

namespace recording {

ReplayBuilderData::ReplayBuilderData(std::string dataFolder, murvex::Vio::Builder vioBuilder)
    : dataFolder(std::move(dataFolder)), vioBuilder(std::move(vioBuilder)) {}

} // namespace recording

namespace murvex {

namespace {

// A reference dynamic_cast throws std::bad_cast when the data is not a ReplayBuilderData.
recording::ReplayBuilderData &fieldsOf(const std::shared_ptr<Replay::Builder::Data> &data) {
    return dynamic_cast<recording::ReplayBuilderData &>(*data);
}

} // namespace

Replay::~Replay() = default;
Replay::Builder::Data::~Data() = default;

Replay::Builder Replay::builder(const std::string &dataFolder, Vio::Builder vioBuilder) {
    return Builder(std::make_shared<recording::ReplayBuilderData>(dataFolder, std::move(vioBuilder)));
}

Replay::Builder::Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

Replay::Builder Replay::Builder::setFfmpeg(bool allowed) {
    fieldsOf(data).allowFfmpeg = allowed;
    return *this;
}

Replay::Builder Replay::Builder::setParametersPath(const std::string &path) {
    fieldsOf(data).parametersPath = path;
    return *this;
}

Replay::Builder Replay::Builder::setArguments(int argc, const char *const *argv) {
    std::vector<std::string> &arguments = fieldsOf(data).arguments;
    // A later call replaces the earlier arguments instead of appending to them.
    arguments.clear();
    // A null argv leaves the list empty. A null entry becomes an empty string, so the list keeps
    // argc entries.
    for (int i = 0; i < argc && argv != nullptr; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return *this;
}

Replay::Builder Replay::Builder::setTargetFrameRate(double framesPerSecond) {
    fieldsOf(data).targetFrameRate = framesPerSecond;
    return *this;
}

Replay::Builder Replay::Builder::setTargetFrameWidths(const std::vector<int> &widths) {
    fieldsOf(data).targetFrameWidths = widths;
    return *this;
}

} // namespace murvex
