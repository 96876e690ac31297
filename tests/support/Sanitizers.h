#pragma once
// Which sanitizer the test program was built with: a few tests must expect the sanitizer's own
// report, or cannot run under it at all (an address-space limit next to the shadow memory).

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define CORVANE_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(CORVANE_TEST_ASAN)
#define CORVANE_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(CORVANE_TEST_TSAN)
#define CORVANE_TEST_TSAN 1
#endif
#endif

namespace Velmora {
namespace Testing {

#ifdef CORVANE_TEST_ASAN
inline constexpr bool UNDER_ADDRESS_SANITIZER = true;
#else
inline constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif
#ifdef CORVANE_TEST_TSAN
inline constexpr bool UNDER_THREAD_SANITIZER = true;
#else
inline constexpr bool UNDER_THREAD_SANITIZER = false;
#endif
inline constexpr bool UNDER_A_SANITIZER = UNDER_ADDRESS_SANITIZER || UNDER_THREAD_SANITIZER;

} // namespace Testing
} // namespace Velmora
