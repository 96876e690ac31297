#include "HuffmanSections.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace CorvaneXdelta {

namespace {

constexpr unsigned ALPHABET = 256;
constexpr unsigned MAX_CODE_LENGTH = 20;
// The code lengths' own alphabet: two run codes, then a move-to-front position plus one.
constexpr unsigned LENGTH_CODES = MAX_CODE_LENGTH + 2;
constexpr unsigned MAX_LENGTH_CODE_LENGTH = 15;
constexpr unsigned RUN_0 = 0, RUN_1 = 1;
// The length codes always written; a four-bit count says how many more follow.
constexpr unsigned BASIC_LENGTH_CODES = 7;
// The move-to-front list of code lengths starts in this order (the tool's, fixed by its format).
constexpr std::array<uint8_t, MAX_CODE_LENGTH + 1> LENGTH_ORDER = {0,  4,  5, 6,  7,  8,  9,  10, 3,  11, 2,
                                                                   12, 13, 1, 14, 15, 16, 17, 18, 19, 20};
// The bits a Huffman code is looked up by at once; longer codes are read bit by bit.
constexpr unsigned LOOKUP_BITS = 11;

// Writes values most significant bit first into bytes filled from their least significant bit,
// as the tool's coder reads them.
class BitWriter {
public:
    explicit BitWriter(std::string& out) : out(out) {}
    // A value whose bits are already reversed: its first bit to go out is bit 0.
    void putReversed(uint32_t reversed, unsigned bits) {
        pending |= static_cast<uint64_t>(reversed) << count;
        count += bits;
        if (count >= 32) {
            char bytes[4];
            for (int i = 0; i < 4; ++i)
                bytes[i] = static_cast<char>((pending >> (8 * i)) & 0xff);
            out.append(bytes, 4);
            pending >>= 32;
            count -= 32;
        }
    }
    void put(uint32_t value, unsigned bits) { putReversed(reverse(value, bits), bits); }
    void flush() {
        while (count > 0) {
            out += static_cast<char>(pending & 0xff);
            pending >>= 8;
            count = count > 8 ? count - 8 : 0;
        }
    }
    static uint32_t reverse(uint32_t value, unsigned bits) {
        uint32_t result = 0;
        for (unsigned i = 0; i < bits; ++i)
            result |= ((value >> i) & 1u) << (bits - 1 - i);
        return result;
    }

private:
    std::string& out;
    uint64_t pending = 0;
    unsigned count = 0;
};

// Huffman code lengths for the frequencies, none longer than the limit: as the tool does, the
// frequencies are halved until the tree is shallow enough. A lone symbol gets a partner, so that
// every code has at least one bit.
std::vector<uint8_t> codeLengths(std::vector<uint64_t> frequencies, unsigned limit) {
    const size_t symbols = frequencies.size();
    std::vector<uint8_t> lengths(symbols, 0);
    size_t used = static_cast<size_t>(
        std::count_if(frequencies.begin(), frequencies.end(), [](uint64_t f) { return f != 0; }));
    if (used == 0)
        return lengths;
    if (used == 1) {
        const size_t only = static_cast<size_t>(
            std::find_if(frequencies.begin(), frequencies.end(), [](uint64_t f) { return f != 0; }) -
            frequencies.begin());
        frequencies[only == 0 ? symbols - 1 : 0] = 1;
    }
    for (;;) {
        // Two queues: the leaves by weight, and the joined nodes, which come out in weight order.
        std::vector<size_t> leaves;
        for (size_t s = 0; s < symbols; ++s)
            if (frequencies[s] != 0)
                leaves.push_back(s);
        std::stable_sort(leaves.begin(), leaves.end(),
                         [&](size_t a, size_t b) { return frequencies[a] < frequencies[b]; });
        const size_t n = leaves.size();
        std::vector<uint64_t> weight(2 * n);
        std::vector<size_t> parent(2 * n, 0);
        for (size_t i = 0; i < n; ++i)
            weight[i] = frequencies[leaves[i]];
        size_t leaf = 0, node = n, made = n;
        auto take = [&]() {
            if (leaf < n && (node >= made || weight[leaf] <= weight[node]))
                return leaf++;
            return node++;
        };
        while (made < 2 * n - 1) {
            const size_t a = take(), b = take();
            weight[made] = weight[a] + weight[b];
            parent[a] = parent[b] = made;
            ++made;
        }
        // Depths from the root down: a node's parent is always made after it.
        std::vector<unsigned> depth(2 * n - 1, 0);
        unsigned deepest = 0;
        for (size_t i = 2 * n - 1; i-- > 0;) {
            if (i != 2 * n - 2)
                depth[i] = depth[parent[i]] + 1;
            if (i < n)
                deepest = std::max(deepest, depth[i]);
        }
        if (deepest <= limit) {
            for (size_t i = 0; i < n; ++i)
                lengths[leaves[i]] = static_cast<uint8_t>(depth[i]);
            return lengths;
        }
        for (uint64_t& f : frequencies)
            if (f != 0)
                f = f / 2 + 1;
    }
}

// Canonical codes for the lengths, as the tool's decoder builds them: shorter codes first, and
// within a length in the order of the symbols.
std::vector<uint32_t> canonicalCodes(const std::vector<uint8_t>& lengths) {
    std::vector<uint32_t> codes(lengths.size(), 0);
    unsigned shortest = 0, longest = 0;
    for (uint8_t length : lengths) {
        if (length == 0)
            continue;
        shortest = shortest == 0 ? length : std::min<unsigned>(shortest, length);
        longest = std::max<unsigned>(longest, length);
    }
    uint32_t code = 0;
    for (unsigned length = shortest; length != 0 && length <= longest; ++length) {
        for (size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s] == length)
                codes[s] = code++;
        code <<= 1;
    }
    return codes;
}

