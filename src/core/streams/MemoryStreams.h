#pragma once
// Streams without a file behind them: a source over a private copy of a byte string, a sink that
// appends to the caller's string, a sink that discards, and a source that has a length but no
// data (for asking a chain of transforming streams for its total length).

#include "streams/Streams.h"

#include <cstddef>
#include <string>

namespace Velmora {

class MemoryInputStream : public InputStream {
public:
    explicit MemoryInputStream(const std::string& data) : data(data) {}
    explicit MemoryInputStream(std::string&& data) : data(std::move(data)) {}

    uint64_t getLength() const override { return data.size(); }
    uint32_t read(char* buffer, uint32_t maximum) override;
    void close() override {}

private:
    std::string data;
    size_t position = 0;
};

// Appends every write to a string that the caller owns and that outlives the stream.
class MemoryOutputStream : public OutputStream {
public:
    explicit MemoryOutputStream(std::string* target) : target(target) {}

    using OutputStream::write;
    void write(const char* bytes, uint32_t length) override { target->append(bytes, length); }
    void close() override {}

private:
    std::string* target;
};

class NullOutputStream : public OutputStream {
public:
    using OutputStream::write;
    void write(const char*, uint32_t) override {}
    void close() override {}
};

// Reports a length and refuses to be read ("Not supported").
class DummyLengthInputStream : public InputStream {
public:
    explicit DummyLengthInputStream(uint64_t length) : length(length) {}

    uint64_t getLength() const override { return length; }
    uint32_t read(char* buffer, uint32_t maximum) override;
    void close() override {}

private:
    uint64_t length;
};

} // namespace Velmora
