#pragma once
// Watches the XML of a reply as it arrives, before the SOAP reader builds anything from it, and
// stops it when it nests deeper or holds more children in one element than the limits allow. The
// generated readers keep every item of a list and skip unknown content of any depth, so a hostile
// reply could otherwise make them allocate without bound within the length limit.
//
// It is a tokenizer of tags only: start, end and empty-element tags, with comments, CDATA
// sections, processing instructions and declarations passed over, and quoted attribute values
// (which may hold ">") honoured. Text between tags is not looked at.

#include <cstddef>
#include <string>
#include <vector>

namespace Velmora {

class XmlShapeGuard {
public:
    enum class Verdict { Fine, TooDeep, TooManyChildren };

    XmlShapeGuard(std::size_t maxDepth, std::size_t maxChildren);

    // Forgets everything seen, for the next document.
    void reset();
    // Takes the next bytes of the document; once a limit is passed every later call keeps the
    // same verdict.
    Verdict feed(const char* data, std::size_t length);

private:
    enum class State {
        Text,
        Open,
        StartTag,
        Quoted,
        EndTag,
        Markup,
        Declaration,
        Comment,
        CData,
        Instruction
    };

    void startElement(bool empty);

    std::size_t maxDepth;
    std::size_t maxChildren;
    State state = State::Text;
    Verdict verdict = Verdict::Fine;
    char quote = 0;
    char previous = 0;                 // last character of the current tag outside quotes
    std::string lookahead;             // the start of a "<!" construct, until its kind is known
    std::vector<std::size_t> children; // children seen so far in each open element, outermost first
};

} // namespace Velmora
