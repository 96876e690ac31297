#pragma once
// The wrapper's own encoding of data that compresses. The tool's fastest level finds its matches
// at about 15 MB/s on text and its Huffman coder adds a third to that; both are written here for
// speed instead, to the same format: each window of 8 MiB holds copies from earlier in the window
// and added bytes, in the instructions of the format's default code table with its address
// caches, and each of its three sections is coded with the tool's secondary Huffman coder (in one
// table, as the tool itself codes them) where that makes it smaller. No window
// refers to another, so the windows are encoded on a few threads at once and joined in order. The
// result is a VCDIFF that plain `xdelta3 -d` decodes, with the window's Adler-32 that it checks.
// The encoding depends only on the file's bytes, so the same file is always stored the same way.

#include "StoreOnly.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace CorvaneXdelta {

// The file header of these encodings: the magic, version 0, and the tool's Huffman coder (its
// "djw") named as the secondary compressor. No application header, as the archive's -A= asks.
std::string compressedFileHeader();

// Encodes the input file into the output in windows of 8 MiB, a few at once. Returns 0, or 1
// after a message on standard error, with any partial output removed.
int writeCompressed(const std::string& input, const std::string& output);
// The same encoding, for the archive's own process: false with the failure described instead of
// the message, any partial output removed.
bool writeCompressed(const std::string& input, const std::string& output, StoreOnlyFailure& failure);

// What decoding a stored file in the wrapper came to.
enum class CompressedDecoding {
    DECODED,  // the output holds the data, every window's Adler-32 checked
    NOT_OURS, // another kind of encoding (a source, a code table of its own, another secondary
              // compressor, Huffman coding in several groups): the tool is to decode it
    FAILED,   // framing, coding or a checksum that does not add up, or a file that cannot be
              // read or written: the tool is to decode it, and report what is wrong
};

// Decodes a whole-file encoding of the kind writeCompressed writes (and a store-only one, or one
// without secondary compression) a few windows at once, each straight to its place in the output.
// Whatever does not come to DECODED leaves no output behind.
CompressedDecoding decodeCompressed(const std::string& input, const std::string& output);

} // namespace CorvaneXdelta