// Move-to-front over the list of code lengths, with runs of the front one as binary run codes.
std::vector<uint8_t> lengthSymbols(const std::vector<uint8_t>& lengths) {
    std::array<uint8_t, MAX_CODE_LENGTH + 1> order = LENGTH_ORDER;
    std::vector<uint8_t> out;
    unsigned run = 0;
    auto endRun = [&] {
        while (run >= 1) {
            --run;
            out.push_back(static_cast<uint8_t>((run & 1) ? RUN_1 : RUN_0));
            run >>= 1;
        }
    };
    for (uint8_t length : lengths) {
        size_t at = 0;
        while (order[at] != length)
            ++at;
        std::move_backward(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(at),
                           order.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        order[0] = length;
        if (at == 0) {
            ++run;
            continue;
        }
        endRun();
        out.push_back(static_cast<uint8_t>(at + RUN_1));
    }
    endRun();
    return out;
}

// Reads the bits the coder writes: bytes filled from their least significant bit.
class BitReader {
public:
    BitReader(const unsigned char* data, size_t length) : at(data), end(data + length) {}

    // The next bits, the first of them in bit 0, without taking them; past the end they are 0.
    uint32_t peek(unsigned bits) {
        fill();
        return static_cast<uint32_t>(pending & ((uint64_t(1) << bits) - 1));
    }
    bool take(unsigned bits) {
        fill();
        if (bits > count)
            return false; // more than the section holds
        pending >>= bits;
        count -= bits;
        return true;
    }
    // A value written most significant bit first.
    bool get(unsigned bits, uint32_t& value) {
        const uint32_t reversed = peek(bits);
        if (!take(bits))
            return false;
        value = BitWriter::reverse(reversed, bits);
        return true;
    }

private:
    void fill() {
        while (count <= 56 && at < end) {
            pending |= static_cast<uint64_t>(*at++) << count;
            count += 8;
        }
    }
    const unsigned char* at;
    const unsigned char* end;
    uint64_t pending = 0;
    unsigned count = 0;
};

// A canonical Huffman code read back from its lengths: short codes through a table, long ones by
// the first code of each length.
class HuffmanDecoder {
public:
    // False for lengths that are no prefix code (more codes of a length than there is room for).
    bool build(const std::vector<uint8_t>& lengths, unsigned limit) {
        std::array<uint32_t, MAX_CODE_LENGTH + 2> counts{};
        for (uint8_t length : lengths) {
            if (length > limit)
                return false;
            ++counts[length];
        }
        counts[0] = 0;
        uint64_t room = uint64_t(1) << limit;
        for (unsigned length = 1; length <= limit; ++length) {
            const uint64_t taken = static_cast<uint64_t>(counts[length]) << (limit - length);
            if (taken > room)
                return false;
            room -= taken;
        }
        longest = 0;
        uint32_t code = 0, offset = 0;
        for (unsigned length = 1; length <= limit; ++length) {
            firstCode[length] = code;
            firstIndex[length] = offset;
            count[length] = counts[length];
            offset += counts[length];
            code = (code + counts[length]) << 1;
            if (counts[length])
                longest = length;
        }
        if (longest == 0)
            return false;
        sorted.assign(offset, 0);
        std::array<uint32_t, MAX_CODE_LENGTH + 2> next = firstIndex;
        const std::vector<uint32_t> codes = canonicalCodes(lengths);
        lookup.assign(size_t(1) << LOOKUP_BITS, Entry{0, 0});
        for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
            const unsigned length = lengths[symbol];
            if (length == 0)
                continue;
            sorted[next[length]++] = static_cast<uint16_t>(symbol);
            if (length > LOOKUP_BITS)
                continue;
            const uint32_t reversed = BitWriter::reverse(codes[symbol], length);
            for (uint32_t fill = 0; fill < (1u << (LOOKUP_BITS - length)); ++fill)
                lookup[reversed | (fill << length)] =
                    Entry{static_cast<uint16_t>(symbol), static_cast<uint8_t>(length)};
        }
        return true;
    }

    bool decode(BitReader& bits, unsigned& symbol) const {
        const Entry& entry = lookup[bits.peek(LOOKUP_BITS)];
        if (entry.length != 0) {
            symbol = entry.symbol;
            return bits.take(entry.length);
        }
        uint32_t code = 0;
        for (unsigned length = 1; length <= longest; ++length) {
            uint32_t bit;
            if (!bits.get(1, bit))
                return false;
            code = code << 1 | bit;
            if (code - firstCode[length] < count[length]) {
                symbol = sorted[firstIndex[length] + (code - firstCode[length])];
                return true;
            }
        }
        return false;
    }

private:
    struct Entry {
        uint16_t symbol;
        uint8_t length;
    };
    std::vector<Entry> lookup;
    std::vector<uint16_t> sorted;
    std::array<uint32_t, MAX_CODE_LENGTH + 2> firstCode{}, firstIndex{}, count{};
    unsigned longest = 0;
};

} // namespace

