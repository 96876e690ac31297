#pragma once
// The source and sink of one bare control value on a buddy connection.

#include "platform/Exceptions.h"
#include "streams/Streams.h"

namespace Velmora {

class ControlTypeSocketDataIn : public SocketDataIn {
public:
    explicit ControlTypeSocketDataIn(ControlType code) : code(code) {}
    uint64_t getLength() const override { return 0; }
    uint32_t read(char*, uint32_t) override { return 0; }
    bool isControlType() const override { return true; }
    ControlType getControlType() const override { return code; }
    void close() override {}

private:
    ControlType code;
};

// Takes one control value; data is refused with InvalidArgException.
class ControlTypeSocketDataOut : public SocketDataOut {
public:
    void write(const char*, uint32_t) override { refuse(); }
    void write(const std::string&) override { refuse(); }
    void putControlType(ControlType value) override { code = value; }
    void close() override {}
    ControlType getControlType() const { return code; }

private:
    [[noreturn]] static void refuse() {
        THROW_EXCEPTION(InvalidArgException("Cannot put data as this value is a control type"));
    }
    ControlType code = ControlType::NOT_OK;
};

} // namespace Velmora
