#pragma once
// The unique strings that name files and locations: the next value of a per-user counter, the
// time in whole seconds since 1970 and a random number below 10000, joined by "_", all in decimal
// ("17_1262700189_4711"). The counter makes them unique; time and chance keep apart strings of
// records whose counters were reset.

#include <cstdint>
#include <functional>
#include <string>

namespace Velmora {

// Adds one to the counter and returns the string of its new value. The caller owns the counter
// and holds its lock (the user record calls this under its own).
std::string generateUniqueString(uint32_t& counter);

// Where unique file names come from: the current user's record, which registers its generator
// once it is loaded (and null when it goes). Without one, asking for a name throws.
using UniqueStringSource = std::function<std::string()>;
void setUniqueStringSource(UniqueStringSource source);
std::string nextUniqueString();

} // namespace Velmora
