#pragma once
// The reader of every XML document the program loads. It understands the subset that the XML
// writer produces (elements, attributes in double quotes, text of leaf elements) and reads it the
// way earlier runs did, quirks included, because their files must read back the same:
//   - the text is taken up to its first zero byte;
//   - an element ends at the first "</name>" after its start tag, so an element cannot hold a
//     descendant of its own name;
//   - markup without an end tag (an XML declaration, a comment, a stray end tag, a truncated
//     element) ends the scan of the level it stands on; what was found before it stays;
//   - the text of an element with children is dropped; leaf text is kept raw (no entity decoded);
//   - attribute values are entity-decoded (the five predefined entities only); single-quoted and
//     unquoted values are not recognised;
//   - a self-closed element that is the last thing in its parent's content ends the parent's level.
// Only an empty (or null) text is refused. Work and memory grow with the text alone: nesting
// depth uses no stack and each end tag is found through an index, never by rescanning.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/XmlAttributes.h"

namespace Velmora {

struct XMLNodeOrElement {
    static constexpr int32_t NODE = 0;    // its content holds child elements
    static constexpr int32_t ELEMENT = 1; // its content holds no child element

    int32_t kind = ELEMENT;
    std::string name;
    std::map<std::string, std::string> attributes; // name -> entity-decoded value
    std::string value;                              // ELEMENT: raw content; NODE: empty

    bool hasAttribute(const std::string& attributeName) const { return attributes.count(attributeName) != 0; }
    // The attribute's value, or the empty text when it is absent.
    std::string getAttribute(const std::string& attributeName) const;
};

namespace xmlp {

// Receives the elements of a document in document order, each element before its children.
class XmlNotify {
public:
    virtual ~XmlNotify() = default;
    virtual void onNode(const std::string& name, const std::string& attributesText) = 0;
    virtual void onElement(const std::string& name, const std::string& value, const std::string& attributesText) = 0;
};

// The scanner.
class XmlStream {
public:
    explicit XmlStream(XmlNotify* notify = nullptr) : notify(notify) {}
    virtual ~XmlStream() = default;

    void setNotify(XmlNotify* target) { notify = target; }
    // False for a null text or a length of 0 or less; true for every other text, whatever it holds.
    bool parse(const char* text, std::ptrdiff_t length);

    // Attributes text of a start tag -> attributes (names trimmed, values entity-decoded; a
    // repeated name keeps its last value).
    static void parseAttributes(const std::string& attributesText, std::map<std::string, std::string>& attributes);
    static std::string decodeEntities(const std::string& value);

private:
    XmlNotify* notify;
};

} // namespace xmlp

class XmlReader : public xmlp::XmlNotify {
public:
    // Copies and parses the whole text; the caller keeps its buffer. An empty or null text throws
    // Exception "XML corrupted: " followed by the text.
    XmlReader(const char* text, size_t length);
    explicit XmlReader(const std::string& text) : XmlReader(text.data(), text.size()) {}
    ~XmlReader() override;
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    // The element at the cursor, or null once every element has been handed out.
    XMLNodeOrElement* peekAtTopNodeOrElement();
    // Moves the cursor one element on (past the end, peek returns null).
    void nextElement();

    size_t size() const { return nodes.size(); }
    size_t getPosition() const { return position; }

    void onNode(const std::string& name, const std::string& attributesText) override;
    void onElement(const std::string& name, const std::string& value, const std::string& attributesText) override;

private:
    std::vector<std::unique_ptr<XMLNodeOrElement>> nodes;
    size_t position = 0;
    xmlp::XmlStream scanner;
};

// The element at the cursor when its name is exactly `name` (consumed when `consume`), else null
// with nothing moved. Never skips an element.
XMLNodeOrElement* getXMLElement(XmlReader* reader, const std::string& name, bool consume);
// As getXMLElement, but InvalidArgException "Couldn't find XML element <name>" instead of null.
XMLNodeOrElement* getXMLElementOrThrow(XmlReader* reader, const std::string& name, bool consume);
inline XMLNodeOrElement* getRequiredXMLElement(XmlReader* reader, const std::string& name, bool consume) {
    return getXMLElementOrThrow(reader, name, consume);
}

// InvalidArgException "Attribute <name> not found in XML element" when the element lacks it.
const std::string& requireXMLAttributeText(const XMLNodeOrElement& element, const std::string& name);

template <class T>
T getRequiredXMLAttribute(const XMLNodeOrElement& element, const std::string& name) {
    return deserialiseXMLAttribute<T>(requireXMLAttributeText(element, name));
}

} // namespace Velmora
