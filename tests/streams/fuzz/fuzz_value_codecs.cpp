// Feeds arbitrary bytes to the value decoders and the list readers, the first byte choosing which.
// A decoder may refuse its input only with an Exception of its own; what it accepts must encode
// back to the bytes it consumed, and decode again to an equal value; a list it yields must survive
// writing and reading again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exceptions.h"
#include "streams/ValueCodecs.h"
#include "streams/Vectors.h"
#include "watch/Chunk.h"
#include "watch/WatchedFileRun.h"
#include "watch/WatchedVersionID.h"

using namespace Velmora;

namespace {

// What a decoder accepts encodes to a canonical form that decodes to an equal value. The bytes
// may differ from the input only where a nested run record carried bytes after its time stamp,
// which its decoder ignores; so the canonical form is never longer than the input, and it is
// exactly the input for values without a nested run.
template <class T>
void exact(std::string_view input, bool nestedRun = false) {
    T value;
    try {
        value = fromBytes<T>(input);
    } catch (Exception&) {
        return;
    }
    const std::string encoded = toBytes(value);
    if (!(fromBytes<T>(encoded) == value) || toBytes(fromBytes<T>(encoded)) != encoded)
        std::abort();
    if (nestedRun ? encoded.size() > input.size() : encoded != input)
        std::abort();
}

// The run record stops after its time stamp: re-encoding gives a prefix of the input.
void runRecord(std::string_view input) {
    WatchedFileRun run;
    try {
        run = fromBytes<WatchedFileRun>(input);
    } catch (Exception&) {
        return;
    }
    const std::string encoded = toBytes(run);
    if (input.substr(0, encoded.size()) != encoded || !(fromBytes<WatchedFileRun>(encoded) == run))
        std::abort();
}

// Fields read one after the other from one input, as the record decoders do.
void fields(std::string_view input) {
    size_t position = 0;
    try {
        while (position < input.size()) {
            const size_t before = position;
            switch (input[position] & 3) {
            case 0:
                readField<bytes>(input, ++position);
                break;
            case 1:
                readField<bytes>(input, ++position, true);
                break;
            case 2:
                readField<uint64_t>(input, ++position);
                break;
            default:
                readField<UniqueID>(input, ++position);
                break;
            }
            if (position <= before || position > input.size())
                std::abort();
        }
    } catch (Exception&) {
        if (position > input.size())
            std::abort();
    }
}

template <class T>
void list(std::string_view blob) {
    std::vector<T> items;
    try {
        deserialiseVector(blob, items);
    } catch (Exception&) {
        return;
    }
    std::vector<T> again;
    deserialiseVector(serialiseVector(items), again);
    if (!(again == items))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 13) {
    case 0:
        exact<Chunk>(input, true);
        break;
    case 1:
        exact<WatchedVersionID>(input, true);
        break;
    case 2:
        runRecord(input);
        break;
    case 3:
        exact<RDHPRegistrationRecord>(input);
        break;
    case 4:
        exact<ControlType>(input);
        break;
    case 5:
        exact<UniqueID>(input);
        break;
    case 6:
        exact<uint32_t>(input);
        break;
    case 7:
        exact<TimeStamp>(input);
        break;
    case 8:
        fields(input);
        break;
    case 9:
        exact<FilePathEncrypted>(input);
        break;
    case 10:
        list<Chunk>(input);
        break;
    case 11:
        list<WatchedFileRun>(input);
        break;
    default:
        list<ControlType>(input);
        break;
    }
    return 0;
}
