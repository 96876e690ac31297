#include "streams/crypto/RNGPool.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace Velmora {
namespace {

using Cryptography::getRNGPool;

TEST(RNGPoolTest, RandomBytesAndKeys) {
    EXPECT_EQ(getRNGPool().generateRandomBytes(0), "");
    bytes a = getRNGPool().generateRandomBytes(32);
    bytes b = getRNGPool().generateRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(getRNGPool().generateAESKey().size(), 32u);
}

TEST(RNGPoolTest, RandomStringsUseLowerCaseLettersAndDigitsOnly) {
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        std::string text = getRNGPool().generateRandomString(8);
        ASSERT_EQ(text.size(), 8u);
        for (char c : text) {
            ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << text;
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), 36u) << "1600 draws reach every one of the 36 characters";
    EXPECT_EQ(getRNGPool().generateRandomString(0), "");
}

TEST(RNGPoolTest, BoundedWordsStayInTheirClosedRange) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 500; ++i) {
        uint32_t v = getRNGPool().generateRandomWord32(5, 9);
        ASSERT_GE(v, 5u);
        ASSERT_LE(v, 9u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 5u) << "both ends are reachable";
    EXPECT_EQ(getRNGPool().generateWord32(7, 7), 7u);
}

TEST(RNGPoolTest, ThreadsEachGetAGeneratorOfTheirOwn) {
    std::vector<std::thread> threads;
    std::vector<std::set<std::string>> results(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                results[t].insert(getRNGPool().generateRandomBytes(16));
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> all;
    for (const auto& r : results)
        all.insert(r.begin(), r.end());
    EXPECT_EQ(all.size(), 400u) << "no two draws repeat";
}

} // namespace
} // namespace Velmora
