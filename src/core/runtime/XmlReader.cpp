#include "runtime/XmlReader.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>

namespace Velmora {

std::string XMLNodeOrElement::getAttribute(const std::string& attributeName) const {
    auto found = attributes.find(attributeName);
    return found == attributes.end() ? std::string() : found->second;
}

namespace xmlp {

namespace {

constexpr size_t NOT_FOUND = static_cast<size_t>(-1);

// Where every end tag of the text stands, by name. An end tag "</name>" is "</" followed by the
// bytes up to the next ">", so each "</" names exactly one candidate and the index is built in one
// pass. Looking up the first "</name>" after a position is then a binary search instead of a
// scan of the element's whole content, which would make deeply nested text quadratic.
//
// The names are kept as a length and a hash, never compared as text while sorting: the names of
// the "</" before one ">" are suffixes of one another ("</</</>"), and comparing those would make
// hostile text quadratic again. The hashes of a ">"'s names grow leftwards from it, so that every
// byte of the text is hashed once. The hash is polynomial modulo 2^61 - 1 with a base chosen at
// random per process, so no text can be made to collide on purpose; a lookup checks the bytes.
class EndTagIndex {
public:
    EndTagIndex(std::string_view text) : text(text) {
        size_t pendingFrom = 0; // "</" seen from here on, their ">" not yet
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '>') {
                uint64_t hash = 0, power = 1;
                size_t hashedFrom = i; // hash is that of text[hashedFrom, i)
                for (size_t k = tags.size(); k-- > pendingFrom;) {
                    const size_t nameStart = tags[k].start + 2;
                    while (hashedFrom > nameStart) {
                        --hashedFrom;
                        hash = add(multiply(byteValue(text[hashedFrom]), power), hash);
                        power = multiply(power, base());
                    }
                    tags[k].length = i - nameStart;
                    tags[k].hash = hash;
                }
                pendingFrom = tags.size();
            } else if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
                tags.push_back({0, 0, i});
            }
        }
        tags.resize(pendingFrom); // those without a ">" are no end tags
        std::sort(tags.begin(), tags.end());
    }

    // The first "</name>" that starts at or after `from` and ends by `end`.
    size_t find(std::string_view name, size_t from, size_t end) const {
        uint64_t hash = 0;
        for (char c : name)
            hash = add(multiply(hash, base()), byteValue(c));
        for (auto tag = std::lower_bound(tags.begin(), tags.end(), EndTag{name.size(), hash, from});
             tag != tags.end() && tag->length == name.size() && tag->hash == hash; ++tag) {
            // All candidates have the same length, so once one ends past `end` all later ones do.
            if (tag->start + name.size() + 3 > end)
                return NOT_FOUND;
            if (text.compare(tag->start + 2, name.size(), name) == 0)
                return tag->start;
        }
        return NOT_FOUND;
    }

private:
    static constexpr uint64_t MODULUS = (uint64_t(1) << 61) - 1;

    static uint64_t byteValue(char c) { return static_cast<unsigned char>(c) + 1u; }
    static uint64_t add(uint64_t a, uint64_t b) {
        uint64_t sum = a + b;
        return sum >= MODULUS ? sum - MODULUS : sum;
    }
    static uint64_t multiply(uint64_t a, uint64_t b) {
        unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
        uint64_t folded = static_cast<uint64_t>(product & MODULUS) + static_cast<uint64_t>(product >> 61);
        return folded >= MODULUS ? folded - MODULUS : folded;
    }
    static uint64_t base() {
        static const uint64_t chosen = [] {
            std::random_device random;
            uint64_t value = (static_cast<uint64_t>(random()) << 32) ^ random();
            return 257 + value % (MODULUS - 514);
        }();
        return chosen;
    }

    struct EndTag {
        size_t length;
        uint64_t hash;
        size_t start;
        bool operator<(const EndTag& other) const {
            if (length != other.length)
                return length < other.length;
            if (hash != other.hash)
                return hash < other.hash;
            return start < other.start;
        }
    };
    std::string_view text;
    std::vector<EndTag> tags; // by length and hash of the name, then position
};

