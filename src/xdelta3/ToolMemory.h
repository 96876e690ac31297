#pragma once
// The tool's memory. A new tool process touches every page of its tables and buffers for the first
// time, and on a virtual machine those page faults are dear: the wrapper has the tool use less
// memory where that costs nothing in what it writes, and fewer, larger pages for the rest.
//
// - A delta's source is read into a buffer of -B bytes, 64 MiB unless told, and the encoder sizes
//   its source tables by that buffer, whatever the source's size: a delta of a 5 KB edit took
//   0.2 s of processor time, ten times what it takes with a buffer of the source's size. For a
//   source of at most SMALL_SOURCE_LIMIT the wrapper asks for a buffer of the source's size rounded
//   up to a power of two (at least the tool's least, 512 KiB). The whole source is still in the
//   buffer, so every match in it is still found: the tool wrote the same bytes as with its default
//   for every source tried up to 7 MiB, and for one of exactly 8 MiB a delta 3 bytes shorter.
//   Larger sources keep the default, where the buffer costs little beside the work.
// - glibc's malloc can back large allocations with transparent huge pages (the tunable
//   glibc.malloc.hugetlb=1, where the kernel leaves them to madvise), which makes the faults few:
//   an 8 MiB window took 30 % less processor time. The wrapper adds the tunable to those the tool
//   inherits; a setting of it that the caller made stands, and a glibc or kernel without it
//   ignores it.

#include <cstdint>
#include <string>

namespace CorvaneXdelta {

inline constexpr uint64_t LEAST_SOURCE_WINDOW = 512u << 10;
inline constexpr uint64_t SMALL_SOURCE_LIMIT = 8u << 20;

// The -B value for a delta whose source has this size; 0 leaves the tool's default.
inline uint64_t sourceWindowFor(uint64_t sourceSize) {
    if (sourceSize > SMALL_SOURCE_LIMIT)
        return 0;
    uint64_t window = LEAST_SOURCE_WINDOW;
    while (window < sourceSize)
        window *= 2;
    return window;
}

inline constexpr const char* TUNABLES_VARIABLE = "GLIBC_TUNABLES";
inline constexpr const char* HUGE_PAGES_TUNABLE = "glibc.malloc.hugetlb";

// The value of GLIBC_TUNABLES for the tool, given the caller's (null when unset): "name=value"
// pairs separated by colons.
inline std::string tunablesWithHugePages(const char* current) {
    const std::string given = current ? current : "";
    const std::string name = std::string(HUGE_PAGES_TUNABLE) + "=";
    for (size_t start = 0; start <= given.size();) {
        size_t end = given.find(':', start);
        if (end == std::string::npos)
            end = given.size();
        if (given.compare(start, name.size(), name) == 0)
            return given;
        start = end + 1;
    }
    return (given.empty() ? "" : given + ":") + name + "1";
}

} // namespace CorvaneXdelta
