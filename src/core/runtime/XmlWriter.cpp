#include "runtime/XmlWriter.h"

#include <exception>

namespace Velmora::xmlw {

XmlStream::~XmlStream() {
    try {
        while (!openElements.empty())
            closeElement();
    } catch (const std::exception&) {
        // A stream whose owner asked for exceptions throws here when the write that made the
        // serialiser unwind failed too; throwing from a destructor would end the process.
        openElements.clear();
    }
}

XmlStream& XmlStream::operator<<(const Controller& controller) {
    switch (controller.kind) {
    case Tag:
        openElement(controller.text);
        break;
    case Attribute:
        beginAttribute(controller.text);
        break;
    case EndTag:
        closeElement();
        break;
    }
    return *this;
}

XmlStream& XmlStream::operator<<(const std::string& value) {
    out << escape(value);
    return *this;
}

std::string XmlStream::escape(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '"':
            escaped += "&quot;";
            break;
        case '&':
            escaped += "&amp;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

void XmlStream::finishStartTag() {
    if (phase == Phase::InAttributeValue)
        out << "\">";
    else if (phase == Phase::StartTagOpen)
        out << '>';
}

void XmlStream::openElement(const std::string& name) {
    finishStartTag();
    out << '<' << name;
    openElements.push_back(name);
    phase = Phase::StartTagOpen;
}

void XmlStream::beginAttribute(const std::string& name) {
    if (phase == Phase::InAttributeValue)
        out << '"';
    if (phase == Phase::Idle)
        return; // no start tag to put it in
    out << ' ' << name << "=\"";
    phase = Phase::InAttributeValue;
}

void XmlStream::closeElement() {
    if (openElements.empty())
        return;
    finishStartTag();
    // Pop before writing, so that a stream that throws cannot make the destructor retry forever.
    std::string name = std::move(openElements.back());
    openElements.pop_back();
    phase = Phase::Idle;
    out << "</" << name << ">\n";
}

} // namespace Velmora::xmlw
