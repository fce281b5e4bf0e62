/*
 * Implements murvex::Frontend with empty bodies: configuration is ignored, detection leaves the
 * output points as they were, and tracking writes neither points nor status flags, so callers see
 * whatever their vectors already held.
 */
#ifndef MURVEX_TESTS_SUPPORT_IDLE_FRONTEND_HPP
#define MURVEX_TESTS_SUPPORT_IDLE_FRONTEND_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <murvex/frontend.hpp>

namespace test_support {

// A front end that finds and tracks nothing.
class IdleFrontend : public murvex::Frontend {
public:
    void configure(const std::string &) override {}
    void detectFeatures(int, int, const std::uint8_t *, std::vector<Point> &) override {}
    void trackFeatures(int, int, const std::uint8_t *, const std::uint8_t *, const std::vector<Point> &,
        std::vector<Point> &, std::vector<bool> &, bool) override {}
};

} // namespace test_support

#endif
