#pragma once
// The process-wide pool of random generators. Every operation that needs randomness checks one
// generator out for its own duration (RNGPool::Checkout), so no generator is ever used by two
// threads at once. It is an object pool: it keeps one generator, makes more on demand without an
// upper limit, and trims the extra ones once they have gone unused for 10000 ms.

#include "runtime/Pool.h"
#include "streams/Bytes.h"

#include <cstdint>
#include <string>

namespace CryptoPP {
class AutoSeededRandomPool;
}

namespace Velmora {
namespace Cryptography {

class RNGPool : public Pool<CryptoPP::AutoSeededRandomPool> {
public:
    // Holds no generator yet: the first check-out's upkeep makes one.
    RNGPool();
    ~RNGPool() override;

    // One generator, lent for the lifetime of this object and returned by its destructor, also
    // when an exception unwinds it.
    class Checkout {
    public:
        explicit Checkout(RNGPool& pool) : scope(pool.autoCheckout(false)) {}
        Checkout(const Checkout&) = delete;
        Checkout& operator=(const Checkout&) = delete;
        CryptoPP::AutoSeededRandomPool& operator*() const { return *scope.item; }

    private:
        PoolAutoCheckin<CryptoPP::AutoSeededRandomPool> scope;
    };

    bytes generateRandomBytes(uint32_t count);
    bytes generateAESKey(); // 32 random bytes
    // Uniform over the closed range [min, max].
    uint32_t generateRandomWord32(uint32_t min, uint32_t max);
    uint32_t generateWord32(uint32_t min, uint32_t max) { return generateRandomWord32(min, max); }
    // count characters, each uniformly one of a-z and 0-9.
    std::string generateRandomString(uint32_t count);

protected:
    CryptoPP::AutoSeededRandomPool* createItem() override;
    void destroyItem(CryptoPP::AutoSeededRandomPool* generator) override;
    bool testItem(CryptoPP::AutoSeededRandomPool*) override { return true; }
};

// Set once by the root object (constructRNGPool when still empty) and never replaced.
extern RNGPool* rngPool;
RNGPool* constructRNGPool();
// rngPool, created here on first use when nothing has created it yet.
RNGPool& getRNGPool();

} // namespace Cryptography
} // namespace Velmora
