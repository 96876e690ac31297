#pragma once
// Cuts a text into consecutive pieces of at most a given length, for metadata values that have a
// longest length.

#include <cstddef>
#include <string>

namespace Velmora {

class StringPieceIterator {
public:
    StringPieceIterator(const std::string& text, size_t pieceLength) : text(text), pieceLength(pieceLength) {}

    // False once the text is used up; otherwise fills the next piece.
    bool next(std::string& piece) {
        if (offset >= text.size() || pieceLength == 0)
            return false;
        piece = text.substr(offset, pieceLength);
        offset += pieceLength;
        return true;
    }

private:
    const std::string& text;
    size_t pieceLength;
    size_t offset = 0;
};

} // namespace Velmora
