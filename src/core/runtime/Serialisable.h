#pragma once
// Serialisable: an object that writes itself as one XML element through the XML writer and reads
// itself back from an XmlReader whose cursor stands at that element.

namespace Velmora {

namespace xmlw {
class XmlStream;
}
class XmlReader;

class Serialisable {
public:
    virtual ~Serialisable() = default;
    // Writes exactly one element: tag, its attributes, its children, one endtag.
    virtual void serialise(xmlw::XmlStream& x) const = 0;
    // True when the element at the reader's cursor was this object's and was read; false when the
    // cursor stands elsewhere. What was read before a failure stays in the object.
    virtual bool deSerialise(XmlReader* reader) = 0;
};

} // namespace Velmora
