/*
 * Compresses a file into VCDIFF windows that refer to nothing outside themselves, and decodes such
 * files again. For writing, each window is turned into literal bytes, instructions and addresses,
 * the three sections are coded where that saves space, and the calling thread writes the finished
 * windows in file order. Decoding first walks the framing of the whole file to learn where each
 * window's parts lie and where its output goes, then threads decode the windows independently.
 * Encoder and decoder must update their address caches alike after each copy, or later addresses
 * come out wrong. Input that only the tool decodes is reported apart from failures.
 */
#include "CompressedWindows.h"

#include "HuffmanSections.h"
#include "StoreOnly.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace CorvaneXdelta {

namespace {

// Stays below MOST_WINDOW_TARGET, so the decoder here accepts these windows, and keeps positions
// small enough for the matcher's 32-bit table entries.
constexpr size_t WINDOW_SIZE = 8u << 20; // the tool's own default window
// More threads gain little on one file, and the archive encodes several files at once.
constexpr unsigned MAX_THREADS = 4;

// Four bytes identify the format, the fifth is the header indicator with HEADER_SECONDARY set, and
// the sixth is DJW_ID. layOutWindows reads them back in this order.
constexpr char FILE_HEADER[] = {'\xd6', '\xc3', '\xc4', '\x00', '\x01', '\x01'};
// This bit belongs to the indicator that opens a window; the three below belong to a second
// indicator inside the delta encoding, which is why the values may overlap.
constexpr unsigned char WINDOW_HAS_ADLER32 = 0x04;
constexpr unsigned char DATA_CODED = 0x01, INSTRUCTIONS_CODED = 0x02, ADDRESSES_CODED = 0x04;
// The tool codes a section only from this size on and keeps the coding only when it saves more
// than this; its decoder reads either.
constexpr size_t SECTION_MIN_CODED = 10;
constexpr size_t SECTION_MIN_SAVING = 2;

// --- Instructions --------------------------------------------------------------------------------

// The default code table's instruction codes.
constexpr unsigned ADD_SEPARATE = 1;    // ADD, size in the instructions; 2..18 hold sizes 1..17
constexpr unsigned COPY_SEPARATE = 19;  // COPY mode 0, size given; + 16 a mode; sizes 4..18 inline
constexpr unsigned ADD_COPY = 163;      // ADD 1..4 with COPY 4..6, modes 0..5
constexpr unsigned ADD_COPY_SAME = 235; // ADD 1..4 with COPY 4, modes 6..8
constexpr unsigned NEAR_SLOTS = 4, SAME_SLOTS = 3 * 256;

constexpr unsigned HASH_BITS = 16;
// Positions are found by their next 8 bytes, and only the last few positions a copy covers go
// into the table: measured on generated and real text, a shorter key, more candidates or a look one
// byte further each made the matcher slower by a third or more for 2 to 8 % less output.
constexpr size_t INSERTED_IN_COPY = 4;

// Counts 7-bit groups: 127 has 7 significant bits and takes (7 + 6) / 7 = 1 byte, 128 has 8 and
// takes 2. The "| 1" gives zero one byte and keeps __builtin_clzll away from 0, for which it is
// undefined.
size_t varintSize(uint64_t value) {
    return (64 - static_cast<size_t>(__builtin_clzll(value | 1)) + 6) / 7;
}

// memcpy because the matcher reads at arbitrary, unaligned offsets.
uint32_t read32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t read64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Greedy matcher for one window. Bytes from literalStart up to the current position are not yet
// described by any instruction; copy() and flushAdd() turn them into an ADD. The input is borrowed
// and must outlive the object.
class WindowCoder {
public:
    // The matcher reads 8 bytes at a time: the last ones are only ever added.
    WindowCoder(const unsigned char* data, size_t length)
        : in(data), length(length), last(length >= 8 ? length - 8 : 0) {}

    // To be called once, as it appends to the sections and never resets the caches. A window of
    // 100 equal bytes shows the result: position 0 finds nothing, position 1 matches position 0
    // for the remaining 99 bytes, and the output is one literal, the instruction bytes 2, 19, 99
    // and the address 0.
    void encode() {
        table.assign(size_t(1) << HASH_BITS, 0);
        data.reserve(length);
        instructions.reserve(length / 4 + 16);
        addresses.reserve(length / 4 + 16);
        size_t at = 0;
        // Below last, at least 8 bytes follow the position, so hashAt and read32 stay inside the
        // input.
        while (at < last) {
            insertBefore(at);
            size_t from = 0, matched = bestMatch(at, from);
            if (matched == 0) {
                ++at;
                continue;
            }
            // Bytes before the match that also match are taken into it.
            while (at > literalStart && from > 0 && in[at - 1] == in[from - 1]) {
                // literalStart is the limit because earlier bytes already belong to an
                // instruction. Both positions move together, so the distance between them stays
                // the same.
                --at;
                --from;
                ++matched;
            }
            copy(at, from, matched);
            at += matched;
            literalStart = at;
        }
        // Whatever the last copy did not cover, including the tail that the loop does not search,
        // becomes a final ADD. With nothing left it emits nothing.
        flushAdd(length);
    }

