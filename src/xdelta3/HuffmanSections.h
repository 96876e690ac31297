#pragma once
// The tool's secondary Huffman coder (its "djw") for one section of a window, in its case of a
// single table: the number of groups (one), the 256 code lengths, coded in turn with move-to-front
// and binary run codes under a code of their own, then each byte's code. Codes are canonical and
// written most significant bit first into bytes filled from their least significant bit. The
// section's decoded size, which the window carries in front of the coding, is not part of it.

#include <cstddef>
#include <string>

namespace CorvaneXdelta {

// The coding of the bytes.
std::string huffmanSection(const unsigned char* data, size_t length);

enum class HuffmanDecoding {
    DECODED,
    SEVERAL_GROUPS, // a coding in several tables, which the tool's decoder reads
    FAILED,         // code lengths that are no prefix code, a code that is none, bits run out
};

// Decodes a coding into exactly size bytes.
HuffmanDecoding decodeHuffmanSection(const unsigned char* data, size_t length, size_t size, std::string& out);

} // namespace CorvaneXdelta
