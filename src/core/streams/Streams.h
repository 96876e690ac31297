#pragma once
// The two interfaces that every value source and sink of the program implements, and their
// byte-carrying branches. A buddy connection sends from a SocketDataIn and receives into a
// SocketDataOut; a bare control value travels as a source that answers isControlType with true.
// InputStream and OutputStream are the sources and sinks of bytes: memory, files, windows of
// files, encryption and signatures.
//
// Streams are single-threaded objects. Reads are pull-based into caller-supplied buffers; a read
// may deliver fewer bytes than asked, and 0 means the end of the stream.

#include "streams/Bytes.h"
#include "streams/ControlType.h"

#include <cstdint>
#include <string>

namespace Velmora {

class SocketDataIn {
public:
    virtual ~SocketDataIn() = default;
    // The number of bytes the source delivers, known before anything is read.
    virtual uint64_t getLength() const = 0;
    // Copies up to maximum bytes into buffer; returns the count delivered, 0 at the end.
    virtual uint32_t read(char* buffer, uint32_t maximum) = 0;
    virtual bool isControlType() const = 0;
    virtual ControlType getControlType() const = 0;
    virtual void close() = 0;
};

class SocketDataOut {
public:
    virtual ~SocketDataOut() = default;
    virtual void write(const char* data, uint32_t length) = 0;
    virtual void write(const std::string& data) = 0;
    virtual void putControlType(ControlType value) = 0;
    virtual void close() = 0;
};

class InputStream : public SocketDataIn {
public:
    bool isControlType() const override { return false; }
    // Exception "Cannot get as control type as this value is not a control type".
    ControlType getControlType() const override;
};

class OutputStream : public SocketDataOut {
public:
    using SocketDataOut::write;
    // Writes the whole string through write(data, length), in pieces when it is longer than
    // one call can carry.
    void write(const std::string& data) override;
    // InvalidArgException "Cannot put as control type as this value is a user data type".
    void putControlType(ControlType value) override;
};

} // namespace Velmora
