/*
 * Checks AES encryption, key derivation and the text forms built on them, largely against an
 * independent implementation. Ciphertexts made here go to the openssl command line through
 * temporary files, and a text that openssl encrypted is decrypted in return. The CBC output is the
 * IV followed by the ciphertext, so the tests split it after 16 bytes where openssl wants the two
 * apart. ECB has no IV and gives equal output for equal input, which is what keeps encrypted paths
 * comparable.
 */
#include "streams/crypto/AES.h"

#include "platform/Exceptions.h"
#include "streams/CryptoTestSupport.h"
#include "streams/crypto/Base64.h"
#include "streams/crypto/Hashes.h"
#include "support/ExpectException.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <cryptopp/cryptlib.h>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using namespace Cryptography;
using Testing::messageOfThrown;
using Testing::runTool;
using Testing::TempDir;
using Testing::toHex;

// Thirty-two bytes select AES-256, matching the aes-256 modes named to openssl.
const std::string KEY = Testing::patternBytes(32, 7);

// openssl enc decrypting a file, the key and IV given in hex.
std::string opensslDecrypt(const TempDir& dir, const std::string& mode, const std::string& ciphertext,
                           const std::string& iv) {
    auto in = Testing::writeFile(dir.path() / "ct", ciphertext);
    // An empty IV leaves out the -iv option, as ECB takes none. Hex carries arbitrary key bytes
    // through the shell unchanged.
    std::string command = "openssl enc -d -" + mode + " -K " + toHex(KEY) +
                          (iv.empty() ? "" : " -iv " + toHex(iv)) + " -in " + in.string();
    Testing::ToolResult result = runTool(command);
    EXPECT_EQ(result.exitCode, 0) << command;
    return result.output;
}

TEST(AESTest, CbcSizesAndFreshIVs) {
    struct Case {
        size_t plaintext, output;
    };
    // The size is 16 bytes of IV plus the text padded to whole blocks, and padding adds at least
    // one byte. So 15 bytes give 16 + 16 = 32, 16 bytes already need a second block and give 48,
    // and 1000 bytes give 16 + 1008 = 1024.
    const Case cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {17, 48}, {1000, 1024}};
    for (const Case& c : cases) {
        std::string plain = Testing::patternBytes(c.plaintext);
        bytes out = encryptAES(plain, KEY);
        EXPECT_EQ(out.size(), c.output) << c.plaintext;
        EXPECT_EQ(decryptAES(out, KEY), plain);
    }
    EXPECT_NE(encryptAES("same", KEY), encryptAES("same", KEY));
}

TEST(AESTest, OpenSSLDecryptsOurCbcAndEcb) {
    TempDir dir;
    const std::string plain = "a path or a key: " + Testing::patternBytes(77);
    bytes cbc = encryptAES(plain, KEY);
    EXPECT_EQ(opensslDecrypt(dir, "aes-256-cbc", cbc.substr(16), cbc.substr(0, 16)), plain);
    bytes ecb = encryptAESECB(plain, KEY);
    // The prefix has 17 characters, so 94 bytes are padded to 96.
    EXPECT_EQ(ecb.size(), 96u);
    EXPECT_EQ(opensslDecrypt(dir, "aes-256-ecb", ecb, ""), plain);
    EXPECT_EQ(encryptAESECB(plain, KEY), ecb) << "ECB is deterministic";
    EXPECT_EQ(decryptAESECB(ecb, KEY), plain);
}

