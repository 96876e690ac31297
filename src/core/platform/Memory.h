#pragma once
// The process's heap against the system's memory.

namespace Velmora {
namespace Platform {

// Hands the heap's free pages back to the system, in every thread's arena. Memory that one thread
// freed stays resident in its arena otherwise, however much the other threads then allocate in
// theirs: after the database's large page cache shrinks, that is most of it. Costs a walk over the
// free blocks, so for after a large release, not for every free. Never fails.
void returnFreeMemoryToSystem();

} // namespace Platform
} // namespace Velmora
