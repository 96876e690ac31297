/*
 * Checks RSA signing, encryption and key generation, both against themselves and against the
 * openssl command line tool, so that an error made alike in both directions is noticed too. Keys
 * travel as text, and for openssl they are written as DER files into a temporary folder.
 * Signatures and ciphertexts of the 2048-bit keys are 256 bytes long. Failures show up in
 * different ways: a signature that does not match gives false, while an unusable key or ciphertext
 * throws.
 */
#include "streams/crypto/RSA.h"

#include "platform/Exceptions.h"
#include "streams/CryptoTestSupport.h"
#include "support/ExpectException.h"
#include "support/TempDir.h"

#include <cryptopp/cryptlib.h>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using namespace Cryptography;
using Testing::messageOfThrown;
using Testing::runTool;
using Testing::TempDir;

TEST(RSATest, SignaturesVerifyHereAndWithOpenSSL) {
    TempDir dir;
    // The text prefix is followed by 300 pattern bytes, so the message is longer than the 256-byte
    // modulus and can only be signed by way of a digest.
    const std::string message = "challenge " + Testing::patternBytes(300);
    bytes signature = sign(Testing::ownerPrivate(), message);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_EQ(sign(Testing::ownerPrivate(), message), signature)
        << "PKCS #1 v1.5 signatures are deterministic";
    EXPECT_TRUE(verify(Testing::ownerPublic(), signature, message));

    auto key = Testing::writeDerKey(dir.path() / "pub.der", Testing::ownerPublic());
    auto sig = Testing::writeFile(dir.path() / "sig", signature);
    auto data = Testing::writeFile(dir.path() / "data", message);
    // openssl is told to use SHA-1 and falls back on PKCS #1 v1.5 padding for an RSA key, so this
    // check fixes both the digest and the padding of sign.
    auto result = runTool("openssl dgst -sha1 -verify " + key.string() + " -keyform DER -signature " +
                          sig.string() + " " + data.string());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "Verified OK\n");
}

