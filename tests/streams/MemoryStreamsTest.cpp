/*
 * Checks the streams that read from and write to memory, and the one that has a length but no
 * data. The input tests collect what a stream delivers through one helper that reads until a read
 * returns zero, and the last test covers what the streams do when asked for a control value.
 */
#include "streams/MemoryStreams.h"

#include "platform/Exceptions.h"
#include "support/ExpectException.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::messageOfThrown;

// Reads until a read returns 0, which is taken as the end of the stream, so piece must be above
// zero: a read of at most 0 bytes also returns 0 and would end the loop at once.
std::string readAllInPieces(InputStream& in, uint32_t piece) {
    std::string out;
    std::string buffer(piece, '\0');
    for (;;) {
        uint32_t n = in.read(buffer.data(), piece);
        if (n == 0)
            return out;
        EXPECT_LE(n, piece);
        out.append(buffer.data(), n);
    }
}

TEST(MemoryInputStreamTest, DeliversExactlyItsBytesInAnyPieceSize) {
    // The literal is split after \xff because the following c, d, e and f would be read as more
    // hex digits. The explicit length keeps the embedded zero byte: 4 + 8 = 12.
    const std::string data("a\0b\xff"
                           "cdefghij",
                           12);
    for (uint32_t piece : {1u, 3u, 12u, 100u}) {
        MemoryInputStream in(data);
        EXPECT_EQ(in.getLength(), 12u);
        EXPECT_EQ(readAllInPieces(in, piece), data) << "piece " << piece;
        char c;
        EXPECT_EQ(in.read(&c, 1), 0u) << "stays at the end";
    }
}

TEST(MemoryInputStreamTest, EmptyAndZeroMaximum) {
    MemoryInputStream empty("");
    char c = 'x';
    EXPECT_EQ(empty.getLength(), 0u);
    EXPECT_EQ(empty.read(&c, 1), 0u);

    MemoryInputStream in("abc");
    EXPECT_EQ(in.read(&c, 0), 0u);
    EXPECT_EQ(readAllInPieces(in, 2), "abc") << "a zero read consumes nothing";
}

TEST(MemoryInputStreamTest, KeepsAPrivateCopy) {
    std::string source = "original";
    MemoryInputStream in(source);
    // The new text is as long as the old one, so the string can reuse its buffer, and a stream
    // that only pointed there would deliver "changed!".
    source = "changed!";
    EXPECT_EQ(readAllInPieces(in, 64), "original");
}

TEST(MemoryOutputStreamTest, AppendsToTheCallersStringWithoutClearingIt) {
    std::string target = "head:";
    {
        MemoryOutputStream out(&target);
        out.write("ab", 2);
        out.write(std::string("\0c", 2));
        out.write(std::string());
        out.close();
    }
    // Five bytes of "head:" and two from each non-empty write give 9, with the zero byte kept.
    EXPECT_EQ(target, std::string("head:ab\0c", 9));
}

TEST(DummyLengthInputStreamTest, HasALengthButNoData) {
    DummyLengthInputStream in(2097152);
    EXPECT_EQ(in.getLength(), 2097152u);
    char c;
    EXPECT_EQ(messageOfThrown<Exception>([&] { in.read(&c, 1); }), "Not supported");
    EXPECT_EQ(messageOfThrown<Exception>([&] { in.read(&c, 0); }), "Not supported");
}

TEST(ControlTypeTest, ByteStreamsAreNeverControlValues) {
    MemoryInputStream memoryIn("x");
    DummyLengthInputStream dummyIn(5);
    for (InputStream* in : std::initializer_list<InputStream*>{&memoryIn, &dummyIn}) {
        EXPECT_FALSE(in->isControlType());
        EXPECT_EQ(messageOfThrown<Exception>([&] { in->getControlType(); }),
                  "Cannot get as control type as this value is not a control type");
    }
    std::string target;
    MemoryOutputStream memoryOut(&target);
    NullOutputStream nullOut;
    for (OutputStream* out : std::initializer_list<OutputStream*>{&memoryOut, &nullOut})
        EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { out->putControlType(ControlType::OK); }),
                  "Cannot put as control type as this value is a user data type");
}

} // namespace
} // namespace Velmora
