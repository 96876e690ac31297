// The cost of turning 2 MiB chunk payloads into the signed, encrypted chunk format (encrypt +
// sign) and back (verify + decrypt), against a baseline of OpenSSL's EVP AES-256-CBC plus SHA-1
// over the same buffers; and the peak memory of encoding a 64 MiB file chunk by chunk.
//
// Run: cmake --preset bench && cmake --build --preset bench && build/bench/bench/bench_chunk_crypto

#include "platform/FilePath.h"
#include "streams/CopyStream.h"
#include "streams/FileStreams.h"
#include "streams/MemoryStreams.h"
#include "streams/crypto/Base64.h"
#include "streams/crypto/DecryptFile.h"
#include "streams/crypto/EncryptedFile.h"
#include "streams/crypto/RNGPool.h"
#include "streams/crypto/RSA.h"
#include "streams/crypto/SignedFile.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using namespace Velmora;
using namespace Velmora::Cryptography;

namespace {

constexpr size_t CHUNK = 2097152;
constexpr uint32_t READ_SIZE = 131072; // the block size of the program's stream copy

struct Keys {
    std::string publicKey, privateKey, fileKey;
    Keys() {
        generateKeyPair(publicKey, privateKey);
        fileKey = getRNGPool().generateAESKey();
    }
};

const Keys& keys() {
    static Keys k;
    return k;
}

std::string payload() {
    static std::string p = getRNGPool().generateRandomBytes(CHUNK);
    return p;
}

// A source over a buffer the caller keeps, so that the measurement is of the crypto streams
// and not of copying the payload into a MemoryInputStream first.
class ViewInputStream : public InputStream {
public:
    explicit ViewInputStream(const std::string& data) : data(data) {}
    uint64_t getLength() const override { return data.size(); }
    uint32_t read(char* buffer, uint32_t maximum) override {
        size_t n = std::min<size_t>(maximum, data.size() - position);
        std::memcpy(buffer, data.data() + position, n);
        position += n;
        return static_cast<uint32_t>(n);
    }
    void close() override {}

private:
    const std::string& data;
    size_t position = 0;
};

const std::string& userHeader() {
    static std::string h(60, 'h'); // about the size of an encoded chunk record
    return h;
}

size_t encodeInto(const std::string& plain, std::string& out) {
    EmbdeddedSignedInputStream in(
        new EncryptedInputStream(new ViewInputStream(plain), keys().fileKey, userHeader()),
        keys().privateKey);
    out.resize(in.getLength());
    size_t at = 0;
    while (uint32_t n =
               in.read(out.data() + at, static_cast<uint32_t>(std::min<size_t>(READ_SIZE, out.size() - at))))
        at += n;
    return at;
}

void BM_EncodeChunk(benchmark::State& state) {
    const std::string plain = payload();
    std::string out;
    for (auto _ : state) {
        encodeInto(plain, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CHUNK);
}

void BM_DecodeChunk(benchmark::State& state) {
    std::string chunk;
    encodeInto(payload(), chunk);
    std::string plain;
    plain.reserve(CHUNK + 16);
    for (auto _ : state) {
        plain.clear();
        ViewInputStream in(chunk);
        MemoryOutputStream out(&plain);
        decryptStream(in, keys().fileKey, &keys().publicKey, out, nullptr);
        benchmark::DoNotOptimize(plain.data());
    }
    if (plain != payload())
        state.SkipWithError("decoded chunk differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CHUNK);
}

// The baseline: the same symmetric work with OpenSSL, AES-256-CBC over the payload and SHA-1 over
// the ciphertext, in one pass of the same read size. With a key, the SHA-1 digest is also signed
// (encrypting) or the signature checked (decrypting) with OpenSSL's RSA, for comparison with the
// whole of our work.
std::string opensslPass(bool encrypt, const unsigned char* key, const unsigned char* iv,
                        const std::string& in, std::string& out, EVP_PKEY* rsa = nullptr,
                        const std::string& signature = "") {
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_CipherInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
    if (!rsa)
        EVP_DigestInit_ex(digest, EVP_sha1(), nullptr);
    else if (encrypt)
        EVP_DigestSignInit(digest, nullptr, EVP_sha1(), nullptr, rsa);
    else
        EVP_DigestVerifyInit(digest, nullptr, EVP_sha1(), nullptr, rsa);
    out.resize(in.size() + 16);
    size_t written = 0;
    for (size_t at = 0; at < in.size(); at += READ_SIZE) {
        int n = static_cast<int>(std::min<size_t>(READ_SIZE, in.size() - at));
        int len = 0;
        auto* target = reinterpret_cast<unsigned char*>(out.data()) + written;
        EVP_CipherUpdate(cipher, target, &len, reinterpret_cast<const unsigned char*>(in.data()) + at, n);
        // Encryption signs the ciphertext it makes; decryption checks the ciphertext it reads.
        EVP_DigestUpdate(digest, encrypt ? target : reinterpret_cast<const unsigned char*>(in.data()) + at,
                         encrypt ? static_cast<size_t>(len) : static_cast<size_t>(n));
        written += static_cast<size_t>(len);
    }
    int len = 0;
    EVP_CipherFinal_ex(cipher, reinterpret_cast<unsigned char*>(out.data()) + written, &len);
    if (encrypt)
        EVP_DigestUpdate(digest, out.data() + written, static_cast<size_t>(len));
    written += static_cast<size_t>(len);
    out.resize(written);
    std::string result;
    if (!rsa) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLength = 0;
        EVP_DigestFinal_ex(digest, md, &mdLength);
    } else if (encrypt) {
        size_t length = 512;
        result.resize(length);
        EVP_DigestSignFinal(digest, reinterpret_cast<unsigned char*>(result.data()), &length);
        result.resize(length);
    } else {
        int ok = EVP_DigestVerifyFinal(digest, reinterpret_cast<const unsigned char*>(signature.data()),
                                       signature.size());
        result = ok == 1 ? "ok" : "bad";
    }
    EVP_MD_CTX_free(digest);
    EVP_CIPHER_CTX_free(cipher);
    return result;
}

EVP_PKEY* opensslKey(bool isPrivate) {
    const std::string der = base64Decode(isPrivate ? keys().privateKey : keys().publicKey);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return isPrivate ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()))
                     : d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

void BM_BaselineEncryptAndDigest(benchmark::State& state) {
    const bool withRSA = state.range(0) != 0;
    EVP_PKEY* rsa = withRSA ? opensslKey(true) : nullptr;
    const std::string plain = payload();
    const std::string iv = getRNGPool().generateRandomBytes(16);
    const auto* key = reinterpret_cast<const unsigned char*>(keys().fileKey.data());
    std::string out;
    for (auto _ : state) {
        std::string signature =
            opensslPass(true, key, reinterpret_cast<const unsigned char*>(iv.data()), plain, out, rsa);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(signature.data());
    }
    EVP_PKEY_free(rsa);
    state.SetLabel(withRSA ? "and RSA sign" : "");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CHUNK);
}