TEST(AESTest, DecryptionFailures) {
    // Fifteen bytes cannot hold the IV and get the program's own exception. With sixteen the IV is
    // complete, and the library refuses the empty ciphertext.
    EXPECT_EQ(messageOfThrown<Exception>([&] { decryptAES(std::string(15, 'x'), KEY); }),
              "Input string is not valid - should be at least 16 bytes long)");
    EXPECT_THROW(decryptAES(std::string(16, 'x'), KEY), CryptoPP::Exception) << "IV only, no ciphertext";
    bytes out = encryptAES("text", KEY);
    EXPECT_THROW(decryptAES(out.substr(0, out.size() - 1), KEY), CryptoPP::Exception) << "not whole blocks";
    EXPECT_THROW(decryptAESECB(std::string(20, 'x'), KEY), CryptoPP::Exception);
    EXPECT_THROW(encryptAES("text", "short key"), CryptoPP::Exception);
}

// The padding's last block as the library's filter judges it: the first block of an encrypted text
// is a last block whose padding is the text's sixteenth byte and the ones before it.
TEST(AESTest, EcbPaddingIsCheckedAndRemovedAsTheFilterDoes) {
    const std::string notWhole =
        "StreamTransformationFilter: ciphertext length is not a multiple of block size";
    const std::string badPadding = "StreamTransformationFilter: invalid PKCS #7 block padding found";
    struct Case {
        std::string block; // sixteen bytes
        std::string plain;
        std::string message; // empty: decrypted to the plain text
    };
    // The last byte states the number of padding bytes, 1 to 16, and each of those must hold that
    // number. Two bytes of 2 leave fourteen characters; sixteen of 16 leave an empty text. Refused
    // are 0, 17, and a 2 preceded by a 1.
    const Case cases[] = {
        {"fifteen bytes..\x01", "fifteen bytes..", ""},
        {std::string(16, '\x10'), "", ""},
        {"fourteen bytes\x02\x02", "fourteen bytes", ""},
        {std::string("fifteen bytes..") + '\0', "", badPadding},
        {"fifteen bytes..\x11", "", badPadding},
        {"fourteen bytes\x01\x02", "", badPadding},
        {std::string(15, '\x10') + "\x11", "", badPadding},
    };
    // The marker for a call that throws nothing makes a wrongly accepted ciphertext show up as a
    // differing message.
    const auto refusal = [](const std::string& ciphertext) -> std::string {
        try {
            decryptAESECB(ciphertext, KEY);
        } catch (CryptoPP::Exception& e) {
            return e.GetWhat();
        }
        return "<nothing thrown>";
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.block.size(), 16u);
        // Sixteen bytes encrypt to two blocks, the second being pure padding. ECB blocks do not
        // depend on one another, so the first can be decrypted alone, with its own last bytes read
        // as padding.
        const std::string first = encryptAESECB(c.block, KEY).substr(0, 16);
        if (c.message.empty())
            EXPECT_EQ(decryptAESECB(first, KEY), c.plain) << c.plain;
        else
            EXPECT_EQ(refusal(first), c.message) << c.block;
    }
    // Length 0 is refused as well, although it is a multiple of 16, because a padded text has at
    // least one block.
    for (size_t length : {0, 1, 15, 17, 31})
        EXPECT_EQ(refusal(std::string(length, 'x')), notWhole) << length;
    const std::string longer = "a path of some length, more than a block: " + Testing::patternBytes(77);
    EXPECT_EQ(decryptAESECB(encryptAESECB(longer, KEY), KEY), longer);
}

