#pragma once
// Raw Deflate (RFC 1951: no zlib or gzip framing) at level 6 with a 32 KiB window, detecting
// incompressible data so that already-compressed payloads stay cheap.
//
// Inflating data from outside must not be able to exhaust memory: every decompression states the
// most it may produce and fails with InvalidArgException "Decompressed data is larger than the
// limit of N bytes" as soon as the output would pass it.

#include "streams/Bytes.h"
#include "streams/Streams.h"

#include <cstddef>

namespace Velmora {
namespace Cryptography {

// The bound used when the caller states none.
inline constexpr size_t DEFAULT_INFLATE_LIMIT = 256u * 1024u * 1024u;

bytes compressString(const std::string& data);
// Malformed input raises the library's inflator error.
bytes decompressString(const std::string& data, size_t maximumSize = DEFAULT_INFLATE_LIMIT);
// Reads in to its end and writes the deflated bytes to out as they are produced; out stays open.
void compressStream(InputStream& in, OutputStream& out);

} // namespace Cryptography
} // namespace Velmora