void BM_BaselineDigestAndDecrypt(benchmark::State& state) {
    const bool withRSA = state.range(0) != 0;
    EVP_PKEY* signing = withRSA ? opensslKey(true) : nullptr;
    EVP_PKEY* checking = withRSA ? opensslKey(false) : nullptr;
    const std::string iv = getRNGPool().generateRandomBytes(16);
    const auto* key = reinterpret_cast<const unsigned char*>(keys().fileKey.data());
    std::string ciphertext, plain;
    std::string signature = opensslPass(true, key, reinterpret_cast<const unsigned char*>(iv.data()),
                                        payload(), ciphertext, signing);
    std::string verdict;
    for (auto _ : state) {
        verdict = opensslPass(false, key, reinterpret_cast<const unsigned char*>(iv.data()), ciphertext,
                              plain, checking, signature);
        benchmark::DoNotOptimize(plain.data());
    }
    if (plain != payload() || (withRSA && verdict != "ok"))
        state.SkipWithError("baseline round trip differs");
    EVP_PKEY_free(signing);
    EVP_PKEY_free(checking);
    state.SetLabel(withRSA ? "and RSA verify" : "");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CHUNK);
}

// ---- peak memory of encoding a file chunk by chunk

long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Starts a new peak-RSS window (Linux: writing 5 to clear_refs resets VmHWM to the current RSS).
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// Encodes a 64 MiB file the way chunks leave the program: one window of the file per chunk,
// through encryption and signing, copied in 128 KiB blocks into a chunk file.
void BM_EncodeFileChunkByChunkPeakMemory(benchmark::State& state) {
    constexpr uint64_t FILE_SIZE = 64ull << 20;
    char folderTemplate[] = "/tmp/corvane-bench-XXXXXX";
    const std::string folder = mkdtemp(folderTemplate);
    const FilePath source(folder + "/version");
    const FilePath chunkFile(folder + "/chunk");
    {
        FileOutputStream out(source, false, false);
        std::string block = getRNGPool().generateRandomBytes(1 << 20);
        for (uint64_t i = 0; i < FILE_SIZE >> 20; ++i)
            out.write(block);
    }
    keys();
    long growthKiB = 0, startKiB = 0;
    for (auto _ : state) {
        startKiB = residentKiB();
        bool windowed = resetPeak();
        for (uint64_t offset = 0; offset < FILE_SIZE; offset += CHUNK) {
            EmbdeddedSignedInputStream in(
                new EncryptedInputStream(new PartialFileInputStream(source, offset, CHUNK), keys().fileKey,
                                         userHeader()),
                keys().privateKey);
            FileOutputStream out(chunkFile, false, false);
            copyStream(in, out);
        }
        if (windowed)
            growthKiB = std::max(growthKiB, peakResidentKiB() - startKiB);
        else
            state.SkipWithError("cannot reset the peak RSS (/proc/self/clear_refs)");
    }
    state.counters["peak_growth_MiB"] = static_cast<double>(growthKiB) / 1024.0;
    state.counters["chunk_sizes"] = static_cast<double>(growthKiB) * 1024.0 / CHUNK;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
    std::remove(chunkFile.toUTF8().c_str());
    std::remove(source.toUTF8().c_str());
    rmdir(folder.c_str());
}

} // namespace

// A small chunk (4 KiB, a typical small file) is dominated by its signature: the streams' own
// encoding against Crypto++'s signature alone, which decodes the key text at every call; and the
// streams' encoding on eight threads at once, each item's time the wall time over all threads.
void BM_EncodeSmallChunk(benchmark::State& state) {
    const std::string plain = payload().substr(0, 4096);
    std::string out;
    for (auto _ : state) {
        encodeInto(plain, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_BaselineCryptoPPSignSmall(benchmark::State& state) {
    const std::string plain = payload().substr(0, 4096);
    for (auto _ : state)
        benchmark::DoNotOptimize(sign(keys().privateKey, plain));
}

BENCHMARK(BM_EncodeSmallChunk)->Unit(benchmark::kMicrosecond);
// As the disk location's eight writing threads encode: every thread signs with the one key.
BENCHMARK(BM_EncodeSmallChunk)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BaselineCryptoPPSignSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeFileChunkByChunkPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncodeChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineEncryptAndDigest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineDigestAndDecrypt)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
