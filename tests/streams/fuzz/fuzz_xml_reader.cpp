// Feeds arbitrary bytes to the XML reader and walks what it found the way loaders do; then writes
// the same bytes as an attribute value and checks that they read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "runtime/Exceptions.h"
#include "streams/XmlReader.h"
#include "streams/XmlWriter.h"

using namespace Velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    try {
        XmlReader reader(text, size);
        size_t walked = 0;
        while (XMLNodeOrElement* e = reader.peekAtTopNodeOrElement()) {
            getXMLElement(&reader, e->name, false);
            for (const auto& [name, value] : e->attributes)
                (void)deserialiseXMLAttribute<int64_t>(value);
            reader.nextElement();
            ++walked;
        }
        if (walked != reader.size())
            std::abort();
    } catch (Exception&) {
        if (size != 0)
            std::abort(); // only an empty text may be refused
    }

    std::string value(text, size);
    value = value.substr(0, value.find('\0'));
    std::ostringstream out;
    {
        xmlw::XmlStream x(out);
        x << xmlw::tag("v") << xmlw::attr("a") << value;
    }
    XmlReader reader(out.str());
    XMLNodeOrElement* e = reader.peekAtTopNodeOrElement();
    if (!e || e->name != "v" || e->getAttribute("a") != value || reader.size() != 1)
        std::abort();
    return 0;
}
