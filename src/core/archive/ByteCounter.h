#pragma once
// A running total of bytes that several threads add to and take from at once. Each change is one
// indivisible step on the 64-bit value, so no update is lost; taking more than the total leaves 0
// and reports it, so a total never wraps round to a huge figure.

#include <atomic>
#include <cstdint>

namespace Velmora {

class ByteCounter {
public:
    uint64_t get() const { return value.load(); }
    void set(uint64_t bytes) { value.store(bytes); }
    void add(uint64_t bytes) { value.fetch_add(bytes); }
    // Takes the bytes; false, with the total set to 0, when it held fewer.
    bool subtract(uint64_t bytes) {
        uint64_t current = value.load();
        for (;;) {
            const bool enough = current >= bytes;
            if (value.compare_exchange_weak(current, enough ? current - bytes : 0))
                return enough;
        }
    }

private:
    std::atomic<uint64_t> value{0};
};

} // namespace Velmora
