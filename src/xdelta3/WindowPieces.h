#pragma once
// The wrapper's whole-file encoding of a large file that compresses. Without a source, each of the
// tool's windows (8 MiB by default) is encoded on its own: nothing in one window refers to another.
// So the file is cut at window boundaries into pieces, a few tools encode a piece each at once
// (reading it from a pipe, writing to another), and the output is the first piece's header
// followed by every piece's windows, in order: a VCDIFF that plain `xdelta3 -d` decodes as it
// decodes the tool's own. The pieces and the options depend only on the file, so the same file is
// always stored the same way, byte for byte.

//
// Decoding reverses it: a stored whole-file encoding whose windows stand alone (no source, no
// copies from earlier output, a secondary compressor without state between windows) is cut at
// window boundaries into pieces, a few tools decode a piece each at once, and each writes its
// windows' data at their place in the output, known from the windows before any is decoded. The
// tool checks every window's Adler-32 as ever; what the pieces write is what one tool writes.

#include <cstdint>
#include <string>
#include <vector>

namespace CorvaneXdelta {

// The tool's window, and so the size of every piece but the last.
inline constexpr uint64_t PIECE_SIZE = 8u << 20;
// Files of at least this size are encoded in pieces; smaller ones by one tool.
inline constexpr uint64_t PIECES_MIN_SIZE = 2 * PIECE_SIZE;

// The options of a whole-file encoding of data that compresses, after the archive's "-A= -f -D".
// Measured on 64 MiB of text: -1 -S djw takes half the time of the default level with -S djw and
// stores 0.97 times its bytes on word-like text, 1.17 times on C headers; -2 1.05 times there at
// 1.5 times the time of -1; -S none stores 1.15 to 1.4 times.
inline constexpr const char* COMPRESSIBLE_OPTIONS[] = {"-1", "-S", "djw"};

// The whole-file encoding of a file that compresses, with those options: in pieces when it is
// large enough (0 when done). 1: the caller has the tool encode it whole.
int encodeCompressible(const char* program, const std::string& input, const std::string& output);

// Encodes the input into the output with the tool at the path and the encoding options (without
// files and without -f, -c or -e). Returns 0 on success; 1 when it could not be done in pieces
// (the partial output is removed): the caller then has the tool encode the whole file.
int encodeInPieces(const char* program, const std::vector<std::string>& options, const std::string& input,
                   const std::string& output);

// Decodes the stored file into the output in pieces with the tool at the path. Returns 0 on
// success; 1 when it is not a file to decode in pieces or a piece failed (any partial output
// removed): the caller then has the tool decode the whole file, which also reports what is wrong.
int decodeInPieces(const char* program, const std::string& input, const std::string& output);

} // namespace CorvaneXdelta