TEST(RSATest, VerifyRefusesWhatDoesNotMatch) {
    const std::string message = "signed text";
    bytes signature = sign(Testing::ownerPrivate(), message);
    bytes flipped = signature;
    // One bit changes while the length stays 256, so the refusal cannot come from a length check.
    flipped[100] ^= 0x01;
    struct Case {
        const char* what;
        std::string publicKey, signature, message;
    };
    // Each row departs from the valid combination in one respect. The leading zero byte leaves the
    // signature's value as a number unchanged and makes it 257 bytes long, so verify has to insist
    // on the exact length.
    const Case cases[] = {
        {"changed message", Testing::ownerPublic(), signature, "signed texT"},
        {"changed signature", Testing::ownerPublic(), flipped, message},
        {"another key", Testing::otherPublic(), signature, message},
        {"leading zero byte", Testing::ownerPublic(), std::string(1, '\0') + signature, message},
        {"empty signature", Testing::ownerPublic(), "", message},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(verify(c.publicKey, c.signature, c.message)) << c.what;
    // Right after another key, the signer's own key verifies again.
    EXPECT_TRUE(verify(Testing::otherPublic(), sign(Testing::otherPrivate(), message), message));
    EXPECT_TRUE(verify(Testing::ownerPublic(), signature, message));

    // A key that cannot be read is an error and not a mismatch: verify throws here instead of
    // returning false.
    std::string text = messageOfThrown<Exception>([&] { verify("bm90IGEga2V5", signature, message); });
    EXPECT_EQ(text.rfind("Problem verifying signature:", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Problem verifying signature:").size()) << "with the library's words";
}

// The session key goes from encryptRSA to openssl, and a short text goes from openssl to
// decryptRSA. Both directions are needed, because a round trip within this code would also pass
// with padding parameters that openssl does not share.
TEST(RSATest, OaepRoundTripsAndInteroperatesWithOpenSSL) {
    TempDir dir;
    const std::string sessionKey = Testing::patternBytes(32);
    bytes ciphertext = encryptRSA(sessionKey, Testing::ownerPublic());
    EXPECT_EQ(ciphertext.size(), 256u);
    EXPECT_EQ(decryptRSA(ciphertext, Testing::ownerPrivate()), sessionKey);

    auto privateDer = Testing::writeDerKey(dir.path() / "priv.der", Testing::ownerPrivate());
    auto publicDer = Testing::writeDerKey(dir.path() / "pub.der", Testing::ownerPublic());
    auto ours = Testing::writeFile(dir.path() / "ours", ciphertext);
    // Only the OAEP mode is named, so openssl uses its default digest, SHA-1, for the padding, and
    // encryptRSA has to match that.
    auto result = runTool("openssl pkeyutl -decrypt -inkey " + privateDer.string() +
                          " -keyform DER -pkeyopt rsa_padding_mode:oaep -in " + ours.string());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, sessionKey);

    auto plain = Testing::writeFile(dir.path() / "plain", "from openssl");
    result = runTool("openssl pkeyutl -encrypt -pubin -inkey " + publicDer.string() +
                     " -keyform DER -pkeyopt rsa_padding_mode:oaep -in " + plain.string());
    // An ASSERT, because the output is the ciphertext for the next line and is of no use if
    // openssl failed.
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(decryptRSA(result.output, Testing::ownerPrivate()), "from openssl");
}

TEST(RSATest, OaepLimitsAndFailures) {
    // OAEP with SHA-1 takes two digests and two bytes from the modulus size: 256 - 2 * 20 - 2 =
    // 214 bytes is the longest plain text, and 215 is refused below.
    EXPECT_EQ(decryptRSA(encryptRSA(std::string(214, 'm'), Testing::ownerPublic()), Testing::ownerPrivate()),
              std::string(214, 'm'));
    EXPECT_EQ(messageOfThrown<Exception>([&] { encryptRSA(std::string(215, 'm'), Testing::ownerPublic()); }),
              "Plain text is too long for RSA encryption!");
    // An empty plain text is valid and comes back empty, so an empty result of decryptRSA is not a
    // sign of failure.
    EXPECT_EQ(decryptRSA(encryptRSA("", Testing::ownerPublic()), Testing::ownerPrivate()), "");

    bytes ciphertext = encryptRSA("secret", Testing::ownerPublic());
    const std::string undecryptable[] = {
        ciphertext.substr(0, 255), // wrongly sized
        ciphertext + "x",          // wrongly sized
        std::string(256, '\xff'),  // larger than the modulus
        std::string(256, '\0'),    // no valid coding
    };
    // All these causes give one and the same message, as does the wrong key below, so a caller
    // cannot tell from it what was wrong with the ciphertext.
    for (const std::string& c : undecryptable)
        EXPECT_EQ(messageOfThrown<Exception>([&] { decryptRSA(c, Testing::ownerPrivate()); }),
                  "Couldn't decrypt");
    EXPECT_EQ(messageOfThrown<Exception>([&] { decryptRSA(ciphertext, Testing::otherPrivate()); }),
              "Couldn't decrypt");
    // In contrast to verify, sign lets the library's own exception through, so a caller that
    // catches only Exception has to allow for this type.
    EXPECT_THROW(sign("bm90IGEga2V5", "x"), CryptoPP::Exception) << "a key text that is no key";
}

TEST(RSATest, GeneratedKeysAreStandardDerThatOpenSSLReads) {
    TempDir dir;
    // The old contents show that generateKeyPair replaces both strings and does not append to
    // them.
    std::string publicKey = "stale", privateKey = "stale";
    generateKeyPair(publicKey, privateKey);
    // Each key has to be a single line of text, without the line breaks that Base64 encoders often
    // insert.
    EXPECT_EQ(publicKey.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(privateKey.find_first_of("\r\n"), std::string::npos);
    EXPECT_TRUE(verify(publicKey, sign(privateKey, "m"), "m"));
    // The new key pair must differ from the fixed test key, whose public half therefore refuses
    // this signature.
    EXPECT_FALSE(verify(Testing::ownerPublic(), sign(privateKey, "m"), "m"));

    auto publicDer = Testing::writeDerKey(dir.path() / "pub.der", publicKey);
    auto privateDer = Testing::writeDerKey(dir.path() / "priv.der", privateKey);
    auto result = runTool("openssl pkey -pubin -inform DER -in " + publicDer.string() + " -noout -text");
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("Public-Key: (2048 bit)"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Exponent: 17 (0x11)"), std::string::npos) << result.output;
    result = runTool("openssl pkey -inform DER -in " + privateDer.string() + " -check -noout");
    EXPECT_EQ(result.exitCode, 0) << "the private key is a PKCS #8 key that openssl accepts";
    // PKCS #8 PrivateKeyInfo starts with version 0 and the rsaEncryption algorithm identifier.
    result = runTool("openssl asn1parse -inform DER -in " + privateDer.string());
    EXPECT_NE(result.output.find(":rsaEncryption"), std::string::npos);
    EXPECT_NE(result.output.find("OCTET STRING"), std::string::npos);
}

} // namespace
} // namespace Velmora
