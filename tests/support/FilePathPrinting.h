#pragma once
// Lets GoogleTest show a FilePath as readable text in failure messages (EXPECT_EQ values and
// "<< path" after an assertion), instead of a list of wide characters.

#include "platform/Exceptions.h"
#include "platform/FilePath.h"

#include <ostream>
#include <string>

namespace Velmora {

inline std::ostream& operator<<(std::ostream& out, const FilePath& path) {
    try {
        return out << '"' << path.toUTF8() << '"';
    } catch (ExceptionWithLine&) {
        // Not Unicode: show the code points instead.
        out << "FilePath{";
        for (wchar_t c : path)
            out << ' ' << std::hex << static_cast<unsigned long>(static_cast<uint32_t>(c)) << std::dec;
        return out << " }";
    }
}

inline void PrintTo(const FilePath& path, std::ostream* out) {
    *out << path;
}

} // namespace Velmora
