#pragma once
// The process-wide pool of random generators. Every operation that needs randomness checks one
// generator out for its own duration (RNGPool::Checkout), so no generator is ever used by two
// threads at once; the pool keeps at least one and makes more on demand, without an upper limit.

#include "platform/Mutex.h"
#include "streams/Bytes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CryptoPP {
class AutoSeededRandomPool;
}

namespace Velmora {
namespace Cryptography {

class RNGPool {
public:
    RNGPool();
    ~RNGPool();
    RNGPool(const RNGPool&) = delete;
    RNGPool& operator=(const RNGPool&) = delete;

    // One generator, lent for the lifetime of this object and returned by its destructor, also
    // when an exception unwinds it.
    class Checkout {
    public:
        explicit Checkout(RNGPool& pool);
        ~Checkout();
        Checkout(const Checkout&) = delete;
        Checkout& operator=(const Checkout&) = delete;
        CryptoPP::AutoSeededRandomPool& operator*() const { return *generator; }

    private:
        RNGPool& pool;
        std::unique_ptr<CryptoPP::AutoSeededRandomPool> generator;
    };

    bytes generateRandomBytes(uint32_t count);
    bytes generateAESKey(); // 32 random bytes
    // Uniform over the closed range [min, max].
    uint32_t generateRandomWord32(uint32_t min, uint32_t max);
    uint32_t generateWord32(uint32_t min, uint32_t max) { return generateRandomWord32(min, max); }
    // count characters, each uniformly one of a-z and 0-9.
    std::string generateRandomString(uint32_t count);

private:
    std::unique_ptr<CryptoPP::AutoSeededRandomPool> take();
    void give(std::unique_ptr<CryptoPP::AutoSeededRandomPool> generator);

    Mutex lock;
    std::vector<std::unique_ptr<CryptoPP::AutoSeededRandomPool>> free;
};

// Set once by the root object (constructRNGPool when still empty) and never replaced.
extern RNGPool* rngPool;
RNGPool* constructRNGPool();
// rngPool, created here on first use when nothing has created it yet.
RNGPool& getRNGPool();

} // namespace Cryptography
} // namespace Velmora