    // The results of encode(). codeSection later replaces each in place with its coded form, so
    // their sizes are then the stored sizes.
    std::string data, instructions, addresses;

private:
    // Reads 8 bytes, so the position must be at most length - 8. The top bits of the product are
    // taken because they depend on all the key's bytes, while the low ones depend only on the
    // first.
    uint32_t hashAt(size_t at) const {
        return static_cast<uint32_t>((read64(in + at) * 0xcf1bbcdcb7a56463ull) >> (64 - HASH_BITS));
    }

    // Each position before the end is looked up before it goes into the table, so that no match
    // is found at itself; of the positions a copy covers, only the last few go in.
    void insertBefore(size_t end) {
        // Positions from last on are left out, since hashing them could read past the input.
        end = std::min(end, last);
        // After a copy that covered 1000 to 1099, end is 1100 and inserted jumps to 1096, so only
        // 1096 to 1099 are entered. Between literals the gap is one position and nothing is
        // skipped.
        if (inserted + INSERTED_IN_COPY < end)
            inserted = end - INSERTED_IN_COPY;
        for (; inserted < end; ++inserted)
            table[hashAt(inserted)] = static_cast<uint32_t>(inserted + 1);
    }

    // The earlier match at the position's table entry, when it is worth its address; 0 for none.
    size_t bestMatch(size_t at, size_t& from) const {
        // Only one candidate exists for each hash: a later position with the same hash has
        // overwritten the earlier one.
        const uint32_t entry = table[hashAt(at)];
        if (entry == 0)
            return 0;
        const size_t candidate = entry - 1;
        // Different keys can share a hash, so the bytes themselves are compared before the match
        // is measured.
        if (read32(in + candidate) != read32(in + at))
            return 0;
        const size_t n = extend(candidate, at);
        if (!worthCopying(n, candidate, at))
            return 0;
        from = candidate;
        return n;
    }

    // Counts equal bytes, limited only by the window's end. The match may run past at into the
    // bytes being matched; the decoder reproduces this by copying byte by byte.
    size_t extend(size_t from, size_t at) const {
        size_t n = 0;
        const size_t most = length - at;
        while (n + 8 <= most) {
            // On a little-endian machine the lowest differing bit lies in the first differing
            // byte: if the words first differ in their fourth byte, the count of trailing zeros is
            // 24 to 31, and division by 8 gives 3 more equal bytes.
            const uint64_t difference = read64(in + from + n) ^ read64(in + at + n);
            if (difference != 0)
                return n + static_cast<size_t>(__builtin_ctzll(difference) / 8);
            n += 8;
        }
        // Fewer than 8 bytes remain, so a whole word can no longer be read.
        while (n < most && in[from + n] == in[at + n])
            ++n;
        return n;
    }

    // A short copy with a far address costs more than the bytes it replaces, once those are coded.
    bool worthCopying(size_t n, size_t from, size_t at) const {
        // From 7 bytes on the address is not even priced. Below that a match must beat its address
        // by 4 bytes: 5 bytes need a one-byte address, 6 bytes one of at most two.
        if (n >= 7)
            return true;
        unsigned mode;
        const size_t cost = addressCost(from, at, mode);
        return n >= 4 + cost;
    }

    // The cheapest address form for the copy from the address at here: its byte count and mode.
    size_t addressCost(size_t address, size_t here, unsigned& mode) const {
        // A hit is written as a single byte, with the third of the table in the mode. Address 1300
        // falls in slot 1300 % 768 = 532, so the mode is 6 + 2 = 8 and the byte 1300 % 256 = 20;
        // the decoder gets back 2 * 256 + 20 = 532.
        if (same[address % SAME_SLOTS] == address + 1) {
            mode = 6 + static_cast<unsigned>((address % SAME_SLOTS) / 256);
            return 1;
        }
        // Mode 0 gives the address itself, mode 1 the distance back from here, modes 2 to 5 the
        // distance above a recent address. With empty caches, address 4900 seen from 5000 takes 2
        // bytes in mode 0 but only 1 in mode 1, as the distance is 100. A tie keeps the lower
        // mode.
        mode = 0;
        size_t best = varintSize(address);
        const size_t fromHere = varintSize(here - address);
        if (fromHere < best) {
            best = fromHere;
            mode = 1;
        }
        for (unsigned i = 0; i < NEAR_SLOTS; ++i) {
            // The difference is written unsigned, so a slot holding a higher address cannot be
            // used.
            if (address >= near[i]) {
                const size_t n = varintSize(address - near[i]);
                if (n < best) {
                    best = n;
                    mode = 2 + i;
                }
            }
        }
        return best;
    }

