#include "streams/crypto/RNGPool.h"

#include <cryptopp/osrng.h>
#include <mutex>

namespace Velmora {
namespace Cryptography {

RNGPool* rngPool = nullptr;

RNGPool::RNGPool() {
    free.push_back(std::make_unique<CryptoPP::AutoSeededRandomPool>());
}

RNGPool::~RNGPool() = default;

std::unique_ptr<CryptoPP::AutoSeededRandomPool> RNGPool::take() {
    {
        FunctionMutexLock hold(lock);
        if (!free.empty()) {
            std::unique_ptr<CryptoPP::AutoSeededRandomPool> generator = std::move(free.back());
            free.pop_back();
            return generator;
        }
    }
    // Seeding reads the kernel's generator; done outside the lock.
    return std::make_unique<CryptoPP::AutoSeededRandomPool>();
}

void RNGPool::give(std::unique_ptr<CryptoPP::AutoSeededRandomPool> generator) {
    FunctionMutexLock hold(lock);
    free.push_back(std::move(generator));
}

RNGPool::Checkout::Checkout(RNGPool& pool) : pool(pool), generator(pool.take()) {}

RNGPool::Checkout::~Checkout() {
    pool.give(std::move(generator));
}

bytes RNGPool::generateRandomBytes(uint32_t count) {
    bytes result(count, '\0');
    if (count == 0)
        return result;
    Checkout generator(*this);
    (*generator).GenerateBlock(reinterpret_cast<CryptoPP::byte*>(result.data()), count);
    return result;
}

bytes RNGPool::generateAESKey() {
    return generateRandomBytes(32);
}

uint32_t RNGPool::generateRandomWord32(uint32_t min, uint32_t max) {
    Checkout generator(*this);
    return (*generator).GenerateWord32(min, max);
}

std::string RNGPool::generateRandomString(uint32_t count) {
    std::string result;
    result.reserve(count);
    Checkout generator(*this);
    for (uint32_t i = 0; i < count; ++i) {
        CryptoPP::word32 v = (*generator).GenerateWord32(0, 35);
        result.push_back(static_cast<char>(v < 26 ? 97 + v : v + 22));
    }
    return result;
}

RNGPool* constructRNGPool() {
    return new RNGPool();
}

RNGPool& getRNGPool() {
    static std::once_flag created;
    std::call_once(created, [] {
        if (!rngPool)
            rngPool = constructRNGPool();
    });
    return *rngPool;
}

} // namespace Cryptography
} // namespace Velmora
