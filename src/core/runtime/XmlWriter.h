#pragma once
// The streaming XML writer behind every saved document. It keeps no document in memory, only the
// names of the open elements and whether the current start tag is still open, and writes:
//   - no prolog, no indentation; one line feed after every end tag and nowhere else;
//   - each start tag's ">" lazily, when the next element opens or the element closes;
//   - never the self-closed short form;
//   - values with the five predefined entities (&quot; &amp; &gt; &lt; &apos;), other bytes as they
//     are; names exactly as given.
// Files written through it are read back by later runs, so these byte rules are a file format.
//
//   x << xmlw::tag("item") << xmlw::attr("key") << key << xmlw::attr("value") << value << xmlw::endtag();

#include <ostream>
#include <string>
#include <vector>

namespace Velmora::xmlw {

class XmlStream {
public:
    enum what_type { Tag, Attribute, EndTag };

    struct Controller {
        what_type kind;
        std::string text; // element or attribute name; empty for an end tag
    };

    // The stream is the caller's: it outlives the writer and is opened, flushed and closed by the
    // caller (in binary mode for files, so the line feeds reach the file unchanged).
    explicit XmlStream(std::ostream& out) : out(out) {}
    // Closes every element still open, innermost first. A failing stream cannot make this throw:
    // the stream keeps its error state for its owner to see.
    ~XmlStream();
    XmlStream(const XmlStream&) = delete;
    XmlStream& operator=(const XmlStream&) = delete;

    XmlStream& operator<<(const Controller& controller);
    // A value: escaped, and inside a start tag the value of the attribute begun last.
    XmlStream& operator<<(const std::string& value);

    static std::string escape(const std::string& value);

private:
    enum class Phase { Idle, StartTagOpen, InAttributeValue };

    void openElement(const std::string& name);
    void beginAttribute(const std::string& name);
    void closeElement();
    void finishStartTag();

    std::vector<std::string> openElements;
    Phase phase = Phase::Idle;
    std::ostream& out;
};

inline XmlStream::Controller tag(const std::string& name) { return {XmlStream::Tag, name}; }
inline XmlStream::Controller attr(const std::string& name) { return {XmlStream::Attribute, name}; }
inline XmlStream::Controller endtag() { return {XmlStream::EndTag, std::string()}; }

} // namespace Velmora::xmlw
