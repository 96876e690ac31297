#pragma once
// Byte strings as readable hex ("0A FF 00") for golden-byte tests, and back.

#include <string>

namespace Velmora::Testing {

inline std::string hex(const std::string& data) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The inverse of hex: pairs of hex digits separated by one blank.
inline std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace Velmora::Testing
