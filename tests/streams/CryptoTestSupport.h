#pragma once
// Helpers of the cryptography tests: the fixture key pairs and the independent implementations on
// the machine (the openssl command line, Python's zlib and hashlib) run as child processes.

#include "streams/crypto/Base64.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace Velmora::Testing {

// The pre-generated 2048-bit pairs (public exponent 17) under tests/data/crypto: "owner" and
// "other". Made once with openssl genpkey, stored as Base64 of DER (PKCS #8 and X.509).
inline std::string fixtureKey(const std::string& name) {
    const char* dataDir = std::getenv("CORVANE_TEST_DATA");
    std::filesystem::path root = dataDir ? dataDir : "tests/data";
    std::ifstream in(root / "crypto" / (name + ".txt"), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << "missing key fixture " << name;
    return text.str();
}
inline std::string ownerPublic() {
    return fixtureKey("owner_public");
}
inline std::string ownerPrivate() {
    return fixtureKey("owner_private");
}
inline std::string otherPublic() {
    return fixtureKey("other_public");
}
inline std::string otherPrivate() {
    return fixtureKey("other_private");
}

struct ToolResult {
    int exitCode = -1;
    std::string output;
};

// Runs a command line made of the test's own temporary paths and fixed options; returns its exit
// code and standard output.
inline ToolResult runTool(const std::string& command) {
    ToolResult result;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string toHex(const std::string& data) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : data) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

inline std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A key text as the DER file that openssl reads with -keyform DER.
inline std::filesystem::path writeDerKey(const std::filesystem::path& path, const std::string& keyText) {
    return writeFile(path, Cryptography::base64Decode(keyText));
}

// Deterministic bytes that do not compress well.
inline std::string patternBytes(size_t size, uint32_t seed = 1) {
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<char>(x);
    }
    return data;
}

} // namespace Velmora::Testing