    // Emits the pending literals and the copy, then leaves it to encode() to move literalStart
    // past the copied bytes.
    void copy(size_t here, size_t address, size_t size) {
        unsigned mode;
        // The mode is worked out again because encode() may have moved the match backwards since
        // bestMatch priced it.
        addressCost(address, here, mode);
        if (mode >= 6)
            addresses += static_cast<char>(address % 256);
        else if (mode >= 2)
            appendVarint(addresses, address - near[mode - 2]);
        else
            appendVarint(addresses, mode == 1 ? here - address : address);
        // The caches change only after the address is written, and for each copy whatever its
        // mode, exactly as runInstructions does. Changing this on one side alone breaks the
        // decoding of later addresses.
        near[nextNear] = address;
        nextNear = (nextNear + 1) % NEAR_SLOTS;
        same[address % SAME_SLOTS] = address + 1;

        const size_t added = here - literalStart;
        data.append(reinterpret_cast<const char*>(in + literalStart), added);
        // A short ADD and a short COPY share one code. Two literals before a 5-byte copy in mode 1
        // give 163 + 12 + 3 + 1 = 179, which is where defaultCodeTable puts that pair.
        if (added >= 1 && added <= 4 && mode <= 5 && size >= 4 && size <= 6) {
            instructions += static_cast<char>(ADD_COPY + mode * 12 + (added - 1) * 3 + (size - 4));
            return;
        }
        if (added >= 1 && added <= 4 && mode >= 6 && size == 4) {
            instructions += static_cast<char>(ADD_COPY_SAME + (mode - 6) * 4 + (added - 1));
            return;
        }
        // The ADD comes first because its bytes precede the copied ones in the target.
        addInstruction(added);
        if (size >= 4 && size <= 18) {
            // An 18-byte copy in mode 2 is 19 + 32 + 15 = 66, a single byte with no size after it.
            instructions += static_cast<char>(COPY_SEPARATE + mode * 16 + (size - 3));
        } else {
            // The mode's first code means that the size follows: 300 bytes in mode 0 become 19,
            // then the varint 0x82 0x2c.
            instructions += static_cast<char>(COPY_SEPARATE + mode * 16);
            appendVarint(instructions, size);
        }
    }

    void addInstruction(size_t added) {
        if (added == 0)
            return;
        // 17 literals are code 18; 18 literals are code 1 followed by the size.
        if (added <= 17) {
            instructions += static_cast<char>(ADD_SEPARATE + added);
        } else {
            instructions += static_cast<char>(ADD_SEPARATE);
            appendVarint(instructions, added);
        }
    }

    void flushAdd(size_t end) {
        const size_t added = end - literalStart;
        data.append(reinterpret_cast<const char*>(in + literalStart), added);
        addInstruction(added);
        literalStart = end;
    }

