#include <stdexcept>

#include "recording/internal_replay.hpp"

namespace recording {

std::unique_ptr<InternalReplay> createInternalReplay(ReplayBuilderData &) {
    throw std::logic_error("not built yet");
}

} // namespace recording
