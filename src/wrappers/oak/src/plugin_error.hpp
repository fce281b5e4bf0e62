#ifndef MURVEX_WRAPPERS_OAK_SRC_PLUGIN_ERROR_HPP
#define MURVEX_WRAPPERS_OAK_SRC_PLUGIN_ERROR_HPP

namespace murvex {
namespace daiPlugin {

// Prints "Murvex ERROR: <message>" and throws std::runtime_error("Murvex <message>"); the
// message is formatted into a 256-byte buffer (longer ones are cut).
[[noreturn, gnu::format(printf, 1, 2)]] void pluginError(const char *format, ...);

} // namespace daiPlugin
} // namespace murvex

#endif
