#pragma once
// A FIFO that no process writes to: a blocking open for reading waits for ever for a writer. A
// test hands it to code that must refuse it at once; should the code block instead, a writer is
// opened and closed, which lets the blocked open return, so a broken build fails rather than
// hanging the suite.

#include "support/Eventually.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Velmora::Testing {

class FifoWithoutWriter {
public:
    explicit FifoWithoutWriter(std::filesystem::path path) : fifo(std::move(path)) {
        if (mkfifo(fifo.c_str(), 0600) != 0)
            throw std::runtime_error("cannot make the FIFO " + fifo.string());
    }

    const std::filesystem::path& path() const { return fifo; }

    // Runs the call on a thread of its own; true when it returned without a writer coming.
    bool returnsWithoutAWriter(const std::function<void()>& call) const {
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            call();
            returned.store(true);
        });
        const bool byItself = eventually([&] { return returned.load(); });
        while (!returned.load()) {
            // Non-blocking: succeeds only while a reader waits in its open.
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                close(writer);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        caller.join();
        return byItself;
    }

private:
    std::filesystem::path fifo;
};

} // namespace Velmora::Testing
