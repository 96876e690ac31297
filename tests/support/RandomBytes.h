#pragma once
// Reproducible bytes for test data: the same size and seed give the same bytes on every run.

#include <cstdint>
#include <random>
#include <string>

namespace Velmora::Testing {

inline std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

} // namespace Velmora::Testing