TEST(AESTest, Pbkdf2MatchesOpenSSL) {
    const std::wstring phrase = L"pass w\u00f6rd";
    const std::string salt = "\x01\x02\x03\x04\x05\x06\x07\x08";
    bytes key = generateAESKeyFromPhrase_NEW(phrase, salt);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(generateAESKeyFromPhrase_NEW(phrase, salt), key);
    auto result =
        runTool("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:" + toHex("pass w\xc3\xb6rd") +
                " -kdfopt hexsalt:" + toHex(salt) + " -kdfopt iter:2000 PBKDF2");
    ASSERT_EQ(result.exitCode, 0);
    std::string hex;
    // openssl prints upper-case hex pairs separated by colons, so the digits are picked out and
    // lowered to compare with toHex.
    for (char c : result.output)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    EXPECT_EQ(hex, toHex(key));

    {
        Testing::LogFileCapture log{2};
        EXPECT_EQ(generateAESKeyFromPhrase_NEW(phrase, "abcd").size(), 32u) << "a small salt is accepted";
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{"Salt is quite small in generateAESKeyFromPhrase_NEW"}));
    }
    EXPECT_NE(generateAESKeyFromPhrase_NEW(phrase, "abcd"), generateAESKeyFromPhrase_NEW(phrase, "abce"));
    EXPECT_EQ(messageOfThrown<Exception>([&] { generateAESKeyFromPhrase_NEW(phrase, ""); }),
              "Assertion failed.");

    // The older derivation is a single SHA-256 over the phrase's UTF-8 bytes, with no salt.
    char digest[32];
    sha256("pass w\xc3\xb6rd", digest, 32);
    EXPECT_EQ(generateAESKeyFromPhrase(phrase), std::string(digest, 32));
}

TEST(AESTest, EncryptedStringsInBothForms) {
    const std::wstring phrase = L"the user's password";
    const std::string secret = Testing::patternBytes(32);
    std::string text = encryptString(secret, phrase);
    ASSERT_EQ(std::count(text.begin(), text.end(), '|'), 1);
    std::string saltPart = text.substr(0, text.find('|'));
    // Eight salt bytes fill three Base64 groups of four characters, the last one padded.
    EXPECT_EQ(saltPart.size(), 12u);
    EXPECT_EQ(base64Decode(saltPart).size(), 8u);
    EXPECT_EQ(decryptString(text, phrase), secret);
    EXPECT_NE(encryptString(secret, phrase), text) << "fresh salt and IV";

    // The older form, made independently: key = SHA-256 of the phrase, Base64 of IV + ciphertext.
    TempDir dir;
    const std::string iv = Testing::patternBytes(16, 3);
    auto plain = Testing::writeFile(dir.path() / "plain", "old secret");
    char key[32];
    sha256("the user's password", key, 32);
    auto result = runTool("openssl enc -aes-256-cbc -K " + toHex(std::string(key, 32)) + " -iv " + toHex(iv) +
                          " -in " + plain.string());
    ASSERT_EQ(result.exitCode, 0);
    // A text without a bar is read as the older form.
    EXPECT_EQ(decryptString(base64Encode(iv + result.output), phrase), "old secret");

    // A leading bar selects the newer form with an empty salt, which is refused just as the key
    // derivation refuses it.
    EXPECT_EQ(
        messageOfThrown<Exception>([&] { decryptString("|" + base64Encode(encryptAES("x", KEY)), phrase); }),
        "Assertion failed.");
    EXPECT_EQ(messageOfThrown<Exception>([&] { decryptString("a|b|c", phrase); }), "Assertion failed.");
    // Another phrase almost always ends in the padding check; the rare survivor is garbage.
    try {
        EXPECT_NE(decryptString(text, L"wrong"), secret);
    } catch (CryptoPP::Exception&) {
    }
}

TEST(AESTest, EncryptedPathsAreStableAndReversible) {
    const FilePath path(L"/home/me/Documents/r\u00e9sum\u00e9 \u4e2d.txt");
    FilePathEncrypted encrypted = encryptFilePath(path, KEY);
    EXPECT_EQ(encryptFilePath(path, KEY), encrypted);
    EXPECT_NE(encryptFilePath(FilePath(L"/home/me/other"), KEY), encrypted);
    EXPECT_EQ(encrypted.toString().find_first_of("\r\n"), std::string::npos);
    // Undoing the layers by hand pins the stored form: the UTF-8 path, encrypted with ECB, then
    // Base64.
    EXPECT_EQ(decryptAESECB(base64Decode(encrypted.toString()), KEY), path.toUTF8());
    EXPECT_EQ(decryptFilePath(encrypted.toString(), KEY), path);
}

} // namespace
} // namespace Velmora
