#pragma once
// Many small independent system calls (the flushes and opens of a batch of files) shared out over
// threads that the process keeps. A thread started and ended for every batch cost more than the
// work it took on: each one that ends gives its stack back to the kernel, and that stops every
// other thread of the process for a moment, hundreds of times a second in a restore of many files.

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace Velmora::Platform {

// each(i) for every i below count, on the calling thread and on up to `helpers` of the shared
// threads at once; returns once every item is done. Whichever thread is free takes the next
// item. When no thread can be had, the calling thread does them all. each runs on several threads
// at once for different items and must not throw.
void forEachOnHelpers(size_t count, size_t helpers, const std::function<void(size_t)>& each);

// The same for items that may throw: every item is done, and what each one threw is in its place
// in the result (null where it threw nothing).
std::vector<std::exception_ptr> forEachOnHelpersCatching(size_t count, size_t helpers,
                                                         const std::function<void(size_t)>& each);

// The same again, then what the first item that threw, in item order, threw is thrown again.
void forEachOnHelpersOrThrow(size_t count, size_t helpers, const std::function<void(size_t)>& each);

// How many threads to ask for `count` items: one for every `perHelper` items, never more than `most`.
constexpr size_t helpersFor(size_t count, size_t perHelper, size_t most) {
    const size_t wanted = perHelper == 0 ? 0 : count / perHelper;
    return wanted < most ? wanted : most;
}

} // namespace Velmora::Platform