size_t findByte(std::string_view text, char byte, size_t from, size_t end) {
    if (from >= end)
        return NOT_FOUND;
    const void* hit = std::memchr(text.data() + from, byte, end - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : NOT_FOUND;
}

// One level of the scan: a range of the text and the cursor within it.
struct Range {
    size_t cursor;
    size_t end;
};

bool isTrimmed(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

std::string trimmed(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && isTrimmed(text[first]))
        ++first;
    while (last > first && isTrimmed(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

} // namespace

bool XmlStream::parse(const char* data, std::ptrdiff_t length) {
    if (!data || length <= 0)
        return false;
    // The scanner's searches end at a zero byte, so a zero byte ends the document.
    size_t size = static_cast<size_t>(length);
    if (const void* zero = std::memchr(data, '\0', size))
        size = static_cast<size_t>(static_cast<const char*>(zero) - data);
    std::string_view text(data, size);
    EndTagIndex endTags(text);

    std::vector<Range> levels{{0, text.size()}};
    auto endLevel = [&levels]() {
        // A level whose last element was self-closed with nothing after it ends its parent's
        // level too, after the parent element.
        bool endedAtItsEnd;
        do {
            endedAtItsEnd = levels.back().cursor == levels.back().end;
            levels.pop_back();
        } while (endedAtItsEnd && !levels.empty());
    };

    while (!levels.empty()) {
        Range& range = levels.back();
        size_t open = findByte(text, '<', range.cursor, range.end);
        size_t close = open == NOT_FOUND ? NOT_FOUND : findByte(text, '>', open + 1, range.end);
        if (close == NOT_FOUND) {
            endLevel();
            continue;
        }
        bool selfClosed = close - 1 > open && text[close - 1] == '/';
        size_t nameEnd = selfClosed ? close - 1 : close;
        size_t space = findByte(text, ' ', open + 1, nameEnd);
        if (space != NOT_FOUND)
            nameEnd = space;
        std::string_view name = text.substr(open + 1, nameEnd - open - 1);
        std::string attributesText;
        if (close - open + 1 >= name.size() + 4) {
            size_t attributesStart = open + 2 + name.size();
            size_t attributesEnd = selfClosed ? close - 1 : close;
            attributesText.assign(text.substr(attributesStart, attributesEnd - attributesStart));
        }

        if (selfClosed) {
            range.cursor = close + 1;
            if (!name.empty() && notify)
                notify->onElement(std::string(name), std::string(), attributesText);
            continue;
        }

        size_t endTag = endTags.find(name, close + 1, range.end);
        if (endTag == NOT_FOUND) {
            endLevel();
            continue;
        }
        size_t contentStart = close + 1;
        size_t afterEndTag = endTag + name.size() + 3;
        size_t next = findByte(text, '<', afterEndTag, range.end);
        range.cursor = next != NOT_FOUND ? next : afterEndTag - 1;

        if (findByte(text, '<', contentStart, endTag) != NOT_FOUND) {
            if (!name.empty() && notify)
                notify->onNode(std::string(name), attributesText);
            levels.push_back({contentStart, endTag}); // `range` is not used after this
        } else if (!name.empty() && notify) {
            notify->onElement(std::string(name),
                              std::string(text.substr(contentStart, endTag - contentStart)), attributesText);
        }
    }
    return true;
}

void XmlStream::parseAttributes(const std::string& attributesText,
                                std::map<std::string, std::string>& attributes) {
    if (attributesText.empty())
        return;
    std::string_view text(attributesText);
    if (text.size() > 1 && text.substr(text.size() - 2) == "/>")
        text.remove_suffix(2);
    else if (text.back() == '>')
        text.remove_suffix(1);

    bool inValue = false;
    std::string name, value;
    for (char c : text) {
        if (c == '"') {
            if (!inValue) {
                inValue = true;
                value.clear();
            } else {
                inValue = false;
                attributes[trimmed(name)] = decodeEntities(value);
                name.clear();
                value.clear();
            }
        } else if (inValue) {
            value += c;
        } else if (c != '=') {
            name += c;
        }
    }
}

std::string XmlStream::decodeEntities(const std::string& value) {
    static constexpr struct {
        std::string_view entity;
        char byte;
    } ENTITIES[] = {{"&amp;", '&'}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
    std::string decoded;
    decoded.reserve(value.size());
    std::string_view rest(value);
    while (!rest.empty()) {
        if (rest.front() == '&') {
            bool matched = false;
            for (const auto& entry : ENTITIES) {
                if (rest.substr(0, entry.entity.size()) == entry.entity) {
                    decoded += entry.byte;
                    rest.remove_prefix(entry.entity.size());
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
        }
        decoded += rest.front();
        rest.remove_prefix(1);
    }
    return decoded;
}

} // namespace xmlp

XmlReader::XmlReader(const char* text, size_t length) : scanner(this) {
    if (!scanner.parse(text, static_cast<std::ptrdiff_t>(length)))
        THROW_EXCEPTION(Exception("XML corrupted: " + (text ? std::string(text, length) : std::string())));
}

XmlReader::~XmlReader() = default;

XMLNodeOrElement* XmlReader::peekAtTopNodeOrElement() {
    return position < nodes.size() ? nodes[position].get() : nullptr;
}

void XmlReader::nextElement() {
    if (position < nodes.size())
        ++position;
}

void XmlReader::onNode(const std::string& name, const std::string& attributesText) {
    auto node = std::make_unique<XMLNodeOrElement>();
    node->kind = XMLNodeOrElement::NODE;
    node->name = name;
    xmlp::XmlStream::parseAttributes(attributesText, node->attributes);
    nodes.push_back(std::move(node));
}

void XmlReader::onElement(const std::string& name, const std::string& value,
                          const std::string& attributesText) {
    auto element = std::make_unique<XMLNodeOrElement>();
    element->kind = XMLNodeOrElement::ELEMENT;
    element->name = name;
    element->value = value;
    xmlp::XmlStream::parseAttributes(attributesText, element->attributes);
    nodes.push_back(std::move(element));
}

XMLNodeOrElement* getXMLElement(XmlReader* reader, const std::string& name, bool consume) {
    XMLNodeOrElement* element = reader->peekAtTopNodeOrElement();
    if (!element || element->name != name)
        return nullptr;
    if (consume)
        reader->nextElement();
    return element;
}

XMLNodeOrElement* getXMLElementOrThrow(XmlReader* reader, const std::string& name, bool consume) {
    XMLNodeOrElement* element = getXMLElement(reader, name, consume);
    if (!element)
        THROW_EXCEPTION(InvalidArgException("Couldn't find XML element " + name));
    return element;
}

const std::string& requireXMLAttributeText(const XMLNodeOrElement& element, const std::string& name) {
    auto found = element.attributes.find(name);
    if (found == element.attributes.end())
        THROW_EXCEPTION(InvalidArgException("Attribute " + name + " not found in XML element"));
    return found->second;
}

} // namespace Velmora
