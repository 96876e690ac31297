#pragma once
// ControlType: the one-byte code in front of every value on a buddy connection. Valid codes are
// 0 to 50; the value codec refuses anything else in both directions, so a receiver that meets an
// unknown code fails on that value instead of guessing its framing.
//
// Codes 4 to 9 frame data values (the header byte chosen by the data's length); every other code
// is a bare control value whose code is the whole value. Codes without a name here (11, 13, 21 to
// 48, 50) are valid and pass the codec like any other; the protocol gives them roles where it uses
// them.

#include <cstdint>

namespace Velmora {

enum class ControlType : int32_t {
    OK = 0,     // positive answer; as a chunk decision: send the chunk
    NOT_OK = 1, // negative answer; as a chunk decision: refused
    DISCONNECT = 2,
    OUT_OF_BAND_PING = 3, // keep-alive inside a long answer; receivers skip it

    DATA_1_BYTE = 4,
    DATA_2_BYTES = 5,
    DATA_4_BYTES = 6,
    DATA_8_BYTES = 7,
    DATA_32_BIT_LENGTH = 8, // followed by an unsigned 32-bit LE length
    DATA_64_BIT_LENGTH = 9, // followed by an unsigned 64-bit LE length

    KEEP_ALIVE = 10,
    INTEGRITY_ONLY = 11, // encryption step: key the session's digests, bytes stay in clear
    BACKUP_CHUNKS = 12,
    RECOVER_CHUNKS = 14,
    LIST_MY_CHUNKS = 15,
    ALREADY_STORED = 16, // chunk decision only
    DELETE_FILES = 17,
    DELETE_ALL_CHUNKS = 18,
    DELETE_CHUNKS = 19,
    CONNECTION_REVERSE = 20,
    PROXY_CONNECT = 49,

    MAX_VALUE = 50, // the highest valid code
};

inline constexpr int32_t toInt(ControlType code) { return static_cast<int32_t>(code); }

} // namespace Velmora
