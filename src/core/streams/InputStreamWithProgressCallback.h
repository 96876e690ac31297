#pragma once
// Wraps an input stream and tells a progress callback, at most once per 500 ms and only while the
// consumer keeps reading, that work goes on. Neither the stream nor the callback is owned.

#include "platform/Timer.h"
#include "streams/Streams.h"

namespace Velmora {

class ProgressCallback;

class InputStreamWithProgressCallback : public InputStream {
public:
    static constexpr uint64_t INTERVAL_MS = 500;

    // callback may be null: then the wrapper only passes reads through.
    InputStreamWithProgressCallback(InputStream* inner, ProgressCallback* callback);

    uint64_t getLength() const override { return inner->getLength(); }
    uint32_t read(char* buffer, uint32_t maximum) override;
    void close() override { inner->close(); }

private:
    Timer timer;
    InputStream* inner;
    ProgressCallback* callback;
};

} // namespace Velmora
