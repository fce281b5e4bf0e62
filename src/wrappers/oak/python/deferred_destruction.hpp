#ifndef MURVEX_WRAPPERS_OAK_PYTHON_DEFERRED_DESTRUCTION_HPP
#define MURVEX_WRAPPERS_OAK_PYTHON_DEFERRED_DESTRUCTION_HPP

#include <functional>

namespace python {

// An owner whose last Python reference goes on a thread that its destruction joins or waits for
// (an engine thread inside a callback, a session's own device worker) is destroyed on a thread
// of its own instead, so that the thread it was dropped on can go on and end.
void destroyOnOwnThread(std::function<void()> destroy);

// Waits for every destruction handed over so far, and for those handed over meanwhile. For
// interpreter exit; called without the interpreter lock.
void waitForDeferredDestructions();

} // namespace python

#endif
