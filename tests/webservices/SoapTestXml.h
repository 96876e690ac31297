#pragma once
// Small readers of the XML texts the tests capture: the generated writer puts no white space
// between elements, so a plain scan over tags is enough to see names, order and attributes.

#include <string>
#include <vector>

namespace Velmora::Testing {

// The start tag (from "<" to ">") of the first element with the qualified name, or "".
std::string startTagOf(const std::string& xml, const std::string& name);
// The names of the element's direct children, in document order.
std::vector<std::string> childrenOf(const std::string& xml, const std::string& name);
// The "xmlns:" prefixes declared on the first start tag of the document after the XML declaration.
std::vector<std::string> rootNamespacePrefixes(const std::string& xml);
// The text of an attribute in a start tag, or "" when absent.
std::string attributeOf(const std::string& startTag, const std::string& attribute);

} // namespace Velmora::Testing
