// Feeds arbitrary bytes to the parsers of identifiers and of the XML records that carry them,
// the first byte choosing which. Input may be refused only with an Exception; what is accepted
// must write and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "database/OfflineMessage.h"
#include "platform/Exceptions.h"
#include "runtime/UniqueID.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "watch/WatchedVersionID.h"

using namespace Velmora;

namespace {

void uniqueId(const std::string& text) {
    try {
        UniqueID id(text);
        const size_t start = text[0] == '!' ? 1 : 0;
        if (text.size() > (start ? 80u : 32u) ||
            text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", start) != std::string::npos)
            std::abort();
    } catch (InvalidArgException&) {
    }
}

// Reads every record of the type that the document holds, skipping other elements; each record
// read must come back unchanged through the writer and the reader.
template <class T>
void records(const std::string& text) {
    try {
        XmlReader reader(text);
        while (reader.peekAtTopNodeOrElement()) {
            T record;
            bool read = false;
            try {
                read = record.deSerialise(&reader);
            } catch (InvalidArgException&) {
                continue; // an invalid identifier; the element was consumed
            }
            if (!read) {
                reader.nextElement();
                continue;
            }
            std::ostringstream out;
            {
                xmlw::XmlStream x(out);
                record.serialise(x);
            }
            XmlReader again(out.str());
            T back;
            if (!back.deSerialise(&again) || !(back == record))
                std::abort();
        }
    } catch (Exception&) {
        if (!text.empty())
            std::abort(); // the reader refuses only an empty text
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        uniqueId(text);
        break;
    case 1:
        records<OfflineMessage>(text);
        break;
    default:
        records<WatchedVersionID>(text);
        break;
    }
    return 0;
}