    const unsigned char* in;
    size_t length, last;
    size_t literalStart = 0, inserted = 0;
    // Each hash's latest position plus one; 0 when none.
    std::vector<uint32_t> table;
    // Starts at zero like the decoder's copy, so an unused slot is still a valid base address.
    std::array<size_t, NEAR_SLOTS> near{};
    unsigned nextNear = 0;
    // Each slot's address plus one, so that an empty slot matches nothing.
    std::array<size_t, SAME_SLOTS> same{};
};

// A section as the window carries it: coded when that saves enough, with its decoded size first.
bool codeSection(std::string& section) {
    // Returns false with the section untouched when it stays uncoded, and the caller then leaves
    // its indicator bit clear.
    if (section.size() < SECTION_MIN_CODED)
        return false;
    std::string coded;
    appendVarint(coded, section.size());
    coded += huffmanSection(reinterpret_cast<const unsigned char*>(section.data()), section.size());
    // The size prefix counts towards the cost: a section of 100 bytes is replaced only when prefix
    // and coding together take at most 97.
    if (coded.size() + SECTION_MIN_SAVING >= section.size())
        return false;
    section.swap(coded);
    return true;
}

// One window without a source: its indicator, the delta encoding and the window's Adler-32.
std::string encodeCompressedWindow(const unsigned char* data, size_t length) {
    WindowCoder coder(data, length);
    coder.encode();
    unsigned char indicator = 0;
    if (codeSection(coder.data))
        indicator |= DATA_CODED;
    if (codeSection(coder.instructions))
        indicator |= INSTRUCTIONS_CODED;
    if (codeSection(coder.addresses))
        indicator |= ADDRESSES_CODED;
    // Taken over the original bytes, so the decoder checks its finished target and not the stored
    // sections.
    const uint32_t adler = isal_adler32(1, data, length);

    std::string encoding;
    appendVarint(encoding, length);
    encoding += static_cast<char>(indicator);
    // These are lengths as stored, after any coding, which is why they can only be written once
    // codeSection has run.
    appendVarint(encoding, coder.data.size());
    appendVarint(encoding, coder.instructions.size());
    appendVarint(encoding, coder.addresses.size());
    // Most significant byte first, as layOutWindows puts it together again.
    for (int shift = 24; shift >= 0; shift -= 8)
        encoding += static_cast<char>((adler >> shift) & 0xff);
    // The length that follows the indicator counts everything after itself: the fields in encoding
    // and the three sections.
    std::string window(1, static_cast<char>(WINDOW_HAS_ADLER32));
    appendVarint(window,
                 encoding.size() + coder.data.size() + coder.instructions.size() + coder.addresses.size());
    window.reserve(window.size() + encoding.size() + coder.data.size() + coder.instructions.size() +
                   coder.addresses.size());
    window += encoding;
    window += coder.data;
    window += coder.instructions;
    window += coder.addresses;
    return window;
}

// --- Files --------------------------------------------------------------------------------------

bool readAt(int descriptor, unsigned char* buffer, size_t length, uint64_t offset) {
    while (length > 0) {
        const ssize_t got = pread(descriptor, buffer, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) { // a file that shrinks while it is read is not stored part-way
            // End of file sets no errno, so one is supplied for the caller to report.
            if (got == 0)
                errno = EIO;
            return false;
        }
        buffer += got;
        length -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

int fail(const char* what, const std::string& path, int error) {
    std::fprintf(stderr, "xdelta3: %s %s: %s\n", what, path.c_str(), std::strerror(error));
    return 1;
}

// --- Decoding -----------------------------------------------------------------------------------

constexpr unsigned char HEADER_SECONDARY = 0x01, HEADER_APPLICATION = 0x04;
constexpr unsigned char WINDOW_SOURCE = 0x01, WINDOW_TARGET = 0x02;
// Compared with the byte that follows the header indicator.
constexpr unsigned char DJW_ID = 1;
// The tool's windows are at most 16 MiB; a larger one is not the kind decoded here.
constexpr uint64_t MOST_WINDOW_TARGET = 16u << 20;

// NOT_OURS means that the tool may still decode the file; FAILED covers damaged contents and
// failed reading or writing.
enum class Outcome { OK, NOT_OURS, FAILED };

// Big-endian groups of 7 bits, the high bit set on all but the last: 0x82 0x2c is 2 * 128 + 44 =
// 300. Nine groups make 63 bits, so the shift loses nothing; a longer or cut-off number fails.
bool readVarint(const unsigned char*& at, const unsigned char* end, uint64_t& value) {
    value = 0;
    for (unsigned groups = 0; at < end && groups < 9; ++groups) {
        const unsigned char byte = *at++;
        value = value << 7 | (byte & 0x7fu);
        if ((byte & 0x80u) == 0)
            return true;
    }
    return false;
}

// One section of a window as stored: coded or not.
Outcome readSection(const unsigned char* data, size_t length, bool coded, std::string& out) {
    if (!coded) {
        out.assign(reinterpret_cast<const char*>(data), length);
        return Outcome::OK;
    }
    const unsigned char* at = data;
    uint64_t size;
    // The decoded size comes from the file, so it is bounded before the decoder is asked for that
    // much output.
    if (!readVarint(at, data + length, size) || size > MOST_WINDOW_TARGET * 2 || size == 0)
        return Outcome::FAILED;
    switch (
        decodeHuffmanSection(at, static_cast<size_t>(data + length - at), static_cast<size_t>(size), out)) {
    case HuffmanDecoding::DECODED:
        return Outcome::OK;
    // A valid coding that the decoder here does not handle, so it is not reported as damage.
    case HuffmanDecoding::SEVERAL_GROUPS:
        return Outcome::NOT_OURS;
    case HuffmanDecoding::FAILED:
        break;
    }
    return Outcome::FAILED;
}

// The default code table: each code's two instructions (type, size, mode), the second none.
struct Instruction {
    // A size of 0 in the table means that the real size follows as a varint in the instruction
    // section.
    enum Type : uint8_t { NONE, RUN, ADD, COPY } type = NONE;
    uint8_t size = 0, mode = 0;
};
struct CodeTableEntry {
    Instruction first, second;
};

// The order of the loops is the numbering of the codes, and the constants used by WindowCoder rely
// on it: 1 RUN, 18 ADD and 9 * 16 COPY entries put the first pair at 163, 72 pairs later comes
// 235, and the last 12 + 9 fill the table to 256.
std::array<CodeTableEntry, 256> defaultCodeTable() {
    std::array<CodeTableEntry, 256> table{};
    size_t i = 0;
    table[i++].first = {Instruction::RUN, 0, 0};
    for (uint8_t size = 0; size <= 17; ++size)
        table[i++].first = {Instruction::ADD, size, 0};
    for (uint8_t mode = 0; mode <= 8; ++mode) {
        table[i++].first = {Instruction::COPY, 0, mode};
        for (uint8_t size = 4; size <= 18; ++size)
            table[i++].first = {Instruction::COPY, size, mode};
    }
    for (uint8_t mode = 0; mode <= 5; ++mode)
        for (uint8_t add = 1; add <= 4; ++add)
            for (uint8_t size = 4; size <= 6; ++size)
                table[i++] = {{Instruction::ADD, add, 0}, {Instruction::COPY, size, mode}};
    for (uint8_t mode = 6; mode <= 8; ++mode)
        for (uint8_t add = 1; add <= 4; ++add)
            table[i++] = {{Instruction::ADD, add, 0}, {Instruction::COPY, 4, mode}};
    for (uint8_t mode = 0; mode <= 8; ++mode)
        table[i++] = {{Instruction::COPY, 4, mode}, {Instruction::ADD, 1, 0}};
    return table;
}

// Runs a window's instructions into its target: every size and address inside the window, every
// section used up exactly.
bool runInstructions(const std::string& dataSection, const std::string& instructionSection,
                     const std::string& addressSection, std::string& target, size_t targetLength) {
    static const std::array<CodeTableEntry, 256> table = defaultCodeTable();
    // Sized once, so pointers into the target stay valid throughout the loop.
    target.resize(targetLength);
    const auto* data = reinterpret_cast<const unsigned char*>(dataSection.data());
    const auto* dataEnd = data + dataSection.size();
    const auto* inst = reinterpret_cast<const unsigned char*>(instructionSection.data());
    const auto* instEnd = inst + instructionSection.size();
    const auto* addr = reinterpret_cast<const unsigned char*>(addressSection.data());
    const auto* addrEnd = addr + addressSection.size();
    std::array<uint64_t, NEAR_SLOTS> near{};
    std::array<uint64_t, SAME_SLOTS> same{};
    unsigned nextNear = 0;
    size_t here = 0;
    while (inst < instEnd) {
        const CodeTableEntry& entry = table[*inst++];
        uint64_t sizes[2] = {entry.first.size, entry.second.size};
        const Instruction* parts[2] = {&entry.first, &entry.second};
        // Both sizes are read before either half runs, because they stand together after the code.
        for (int k = 0; k < 2; ++k)
            if (parts[k]->type != Instruction::NONE && sizes[k] == 0 && !readVarint(inst, instEnd, sizes[k]))
                return false;
        for (int k = 0; k < 2; ++k) {
            const Instruction& part = *parts[k];
            const uint64_t size = sizes[k];
            if (part.type == Instruction::NONE)
                continue;
            // here never exceeds targetLength, so the subtraction cannot wrap.
            if (size > targetLength - here)
                return false;
            char* to = target.data() + here;
            if (part.type == Instruction::ADD) {
                if (size > static_cast<uint64_t>(dataEnd - data))
                    return false;
                std::memcpy(to, data, size);
                data += size;
            } else if (part.type == Instruction::RUN) {
                if (data == dataEnd)
                    return false;
                // A run takes one byte from the data section, whatever its length.
                std::memset(to, *data++, size);
            } else {
                uint64_t address;
                if (part.mode >= 6) {
                    if (addr == addrEnd)
                        return false;
                    // At most 2 * 256 + 255 = 767, the last slot.
                    address = same[(part.mode - 6) * 256u + *addr++];
                } else {
                    uint64_t value;
                    if (!readVarint(addr, addrEnd, value))
                        return false;
                    // Checked first, as the subtraction below would wrap.
                    if (part.mode == 1 && value > here)
                        return false;
                    address = part.mode == 0   ? value
                              : part.mode == 1 ? here - value
                                               : near[part.mode - 2] + value;
                }
                // A copy must start at a byte already produced, so a copy with nothing before it
                // fails.
                if (address >= here)
                    return false;
                near[nextNear] = address;
                nextNear = (nextNear + 1) % NEAR_SLOTS;
                // Stored without the encoder's plus one: the encoder never refers to an empty
                // slot, so the decoder need not tell one apart.
                same[address % SAME_SLOTS] = address;
                // A copy may run on into the bytes it makes, as a run does.
                const char* from = target.data() + address;
                if (address + size <= here) {
                    std::memcpy(to, from, size);
                } else {
                    // Ascending order matters here: with "ab" in the target and a copy of 5 bytes
                    // from address 0, the loop makes "ababa" by reading bytes it has just written.
                    for (uint64_t j = 0; j < size; ++j)
                        to[j] = from[j];
                }
            }
            here += size;
        }
    }
    // A target that falls short, or data or addresses left over, means that the sections do not
    // belong together.
    return here == targetLength && data == dataEnd && addr == addrEnd;
}

// Where one window's parts are in the stored file, and where its data goes in the output.
struct StoredWindow {
    // Offset in the stored file of the data section; the instructions and then the addresses
    // follow directly.
    uint64_t sectionsOffset;
    uint64_t dataLength, instructionsLength, addressesLength;
    unsigned char codedSections;
    bool hasAdler;
    uint32_t adler;
    uint64_t targetOffset, targetLength;
};

// Relies on the bounds checked by layOutWindows for the size of its buffer. Touches no shared
// state but the two descriptors, so windows can be decoded at the same time.
Outcome decodeWindow(int input, int output, const StoredWindow& window) {
    const uint64_t stored = window.dataLength + window.instructionsLength + window.addressesLength;
    std::string bytes(static_cast<size_t>(stored), '\0');
    if (!readAt(input, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), window.sectionsOffset))
        return Outcome::FAILED;
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string data, instructions, addresses, target;
    Outcome outcome = readSection(at, window.dataLength, window.codedSections & DATA_CODED, data);
    if (outcome == Outcome::OK)
        outcome = readSection(at + window.dataLength, window.instructionsLength,
                              window.codedSections & INSTRUCTIONS_CODED, instructions);
    if (outcome == Outcome::OK)
        outcome = readSection(at + window.dataLength + window.instructionsLength, window.addressesLength,
                              window.codedSections & ADDRESSES_CODED, addresses);
    if (outcome != Outcome::OK)
        return outcome;
    // The stored bytes are released before the target is allocated, which lowers the peak with
    // several threads at work.
    bytes.clear();
    bytes.shrink_to_fit();
    if (!runInstructions(data, instructions, addresses, target, static_cast<size_t>(window.targetLength)))
        return Outcome::FAILED;
    if (window.hasAdler &&
        isal_adler32(1, reinterpret_cast<const unsigned char*>(target.data()), target.size()) != window.adler)
        return Outcome::FAILED;
    return writeAt(output, target.data(), target.size(), window.targetOffset) ? Outcome::OK : Outcome::FAILED;
}

// Reads the file header and every window's framing. NOT_OURS for what only the tool decodes.
Outcome layOutWindows(int input, uint64_t size, std::vector<StoredWindow>& windows) {
    // Room for the longest prefix used: 4 identifying bytes, the indicator, the compressor's ID
    // and a 9-byte varint make 15.
    unsigned char start[16] = {};
    const ssize_t got = pread(input, start, sizeof start, 0);
    if (got < 5 || std::memcmp(start, FILE_HEADER, 4) != 0)
        return Outcome::NOT_OURS;
    const unsigned char indicator = start[4];
    // A code table of its own, or bits this wrapper does not know.
    if (indicator & ~(HEADER_SECONDARY | HEADER_APPLICATION) & 0xff)
        return Outcome::NOT_OURS;
    const unsigned char* at = start + 5;
    const unsigned char* end = start + got;
    const bool secondary = indicator & HEADER_SECONDARY;
    if (secondary) {
        if (at == end || *at != DJW_ID)
            return Outcome::NOT_OURS;
        ++at;
    }
    uint64_t offset = static_cast<uint64_t>(at - start);
    if (indicator & HEADER_APPLICATION) {
        uint64_t length;
        // Bounding the length by the file size also keeps the offset below from wrapping.
        if (!readVarint(at, end, length) || length > size)
            return Outcome::NOT_OURS;
        // The application data itself is skipped, not read.
        offset = static_cast<uint64_t>(at - start) + length;
    }
    uint64_t target = 0;
    while (offset < size) {
        // The framing before the sections takes at most 51 bytes: two indicators, five varints of
        // up to 9 bytes and a 4-byte checksum.
        unsigned char frame[64];
        const ssize_t n = pread(input, frame, sizeof frame, static_cast<off_t>(offset));
        if (n <= 0)
            return Outcome::FAILED;
        const unsigned char* p = frame;
        const unsigned char* frameEnd = frame + n;
        const unsigned char windowIndicator = *p++;
        // Such a window copies from bytes outside itself, which runInstructions cannot reach.
        if (windowIndicator & (WINDOW_SOURCE | WINDOW_TARGET))
            return Outcome::NOT_OURS;
        if (windowIndicator & ~(WINDOW_SOURCE | WINDOW_TARGET | WINDOW_HAS_ADLER32))
            return Outcome::FAILED;
        StoredWindow window{};
        uint64_t deltaLength;
        if (!readVarint(p, frameEnd, deltaLength))
            return Outcome::FAILED;
        // The delta length counts from here, after its own varint.
        const unsigned char* deltaStart = p;
        if (!readVarint(p, frameEnd, window.targetLength) || window.targetLength > MOST_WINDOW_TARGET ||
            p == frameEnd)
            return Outcome::NOT_OURS;
        window.codedSections = *p++;
        if (window.codedSections & ~(DATA_CODED | INSTRUCTIONS_CODED | ADDRESSES_CODED))
            return Outcome::FAILED;
        // Coded sections need a secondary compressor named in the file header.
        if (window.codedSections && !secondary)
            return Outcome::FAILED;
        if (!readVarint(p, frameEnd, window.dataLength) ||
            !readVarint(p, frameEnd, window.instructionsLength) ||
            !readVarint(p, frameEnd, window.addressesLength))
            return Outcome::FAILED;
        window.hasAdler = windowIndicator & WINDOW_HAS_ADLER32;
        if (window.hasAdler) {
            if (frameEnd - p < 4)
                return Outcome::FAILED;
            window.adler = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                           static_cast<uint32_t>(p[2]) << 8 | p[3];
            p += 4;
        }
        // For a target of 300 bytes with sections of 200, 6 and 4 bytes and a checksum, framing is
        // 2 + 1 + 2 + 1 + 1 + 4 = 11, and the delta length must be 221.
        const uint64_t framing = static_cast<uint64_t>(p - deltaStart);
        const uint64_t sections = window.dataLength + window.instructionsLength + window.addressesLength;
        // Each length is also checked alone, because the sum of huge ones could wrap round to a
        // plausible value.
        if (window.dataLength > size || window.instructionsLength > size || window.addressesLength > size ||
            framing + sections != deltaLength || offset + static_cast<uint64_t>(p - frame) + sections > size)
            return Outcome::FAILED;
        window.sectionsOffset = offset + static_cast<uint64_t>(p - frame);
        // The sum of the earlier targets, which gives each window a place of its own in the
        // output.
        window.targetOffset = target;
        target += window.targetLength;
        windows.push_back(window);
        offset = window.sectionsOffset + sections;
    }
    // Even an empty input is stored as one window, so a file without any is not complete.
    return windows.empty() ? Outcome::FAILED : Outcome::OK;
}
} // namespace

std::string compressedFileHeader() {
    // The length is given because the array holds a zero byte and has no terminator.
    return std::string(FILE_HEADER, sizeof FILE_HEADER);
}

// Returns false with failure filled in and the unfinished output removed. Workers read and encode
// windows in any order; the calling thread alone writes them, in order, since a window's position
// depends on the encoded sizes before it.
bool writeCompressed(const std::string& input, const std::string& output, StoreOnlyFailure& failure) {
    const auto fail = [&failure](const char* what, const std::string& path, int error) {
        failure.what = what;
        failure.path = path;
        failure.error = error;
        return false;
    };
    const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail("cannot open", input, errno);
    struct stat info;
    if (fstat(in, &info) != 0) {
        // errno is saved first because close may change it.
        const int error = errno;
        close(in);
        return fail("cannot read", input, error);
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        const int error = errno;
        close(in);
        return fail("cannot create", output, error);
    }

    struct Window {
        std::string encoded;
        bool done = false;
        bool ok = false;
        int error = 0;
    };
    // Rounds up, so 8 MiB and one byte make two windows; an empty file still gets one.
    const size_t count = std::max<size_t>(1, static_cast<size_t>((size + WINDOW_SIZE - 1) / WINDOW_SIZE));
    std::vector<Window> windows(count);
    const unsigned threads = static_cast<unsigned>(
        std::min<size_t>({MAX_THREADS, std::max(1u, std::thread::hardware_concurrency()), count}));
    // Guards next, written, failed and the entries of windows; changed is signalled after a window
    // is finished or written and when the work ends.
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0, written = 0;
    bool failed = false;
    auto work = [&] {
        std::unique_ptr<unsigned char[]> buffer;
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // At most a few finished windows wait for their turn to be written.
                changed.wait(lock, [&] { return failed || next >= count || next < written + 2 * threads; });
                if (failed || next >= count)
                    return;
                // Windows are handed out in file order, so the one the writer waits for has
                // already been taken or is next.
                index = next++;
            }
            const uint64_t offset = index * WINDOW_SIZE;
            const size_t length = static_cast<size_t>(std::min<uint64_t>(WINDOW_SIZE, size - offset));
            // Allocated with the first window and reused, so a worker holds one input buffer
            // however many windows it encodes.
            if (!buffer)
                buffer.reset(new unsigned char[std::max<size_t>(1, std::min<uint64_t>(WINDOW_SIZE, size))]);
            Window result;
            result.ok = readAt(in, buffer.get(), length, offset);
            result.error = result.ok ? 0 : errno;
            if (result.ok)
                result.encoded = encodeCompressedWindow(buffer.get(), length);
            std::lock_guard<std::mutex> lock(mutex);
            result.done = true;
            failed = failed || !result.ok;
            windows[index] = std::move(result);
            changed.notify_all();
        }
    };
    // A file of one window is encoded on the calling thread: a thread of its own would only cost
    // its start, and in the archive's process the memory pool that each new thread may take.
    if (count == 1)
        work();
    std::vector<std::thread> workers;
    for (unsigned i = 0; count > 1 && i < threads; ++i)
        workers.emplace_back(work);

    int error = 0;
    bool readFailed = false;
    uint64_t position = sizeof FILE_HEADER;
    bool ok = writeAt(out, FILE_HEADER, sizeof FILE_HEADER, 0);
    if (!ok)
        error = errno;
    for (size_t index = 0; ok && index < count; ++index) {
        std::string encoded;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return windows[index].done || failed; });
            if (!windows[index].done || !windows[index].ok) {
                ok = false;
                readFailed = windows[index].done;
                error = windows[index].done ? windows[index].error : ECANCELED;
                break;
            }
            // Takes the bytes out of the shared entry, so the write runs without the lock and the
            // memory goes as soon as this round ends.
            encoded.swap(windows[index].encoded);
        }
        if (writeAt(out, encoded.data(), encoded.size(), position)) {
            position += encoded.size();
        } else {
            ok = false;
            error = errno;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Lets the workers go further ahead: with 4 threads, window 8 can only be started once
        // window 0 is written.
        ++written;
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // After a failed write, written no longer grows; without this flag and the wake-up,
        // waiting workers would never return and the joins below would hang.
        failed = failed || !ok;
        changed.notify_all();
    }
    for (std::thread& worker : workers)
        worker.join();
    close(in);
    // Closing can report a write error that was held back; an earlier error is kept in preference
    // to it.
    if (close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok)
        return true;
    unlink(output.c_str());
    return fail(readFailed ? "cannot read" : "cannot write", readFailed ? input : output, error);
}

