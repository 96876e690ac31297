// Feeds arbitrary bytes to the XML reader and walks what it found the way loaders do, also through
// the serialisable containers; then writes the same bytes as an attribute value and checks that
// they read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/Exceptions.h"
#include "runtime/SerialisableCollections.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"

using namespace Velmora;

namespace {

// A cache entry of the kind MapSComplex holds.
struct Entry : Serialisable {
    int64_t size = 0;
    bool operator<(const Entry& other) const { return size < other.size; }
    void serialise(xmlw::XmlStream& x) const override {
        x << xmlw::tag("Entry") << xmlw::attr("size") << serialiseXMLAttribute(size) << xmlw::endtag();
    }
    bool deSerialise(XmlReader* reader) override {
        XMLNodeOrElement* e = getXMLElement(reader, "Entry", true);
        if (!e)
            return false;
        size = getRequiredXMLAttribute<int64_t>(*e, "size");
        return true;
    }
};

// Lets each container read wherever its element turns up; their exceptions are the ordinary
// outcome of damaged text.
void readContainers(const char* text, size_t size) {
    XmlReader reader(text, size);
    MapS<std::string, TimeStamp> map("m");
    SetS<FilePath> set("s");
    MapS<UniqueID, bool> permissions("p");
    MapSComplex<Entry, Entry, SerialiserUsingSerialisable<Entry>, SerialiserUsingSerialisable<Entry>> complex("c");
    while (reader.peekAtTopNodeOrElement()) {
        size_t before = reader.getPosition();
        try {
            map.deSerialise(&reader) || set.deSerialise(&reader) || permissions.deSerialise(&reader) ||
                complex.deSerialise(&reader);
        } catch (Exception&) {
        }
        if (reader.getPosition() == before)
            reader.nextElement();
    }
}

} // namespace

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
        readContainers(text, size);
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
