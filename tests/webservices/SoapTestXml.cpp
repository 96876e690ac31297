/*
 * Reads names, order and attributes out of captured XML by searching for characters, without
 * building a tree. The two local helpers find a start tag and read the name after a "<"; the
 * element lookups build on them, and a start tag they return can be handed to the attribute
 * reader. Each "<" and ">" is taken as markup, so the input must have no comments, CDATA or ">"
 * inside attribute values.
 */
#include "SoapTestXml.h"

namespace Velmora::Testing {

namespace {

// The character after the name must end it, so a search for cv:id passes over cv:identity and goes
// on.
std::size_t findStart(const std::string& xml, const std::string& name) {
    for (std::size_t at = xml.find("<" + name); at != std::string::npos; at = xml.find("<" + name, at + 1)) {
        const char next = xml[at + 1 + name.size()];
        if (next == ' ' || next == '>' || next == '/')
            return at;
    }
    return std::string::npos;
}

std::string nameAt(const std::string& xml, std::size_t lessThan) {
    std::size_t end = lessThan + 1;
    while (end < xml.size() && xml[end] != ' ' && xml[end] != '>' && xml[end] != '/')
        ++end;
    return xml.substr(lessThan + 1, end - lessThan - 1);
}

} // namespace

std::string startTagOf(const std::string& xml, const std::string& name) {
    const std::size_t at = findStart(xml, name);
    if (at == std::string::npos)
        return "";
    return xml.substr(at, xml.find('>', at) - at + 1);
}

std::vector<std::string> childrenOf(const std::string& xml, const std::string& name) {
    std::vector<std::string> names;
    std::size_t at = findStart(xml, name);
    if (at == std::string::npos)
        return names;
    std::size_t tagEnd = xml.find('>', at);
    if (xml[tagEnd - 1] == '/')
        return names;
    // Counts the open elements below the named one. In <a><b><c/></b><d/></a> only b and d are met
    // at depth 0.
    int depth = 0;
    for (std::size_t pos = xml.find('<', tagEnd); pos != std::string::npos; pos = xml.find('<', pos + 1)) {
        const std::size_t end = xml.find('>', pos);
        if (xml[pos + 1] == '/') {
            // An end tag at depth 0 belongs to the named element itself.
            if (depth == 0)
                break;
            --depth;
            continue;
        }
        if (depth == 0)
            names.push_back(nameAt(xml, pos));
        // A self-closing tag has no end tag to lower the depth again.
        if (xml[end - 1] != '/')
            ++depth;
    }
    return names;
}

std::vector<std::string> rootNamespacePrefixes(const std::string& xml) {
    std::vector<std::string> prefixes;
    std::size_t at = xml.find('<');
    if (xml.compare(at, 5, "<?xml") == 0)
        at = xml.find('<', at + 1);
    const std::string tag = xml.substr(at, xml.find('>', at) - at);
    // The 7 is the length of " xmlns:"; a default xmlns= has no colon and is not found.
    for (std::size_t pos = tag.find(" xmlns:"); pos != std::string::npos; pos = tag.find(" xmlns:", pos + 1))
        prefixes.push_back(tag.substr(pos + 7, tag.find('=', pos) - pos - 7));
    return prefixes;
}

std::string attributeOf(const std::string& startTag, const std::string& attribute) {
    // The leading blank keeps type from matching xsi:type; the 3 below covers the blank, the
    // equals sign and the quote.
    const std::size_t at = startTag.find(" " + attribute + "=\"");
    if (at == std::string::npos)
        return "";
    const std::size_t start = at + attribute.size() + 3;
    return startTag.substr(start, startTag.find('"', start) - start);
}

} // namespace Velmora::Testing
