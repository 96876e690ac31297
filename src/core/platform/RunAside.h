#pragma once
// Work run on a thread of its own while the caller goes on: its result, or the exception it ended
// with, comes through the future. When no thread can be had, the work runs on the calling thread
// before the call returns, so that a caller never loses work to a shortage of threads.

#include <future>
#include <memory>
#include <system_error>
#include <utility>

namespace Velmora::Platform {

template <class Work> auto runAside(Work work) -> std::future<decltype(work())> {
    // Shared, so that the work is still there to run here when no thread could take it.
    auto shared = std::make_shared<Work>(std::move(work));
    try {
        return std::async(std::launch::async, [shared] { return (*shared)(); });
    } catch (const std::system_error&) {
        std::packaged_task<decltype(work())()> here([shared] { return (*shared)(); });
        auto result = here.get_future();
        here();
        return result;
    }
}

} // namespace Velmora::Platform