std::string huffmanSection(const unsigned char* data, size_t length) {
    std::vector<uint64_t> frequencies(ALPHABET, 0);
    for (size_t i = 0; i < length; ++i)
        ++frequencies[data[i]];
    const std::vector<uint8_t> lengths = codeLengths(frequencies, MAX_CODE_LENGTH);
    const std::vector<uint32_t> codes = canonicalCodes(lengths);

    const std::vector<uint8_t> symbols = lengthSymbols(lengths);
    std::vector<uint64_t> symbolFrequencies(LENGTH_CODES, 0);
    for (uint8_t s : symbols)
        ++symbolFrequencies[s];
    const std::vector<uint8_t> symbolLengths = codeLengths(symbolFrequencies, MAX_LENGTH_CODE_LENGTH);
    const std::vector<uint32_t> symbolCodes = canonicalCodes(symbolLengths);
    unsigned written = LENGTH_CODES;
    while (written > BASIC_LENGTH_CODES && symbolLengths[written - 1] == 0)
        --written;

    std::string out;
    out.reserve(length / 2 + 64);
    BitWriter bits(out);
    bits.put(0, 3); // one group
    bits.put(written - BASIC_LENGTH_CODES, 4);
    for (unsigned i = 0; i < written; ++i)
        bits.put(symbolLengths[i], 4);
    for (uint8_t s : symbols)
        bits.put(symbolCodes[s], symbolLengths[s]);
    std::array<uint32_t, ALPHABET> reversed{};
    for (unsigned s = 0; s < ALPHABET; ++s)
        reversed[s] = BitWriter::reverse(codes[s], lengths[s]);
    for (size_t i = 0; i < length; ++i)
        bits.putReversed(reversed[data[i]], lengths[data[i]]);
    bits.flush();
    return out;
}

HuffmanDecoding decodeHuffmanSection(const unsigned char* data, size_t length, size_t size,
                                     std::string& out) {
    BitReader bits(data, length);
    uint32_t groups = 0, extra = 0;
    if (!bits.get(3, groups))
        return HuffmanDecoding::FAILED;
    if (groups != 0)
        return HuffmanDecoding::SEVERAL_GROUPS;
    if (!bits.get(4, extra) || BASIC_LENGTH_CODES + extra > LENGTH_CODES)
        return HuffmanDecoding::FAILED;
    std::vector<uint8_t> symbolLengths(LENGTH_CODES, 0);
    for (unsigned i = 0; i < BASIC_LENGTH_CODES + extra; ++i) {
        uint32_t value;
        if (!bits.get(4, value))
            return HuffmanDecoding::FAILED;
        symbolLengths[i] = static_cast<uint8_t>(value);
    }
    HuffmanDecoder lengthDecoder;
    if (!lengthDecoder.build(symbolLengths, MAX_LENGTH_CODE_LENGTH))
        return HuffmanDecoding::FAILED;
    // The code lengths, undoing the move-to-front and the binary run codes.
    std::vector<uint8_t> lengths;
    lengths.reserve(ALPHABET);
    std::array<uint8_t, MAX_CODE_LENGTH + 1> order = LENGTH_ORDER;
    unsigned shift = 0;
    while (lengths.size() < ALPHABET) {
        unsigned symbol;
        if (!lengthDecoder.decode(bits, symbol))
            return HuffmanDecoding::FAILED;
        if (symbol <= RUN_1) {
            if (shift > 8)
                return HuffmanDecoding::FAILED;
            const size_t repeat = static_cast<size_t>(symbol + 1) << shift++;
            if (lengths.size() + repeat > ALPHABET)
                return HuffmanDecoding::FAILED;
            lengths.insert(lengths.end(), repeat, order[0]);
            continue;
        }
        shift = 0;
        const size_t at = symbol - RUN_1;
        if (at >= order.size())
            return HuffmanDecoding::FAILED;
        const uint8_t value = order[at];
        std::move_backward(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(at),
                           order.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        order[0] = value;
        lengths.push_back(value);
    }
    HuffmanDecoder decoder;
    if (!decoder.build(lengths, MAX_CODE_LENGTH))
        return HuffmanDecoding::FAILED;
    out.resize(size);
    for (size_t i = 0; i < size; ++i) {
        unsigned symbol;
        if (!decoder.decode(bits, symbol))
            return HuffmanDecoding::FAILED;
        out[i] = static_cast<char>(symbol);
    }
    return HuffmanDecoding::DECODED;
}

} // namespace CorvaneXdelta
