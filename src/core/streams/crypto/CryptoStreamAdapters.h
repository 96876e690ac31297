#pragma once
// Adapters between the program's byte streams and Crypto++ pipelines. Neither owns the stream it
// is given.

#include "streams/Streams.h"

#include <cryptopp/filters.h>
#include <cryptopp/simple.h>

namespace Velmora {
namespace Cryptography {

// The end of a pipeline: every block that reaches it is written to the stream. The end-of-message
// mark does not close or flush the stream, and flushing the sink does nothing.
class CryptoOutputStreamSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
public:
    explicit CryptoOutputStreamSink(OutputStream* stream) : stream(stream) {}

    // Blocking input only: non-blocking input fails with "Assertion failed.".
    size_t Put2(const CryptoPP::byte* data, size_t length, int messageEnd, bool blocking) override;

private:
    OutputStream* stream;
};

// The start of a pipeline: the constructor attaches the first filter and at once pumps the whole
// stream through it in 32768-byte blocks, then signals the end of the message down the pipeline.
// Partial pumping and the exhausted test are not supported ("Not implemented").
class CryptoInputStreamSource : public CryptoPP::Source {
public:
    static constexpr uint32_t BLOCK_SIZE = 32768;

    CryptoInputStreamSource(InputStream* stream, CryptoPP::BufferedTransformation* attachment);

    size_t Pump2(CryptoPP::lword& byteCount, bool blocking = true) override;
    size_t PumpMessages2(unsigned int& messageCount, bool blocking = true) override;
    size_t PumpAll2(bool blocking = true) override;
    bool SourceExhausted() const override;

    uint64_t getTotal() const { return total; }

private:
    InputStream* stream;
    uint64_t total = 0;
};

} // namespace Cryptography
} // namespace Velmora
