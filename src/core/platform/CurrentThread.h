#pragma once

#include <cstdint>

namespace Velmora {
namespace Platform {

// The kernel's id of the calling thread (gettid).
uint32_t getCurrentThreadID();

} // namespace Platform
} // namespace Velmora
