/*
 * Scans a reply's XML one character at a time and gives a verdict on its shape. The state machine
 * in feed recognises where tags begin and end, and startElement counts each start tag against the
 * two limits. State, quote, previous, lookahead and the stack of child counts persist between
 * calls, so a tag may be split over several buffers. A verdict other than Fine sticks until reset.
 */
#include "webservices/XmlShapeGuard.h"

namespace Velmora {

XmlShapeGuard::XmlShapeGuard(std::size_t maxDepth, std::size_t maxChildren)
    : maxDepth(maxDepth), maxChildren(maxChildren) {
    reset();
}

void XmlShapeGuard::reset() {
    state = State::Text;
    verdict = Verdict::Fine;
    quote = 0;
    previous = 0;
    lookahead.clear();
    children.assign(1, 0); // the document level
}

void XmlShapeGuard::startElement(bool empty) {
    // The child is counted in its parent's entry first, so with a limit of 20000 the 20001st child
    // sets the verdict.
    if (++children.back() > maxChildren) {
        verdict = Verdict::TooManyChildren;
        return;
    }
    // children.size() - 1 elements enclose this one.
    if (children.size() > maxDepth) {
        // With maxDepth 64, an element inside 63 others finds size 64 and passes; one inside 64
        // finds 65 and is refused, even if empty.
        verdict = Verdict::TooDeep;
        return;
    }
    // An empty element gets no entry, since no end tag will come to pop it.
    if (!empty)
        children.push_back(0);
}

XmlShapeGuard::Verdict XmlShapeGuard::feed(const char* data, std::size_t length) {
    // A length of 0 never touches data, so a null pointer with it just asks for the current
    // verdict.
    for (std::size_t i = 0; i < length && verdict == Verdict::Fine; ++i) {
        const char c = data[i];
        switch (state) {
        case State::Text:
            if (c == '<')
                state = State::Open;
            break;
        case State::Open:
            if (c == '/') {
                state = State::EndTag;
            } else if (c == '?') {
                state = State::Instruction;
                // Cleared so that the opening '?' cannot also serve as the closing one: "<?>"
                // stays open.
                previous = 0;
            } else if (c == '!') {
                state = State::Markup;
                lookahead.clear();
            } else {
                state = State::StartTag;
                previous = c;
            }
            break;
        case State::StartTag:
            if (c == '"' || c == '\'') {
                quote = c;
                state = State::Quoted;
            } else if (c == '>') {
                startElement(previous == '/');
                state = State::Text;
            } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                previous = c;
            }
            break;
        case State::Quoted:
            if (c == quote) {
                state = State::StartTag;
                // Quoted text never reaches previous, so a '/' ending an attribute value does not
                // make the tag look empty.
                previous = c;
            }
            break;
        case State::EndTag:
            if (c == '>') {
                // The document entry is never popped, even by a stray end tag, because
                // startElement needs children.back().
                if (children.size() > 1)
                    children.pop_back();
                state = State::Text;
            }
            break;
        case State::Markup:
            lookahead += c;
            if (lookahead == "--") {
                state = State::Comment;
                // Dropping the opening dashes keeps "<!-->" from counting as a finished comment.
                lookahead.clear();
            } else if (lookahead == "[CDATA[") {
                state = State::CData;
                lookahead.clear();
            } else if (c == '>') {
                state = State::Text;
            } else if (std::string("[CDATA[").compare(0, lookahead.size(), lookahead) != 0 &&
                       std::string("--").compare(0, lookahead.size(), lookahead) != 0) {
                state = State::Declaration; // read on to its '>'
            }
            break;
        case State::Declaration:
            if (c == '>')
                state = State::Text;
            break;
        case State::Comment:
        case State::CData:
            // Ends at "-->" or "]]>": the two characters before '>' are kept in lookahead.
            lookahead += c;
            if (lookahead.size() > 3)
                lookahead.erase(0, lookahead.size() - 3);
            if (lookahead == (state == State::Comment ? "-->" : "]]>")) {
                state = State::Text;
                lookahead.clear();
            }
            break;
        case State::Instruction:
            if (c == '>' && previous == '?')
                state = State::Text;
            previous = c;
            break;
        }
    }
    return verdict;
}

} // namespace Velmora