// The same for a command line: the failure goes to the error stream and the result is an exit
// status, 0 or 1.
int writeCompressed(const std::string& input, const std::string& output) {
    StoreOnlyFailure failure;
    if (writeCompressed(input, output, failure))
        return 0;
    return fail(failure.what.c_str(), failure.path, failure.error);
}

// The framing is checked before the output is opened, so a file turned down at that stage leaves
// an existing output as it was. Once decoding has begun, anything but success removes the output.
CompressedDecoding decodeCompressed(const std::string& input, const std::string& output) {
    const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return CompressedDecoding::FAILED;
    struct stat info;
    std::vector<StoredWindow> windows;
    Outcome laidOut = Outcome::FAILED;
    // Needs a regular file, as the walk relies on its size and on reads at any offset.
    if (fstat(in, &info) == 0 && S_ISREG(info.st_mode))
        laidOut = layOutWindows(in, static_cast<uint64_t>(info.st_size), windows);
    if (laidOut != Outcome::OK) {
        close(in);
        return laidOut == Outcome::NOT_OURS ? CompressedDecoding::NOT_OURS : CompressedDecoding::FAILED;
    }
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        close(in);
        return CompressedDecoding::FAILED;
    }
    // Each window has its own place in the output: the threads need not wait for each other.
    std::mutex mutex;
    size_t next = 0;
    Outcome outcome = Outcome::OK;
    auto work = [&] {
        for (;;) {
            size_t index;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // One window's failure stops the handing out of others; those already taken are
                // finished.
                if (outcome != Outcome::OK || next >= windows.size())
                    return;
                index = next++;
            }
            const Outcome result = decodeWindow(in, out, windows[index]);
            std::lock_guard<std::mutex> lock(mutex);
            // Keeps the first outcome that is not OK, in order of completion and not of position
            // in the file.
            if (result != Outcome::OK && outcome == Outcome::OK)
                outcome = result;
        }
    };
    const unsigned threads = static_cast<unsigned>(
        std::min<size_t>({MAX_THREADS, std::max(1u, std::thread::hardware_concurrency()), windows.size()}));
    std::vector<std::thread> workers;
    // Starts at 1 because the calling thread does a share itself; a single window starts no
    // thread.
    for (unsigned i = 1; i < threads; ++i)
        workers.emplace_back(work);
    work();
    for (std::thread& worker : workers)
        worker.join();
    // Only after the joins, since the workers use both descriptors.
    close(in);
    if (close(out) != 0 && outcome == Outcome::OK)
        outcome = Outcome::FAILED;
    if (outcome == Outcome::OK)
        return CompressedDecoding::DECODED;
    unlink(output.c_str());
    return outcome == Outcome::NOT_OURS ? CompressedDecoding::NOT_OURS : CompressedDecoding::FAILED;
}

} // namespace CorvaneXdelta
