// Feeds arbitrary bytes to the value reader of a buddy connection, in clear and with the session
// cipher on, as a hostile peer would send them. Every outcome must be a value within its limit
// or an exception; nothing may crash, hang or allocate what a header merely claims.

#include "network/Socket.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "streams/MemoryStreams.h"

#include <cstdlib>
#include <cstring>

using namespace Velmora;

namespace {

// A socket whose peer's bytes are the fuzz input; the end of the input is a closed connection.
class InputSocket : public Socket {
public:
    InputSocket(const std::string& input, bool encrypted) : Socket(nullptr), input(input) {
        if (encrypted)
            startSession(bytes(32, 'k'), bytes(8, 'i'), false);
    }
    bool isLocalNetwork() override { return false; }
    void closeTransport() override {}
    void connectTransport(ProgressCallback*) override {}
    uint32_t getMaxPacketSize() override { return 1024; }
    uint32_t receive(char* buffer, uint32_t length, bool) override {
        if (position >= input.size())
            THROW_EXCEPTION(NetworkException("Socket was cleanly closed - no data to receive"));
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, input.size() - position));
        std::memcpy(buffer, input.data() + position, n);
        position += n;
        return n;
    }
    uint32_t send(const char*, uint32_t length) override { return length; }

private:
    std::string input;
    size_t position = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = [] {
        Settings::setDefaultSettings();
        DEBUG_LEVEL = 0;
        return true;
    }();
    (void)initialised;
    if (size == 0)
        return 0;
    const bool encrypted = (data[0] & 1) != 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    InputSocket socket(input, encrypted);
    try {
        for (int i = 0; i < 8; ++i) {
            if (data[0] & 2) {
                socket.receiveControlType();
            } else {
                std::string value;
                socket.receiveValue(value);
                if (value.size() > MAX_VARIABLE_VALUE_SIZE)
                    std::abort();
            }
        }
    } catch (ExceptionWithLine&) {
    }
    return 0;
}
