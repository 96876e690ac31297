#pragma once
// bytes: the program's byte-string type for keys, check values, tokens and chunk data. It is a
// std::string of raw bytes (zero bytes allowed, no terminator implied) under a name of its own,
// so that signatures can say "raw bytes" while the two convert freely in both directions.
// Ordering and equality are those of std::string, which compares byte-wise as unsigned char.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace Velmora {

class bytes : public std::string {
public:
    using std::string::string;
    bytes() = default;
    bytes(const std::string& text) : std::string(text) {}
    bytes(std::string&& text) noexcept : std::string(std::move(text)) {}

    const std::string& str() const { return *this; }
};

} // namespace Velmora

template <> struct std::hash<Velmora::bytes> {
    std::size_t operator()(const Velmora::bytes& value) const noexcept {
        return std::hash<std::string>()(value);
    }
};
