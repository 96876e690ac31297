#pragma once
// File operations of the platform layer.

#include <cstdio>

namespace Velmora {
namespace Platform {

// Flushes the stdio buffers of the file, then asks the kernel to write its data to the disk
// (fsync). Failures are logged as warnings, never thrown.
void hardFlush(FILE* file);
// hardFlush while the setting ALLOW_HARD_FLUSHES is true, else nothing.
void hardFlushIfAllowed(FILE* file);

} // namespace Platform
} // namespace Velmora
