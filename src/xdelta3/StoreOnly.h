#pragma once
// The wrapper's store-only encoding. Data that does not compress (already compressed media,
// archives, encrypted files) gains nothing from the tool's compression, yet its secondary
// compressor works through it at a few megabytes a second. For a whole-file encoding of such data
// the wrapper writes the VCDIFF itself: the header, then windows of 8 MiB each holding one ADD of
// the window's bytes and the window's Adler-32, which is what the tool writes for data it cannot
// compress, and what any VCDIFF decoder (plain `xdelta3 -d` among them) reads back. Every part's
// place in the output is known before a byte is read, so a few threads copy windows at once, each
// through a small buffer it sums as it goes.
//
// The choice rests on a quick sample: 16 slices of 16 KiB spread over the file, deflated at the
// fastest level. It depends only on the file's bytes, so the same file is always stored the same
// way, byte for byte.

#include <cstdint>
#include <string>
#include <vector>

namespace CorvaneXdelta {

// Files below this size are left to the tool: it is quick on them and the sample would be most of
// the file.
inline constexpr uint64_t STORE_ONLY_MIN_SIZE = 1u << 20;

// The archive's whole-file encoding, and nothing else: "-A=", "-f", "-D", the input and the
// output, in that order. Fills the two paths when the arguments are exactly that.
bool isWholeFileEncoding(const std::vector<std::string>& arguments, std::string& input, std::string& output);

// True when the sample of the open file deflates to more than 95 % of its size.
bool looksIncompressible(int descriptor, uint64_t size);

// Writes the store-only encoding of the input to the output. Returns the exit code: 0, or 1 after
// a message on standard error, with any partial output removed.
int writeStoreOnly(const std::string& input, const std::string& output);

// The VCDIFF integer form: base 128, most significant group first, high bit on all but the last.
void appendVarint(std::string& out, uint64_t value);

} // namespace CorvaneXdelta
