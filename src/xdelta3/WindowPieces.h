#pragma once
// The wrapper's decoding of a large whole-file encoding in pieces. A stored whole-file encoding
// whose windows stand alone (no source, no copies from earlier output, a secondary compressor
// without state between windows) is cut at window boundaries into pieces, a few tools decode a
// piece each at once, and each writes its windows' data at their place in the output, known from
// the windows before any is decoded. The tool checks every window's Adler-32 as ever; what the
// pieces write is what one tool writes.

#include <cstdint>
#include <string>
#include <vector>

namespace CorvaneXdelta {

// The tool's window, and so the decoded size of about every piece but the last.
inline constexpr uint64_t PIECE_SIZE = 8u << 20;
// Encodings that decode to at least this size are decoded in pieces; smaller ones by one tool.
inline constexpr uint64_t PIECES_MIN_SIZE = 2 * PIECE_SIZE;

// Decodes the stored file into the output in pieces with the tool at the path. Returns 0 on
// success; 1 when it is not a file to decode in pieces or a piece failed (any partial output
// removed): the caller then has the tool decode the whole file, which also reports what is wrong.
int decodeInPieces(const char* program, const std::string& input, const std::string& output);

} // namespace CorvaneXdelta
