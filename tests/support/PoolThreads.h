#pragma once
// Ending a thread pool's threads in a test, so that none outlives what it served.

#include "platform/Thread.h"
#include "runtime/ThreadPool.h"
#include "support/Eventually.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace Velmora::Testing {

// Ends every thread of a thread pool and waits until they are gone.
inline void retireAllThreads(ThreadPool& pool) {
    std::vector<uint32_t> ids;
    for (ThreadPoolThread* thread : pool.getAllItems())
        ids.push_back(thread->threadId);
    pool.removeAllItems(-1);
    for (uint32_t id : ids)
        EXPECT_TRUE(eventually([id] { return !Thread::isRunning(id); }));
}

} // namespace Velmora::Testing
