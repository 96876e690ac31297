#pragma once
// The delta tool: the program folder's xdelta3, run as a child process at idle priority, encodes
// every stored version (whole, or as a delta against the plain previous version) and decodes it
// again. The command lines are fixed: each path is one double-quoted argument, and the flush
// option stands alone between two blanks (empty, or "-cvnoflush" when hard flushes are off).
//
// A whole-file encoding that the wrapper would write itself, without compression (a file below
// 16 KiB, or data that does not compress: xdelta3/StoreOnly.h) or compressed in one window of a
// file up to IN_PROCESS_COMPRESSED_MAX_SIZE (xdelta3/CompressedWindows.h), is written in this
// process by the same code instead, to the same bytes, the compressed one at the tool's idle
// priority. Such encodings are decoded here too, a compressed one when the stored file is at most
// IN_PROCESS_COMPRESSED_MAX_SIZE; the tool runs for every other encoding and decoding.
//
// Each operation checks its inputs, runs the tool and checks its output. An output that a failed
// or interrupted run leaves behind is deleted at once: it may hold the plain content of a file.

#include "platform/FilePath.h"

#include <cstdint>
#include <string>

namespace Velmora {
namespace Xdelta {

// The largest file whose compressed whole-file encoding is written in this process: starting the
// wrapper (a process, its libraries, a thread to start it at idle priority) cost a source file of
// a few kilobytes more processor time than encoding it, and the snapshot pass waited for it. Such
// a file fits in one window of the encoding, so it is encoded on one thread with memory of a few
// times its size; a larger file goes to the wrapper, whose memory is its own. It is also the
// largest stored file in that encoding that is decoded in this process, for the same reason.
inline constexpr uint64_t IN_PROCESS_COMPRESSED_MAX_SIZE = 256u << 10;

// The tool's file name in the program folder.
inline constexpr const wchar_t* XDELTA_PROGRAM_NAME = L"xdelta3";

// Empty while ALLOW_HARD_FLUSHES is set, else "-cvnoflush".
std::wstring getFlushOption();

// "<BIN_DIR>/xdelta3" -A= -f -D -s <flush> "<reference>" "<file>" "<output>"
std::wstring compressDeltaCommandLine(const FilePath& file, const FilePath& reference,
                                      const FilePath& output);
// "<BIN_DIR>/xdelta3" -A= -f -D <flush> "<file>" "<output>"
std::wstring compressWholeCommandLine(const FilePath& file, const FilePath& output);
// "<BIN_DIR>/xdelta3" -f -R -d -s <flush> "<reference>" "<stored>" "<output>"
std::wstring decompressDeltaCommandLine(const FilePath& stored, const FilePath& reference,
                                        const FilePath& output);
// "<BIN_DIR>/xdelta3" -f -R -d <flush> "<stored>" "<output>"
std::wstring decompressWholeCommandLine(const FilePath& stored, const FilePath& output);

// Encodes the file as a delta against the reference. Exception "Assertion failed." for an empty
// path; FileException "Can't compress file because the source file could not be found (..)" or
// "... the reference file could not be found (..)"; FileException "Xdelta reported failure -
// probably file no longer exists" for a non-zero exit; Exception "Couldn't compress file - the
// delta didn't get created (..)" when the output is missing.
void compressDelta(const FilePath& file, const FilePath& reference, const FilePath& output);
// Encodes the whole file; an existing output is deleted first. The same failures.
void compressWhole(const FilePath& file, const FilePath& output);
// Decodes a delta against the plain reference; the same failures, worded "decompress".
void decompressDelta(const FilePath& stored, const FilePath& reference, const FilePath& output);
// Decodes a whole-file encoding; the same failures.
void decompressWhole(const FilePath& stored, const FilePath& output);

} // namespace Xdelta
} // namespace Velmora
