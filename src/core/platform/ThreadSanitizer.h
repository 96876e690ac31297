#pragma once
// Hints for ThreadSanitizer about orderings it cannot see by itself, such as a thread's end
// observed by asking the kernel whether its id still exists. Outside a thread-checking build they
// are empty and cost nothing.

#if defined(__SANITIZE_THREAD__)
#define CORVANE_THREAD_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_THREAD_SANITIZER_BUILD 1
#endif
#endif

#ifdef CORVANE_THREAD_SANITIZER_BUILD
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace Velmora {
namespace Platform {

// What the calling thread did so far happens before whatever follows a later
// happenedAfter(address) in any thread.
inline void happensBefore([[maybe_unused]] const void* address) {
#ifdef CORVANE_THREAD_SANITIZER_BUILD
    __tsan_release(const_cast<void*>(address));
#endif
}

inline void happenedAfter([[maybe_unused]] const void* address) {
#ifdef CORVANE_THREAD_SANITIZER_BUILD
    __tsan_acquire(const_cast<void*>(address));
#endif
}

} // namespace Platform
} // namespace Velmora
