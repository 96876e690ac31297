// Feeds arbitrary bytes to the strict UTF-8 decoder and checks it against an independent reading
// of the well-formed byte sequences (one table of allowed byte ranges per lead byte): it must
// accept exactly the well-formed texts, and what it accepts must encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "platform/TextConversion.h"

using namespace Velmora;

namespace {

struct Range {
    unsigned char low, high;
};

bool in(unsigned char c, Range r) { return c >= r.low && c <= r.high; }

// The well-formed forms: the lead byte decides the ranges of the bytes that follow.
bool wellFormed(const std::string& text) {
    const Range tail{0x80, 0xBF};
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        Range second = tail;
        size_t length;
        if (lead <= 0x7F)
            length = 1;
        else if (in(lead, {0xC2, 0xDF}))
            length = 2;
        else if (lead == 0xE0)
            length = 3, second = {0xA0, 0xBF};
        else if (lead == 0xED)
            length = 3, second = {0x80, 0x9F};
        else if (in(lead, {0xE1, 0xEF}))
            length = 3;
        else if (lead == 0xF0)
            length = 4, second = {0x90, 0xBF};
        else if (lead == 0xF4)
            length = 4, second = {0x80, 0x8F};
        else if (in(lead, {0xF1, 0xF3}))
            length = 4;
        else
            return false;
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k)
            if (!in(static_cast<unsigned char>(text[i + k]), k == 1 ? second : tail))
                return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DEBUG_LEVEL = 0; // rejections are expected; keep the THROWN lines out of the way
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string untilNul = text.substr(0, text.find('\0')); // the text ends at its first NUL
    bool accepted = true;
    std::wstring wide;
    try {
        wide = Platform::fromUTF8(text);
    } catch (Exception&) {
        accepted = false;
    }
    if (accepted != wellFormed(untilNul))
        std::abort();
    if (accepted && Platform::toUTF8(wide) != untilNul)
        std::abort();
    return 0;
}
