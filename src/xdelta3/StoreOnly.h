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
//
// A small file is stored this way too, whatever its data: the tool's start costs some
// milliseconds, far more than its compression saves on a few kilobytes. This is a small library:
// the wrapper and the program's archive both write these encodings with it, and both make the
// same choice for the same file, so that a version can be rebuilt either way to the same bytes.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CorvaneXdelta {

// Files from SMALL_FILE_SIZE up to this size are left to the tool: the sample would be most of
// the file.
inline constexpr uint64_t STORE_ONLY_MIN_SIZE = 1u << 20;
// Files below this size are stored as they are without looking at them. Measured with the tool
// on C headers: it takes 5 to 8 ms for any file up to 64 KiB (its start), and a 16 KiB text
// stored by it takes 6.4 KiB; storing such files as they are costs at most ~10 KiB a file.
inline constexpr uint64_t SMALL_FILE_SIZE = 16u << 10;

// The archive's whole-file encoding, and nothing else: "-A=", "-f", "-D", the input and the
// output, in that order. Fills the two paths when the arguments are exactly that.
bool isWholeFileEncoding(const std::vector<std::string>& arguments, std::string& input, std::string& output);
// The archive's whole-file decode, and nothing else (its flush option dropped): "-f", "-R", "-d",
// the stored file and the output, in that order. Fills the two paths when the arguments are that.
bool isWholeFileDecoding(const std::vector<std::string>& arguments, std::string& input, std::string& output);

// True when the sample of the open file deflates to more than 95 % of its size.
bool looksIncompressible(int descriptor, uint64_t size);

// The one choice of both users: true when the open file (of that size) is a small one or one
// that does not compress.
bool shouldStoreOnly(int descriptor, uint64_t size);

// Why a store-only encoding failed: what went wrong ("cannot open", "cannot read", ...), on which
// path, and the system's error number.
struct StoreOnlyFailure {
    std::string what;
    std::string path;
    int error = 0;
};

// Writes the store-only encoding of the input to the output. False with the failure described
// and any partial output removed. Several threads may write different files at once.
// shouldStop, when given, is asked between the parts of a large file: true gives up with the error
// ECANCELED.
bool storeOnly(const std::string& input, const std::string& output, StoreOnlyFailure& failure,
               const std::function<bool()>& shouldStop = nullptr);

// The store-only encoding of data held in memory: the bytes storeOnly writes for a file holding
// exactly that data. The archive encodes a small file this way, read once, in one write.
std::string storeOnlyEncoding(const char* data, size_t size);

// The same for the wrapper. Returns the exit code: 0, or 1 after a message on standard error.
int writeStoreOnly(const std::string& input, const std::string& output);

// What reading a stored file back in this process came to.
enum class StoreOnlyDecoding {
    DECODED,        // the output holds the data
    NOT_STORE_ONLY, // some other encoding (the tool's): nothing written, the tool is to decode it
    FAILED,         // a store-only encoding that cannot be read back (a window's sum disagrees, a
                    // file cut short, an output that cannot be written): nothing left behind
};

// Decodes a stored file in this process when it is a store-only encoding as storeOnly writes it:
// the plain header and nothing but windows without a source, each one ADD of its whole data with
// the window's Adler-32, which is checked. By the format that is exactly what any decoder makes
// of such a file; anything else (a secondary compressor, copies, a code table, or a stored file
// that is not a plain file) is the tool's.
StoreOnlyDecoding decodeStoreOnly(const std::string& input, const std::string& output,
                                  StoreOnlyFailure& failure,
                                  const std::function<bool()>& shouldStop = nullptr);

// Writes all the bytes at the offset, through interruptions and short writes. False with errno
// set when the file takes no more.
bool writeAt(int descriptor, const char* data, size_t length, uint64_t offset);

// The VCDIFF integer form: base 128, most significant group first, high bit on all but the last.
void appendVarint(std::string& out, uint64_t value);

} // namespace CorvaneXdelta
