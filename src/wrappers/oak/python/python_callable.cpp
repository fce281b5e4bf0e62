/*
 * Shared counters let interpreter exit refuse new passes and wait out running ones; a per-thread
 * depth marks threads inside engine callbacks.
 */
#include "wrappers/oak/python/python_callable.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace python {
namespace {

std::atomic<bool> passesRefused{false};
std::atomic<int> passesInProgress{0};
// Counts nested EngineCallbackScope objects per thread, so active() stays true until the outermost
// one ends.
thread_local int engineCallbackDepth = 0;

} // namespace

InterpreterPass::InterpreterPass() {
    // Count first, then look: the exit handler refuses first, then waits for the count.
    passesInProgress.fetch_add(1);
    isGranted = !passesRefused.load();
    // A refused pass drops its count at once, so refuseAll never waits on it.
    if (!isGranted) passesInProgress.fetch_sub(1);
}

InterpreterPass::~InterpreterPass() {
    if (isGranted) passesInProgress.fetch_sub(1);
}

EngineCallbackScope::EngineCallbackScope() { ++engineCallbackDepth; }

EngineCallbackScope::~EngineCallbackScope() { --engineCallbackDepth; }

bool EngineCallbackScope::active() { return engineCallbackDepth > 0; }

void InterpreterPass::refuseAll() {
    passesRefused.store(true);
    while (passesInProgress.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace python
