#ifndef MURVEX_WRAPPERS_OAK_PYTHON_BINDING_ERROR_HPP
#define MURVEX_WRAPPERS_OAK_PYTHON_BINDING_ERROR_HPP

namespace python {

// An error the binding finds itself: prints "Murvex ERROR: <message>" and throws
// std::runtime_error("Murvex <message>"), which Python sees as RuntimeError. The message is
// formatted into a 256-byte buffer (longer ones are cut).
[[noreturn, gnu::format(printf, 1, 2)]] void bindingError(const char *format, ...);

} // namespace python

#endif
