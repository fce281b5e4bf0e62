#include "wrappers/oak/python/deferred_destruction.hpp"

#include <cstdio>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace python {
namespace {

struct Destruction {
    std::thread thread;
    bool done = false;
};

std::mutex destructionsMutex;
std::list<Destruction> destructions;

// Those that have ended, taken out for joining; the caller holds the mutex.
std::list<Destruction> takeEnded() {
    std::list<Destruction> ended;
    for (auto it = destructions.begin(); it != destructions.end();) {
        const auto next = std::next(it);
        if (it->done) ended.splice(ended.end(), destructions, it);
        it = next;
    }
    return ended;
}

void joinAll(std::list<Destruction> &list) {
    for (Destruction &destruction : list) destruction.thread.join();
}

} // namespace

void destroyOnOwnThread(std::function<void()> destroy) {
    std::list<Destruction> ended;
    {
        std::lock_guard<std::mutex> lock(destructionsMutex);
        ended = takeEnded();
        destructions.emplace_back();
        const auto entry = std::prev(destructions.end());
        try {
            // The entry stays in the list until the thread has marked it done under the mutex.
            entry->thread = std::thread([entry, destroy = std::move(destroy)] {
                try {
                    destroy();
                } catch (const std::exception &error) {
                    std::fprintf(stderr, "Murvex ERROR: releasing an object failed: %s\n", error.what());
                }
                std::lock_guard<std::mutex> done(destructionsMutex);
                entry->done = true;
            });
        } catch (const std::system_error &error) {
            // Without a thread the object is left alive: destroying it here would never return.
            destructions.erase(entry);
            std::fprintf(stderr, "Murvex ERROR: an object released on its own thread is kept: %s\n", error.what());
        }
    }
    joinAll(ended);
}

void waitForDeferredDestructions() {
    for (;;) {
        std::list<Destruction> pending;
        {
            std::lock_guard<std::mutex> lock(destructionsMutex);
            if (destructions.empty()) return;
            pending.swap(destructions);
        }
        joinAll(pending);
    }
}

} // namespace python
