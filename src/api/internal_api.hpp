#ifndef MURVEX_API_INTERNAL_API_HPP
#define MURVEX_API_INTERNAL_API_HPP

namespace api {

// The engine's internal interface. Its nested records are declared here and defined in their
// own headers, so that a user of one record does not pull in the others.
class InternalAPI {
public:
    class CameraImpl; // api/camera_impl.hpp
    struct Output;    // api/output.hpp
    struct DebugParameters; // api/debug_parameters.hpp
};

} // namespace api

#endif
