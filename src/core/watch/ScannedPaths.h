#pragma once
// ScannedPaths: the paths a folder scan has listed, kept until each is checked. The listing of a
// whole tree is held at once, so each path is kept as its UTF-8 text, ended by a NUL, one after
// another in blocks: about 60 bytes a file where the platform's wide paths take 300, and no
// single piece that has to be copied to grow. Paths come back in the order they were added.

#include "platform/FilePath.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {

class ScannedPaths {
public:
    static constexpr size_t DEFAULT_BLOCK_BYTES = 1 << 20;

    explicit ScannedPaths(size_t blockBytes = DEFAULT_BLOCK_BYTES) : blockBytes(blockBytes) {}

    void add(const FilePath& path) {
        const std::string text = path.toUTF8();
        if (blocks.empty() || blocks.back().size() + text.size() + 1 > blocks.back().capacity()) {
            // A path longer than a block has a block of its own.
            blocks.emplace_back();
            blocks.back().reserve(std::max(blockBytes, text.size() + 1));
        }
        std::string& block = blocks.back();
        places.push_back({static_cast<uint32_t>(blocks.size() - 1), static_cast<uint32_t>(block.size())});
        // A path holds no NUL, so one ends each path in its block.
        block.append(text).push_back('\0');
    }

    size_t size() const { return places.size(); }
    size_t blockCount() const { return blocks.size() - released; }

    // The path added at the index; not one of a released block.
    FilePath at(size_t index) const {
        const Place& place = places[index];
        return FilePath(blocks[place.block].c_str() + place.offset);
    }

    // Frees the blocks whose every path comes before the index (at most the size): a scan lets go
    // of what it has checked, so that the listing shrinks as the snapshot queue grows.
    void releaseBefore(size_t index) {
        const size_t end = index < places.size() ? places[index].block : blocks.size();
        for (; released < end; ++released)
            std::string().swap(blocks[released]);
    }

private:
    struct Place {
        uint32_t block;
        uint32_t offset;
    };
    const size_t blockBytes;
    std::vector<std::string> blocks;
    std::vector<Place> places;
    size_t released = 0; // the blocks before it are freed
};

} // namespace Velmora
