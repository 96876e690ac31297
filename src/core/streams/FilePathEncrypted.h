#pragma once
// FilePathEncrypted: the stored form of a watched file's path, the only form of a path that ever
// leaves the computer. It holds the narrow text that the path encryption produces (Base64 of the
// AES-256-ECB ciphertext of the path's UTF-8 form under the user's file-name key); equal paths under
// one key give equal texts, so encrypted paths can be compared and looked up without decrypting.
//
// The text is taken as it is: this type neither encrypts nor checks it.

#include <compare>
#include <string>
#include <utility>

namespace Velmora {

class FilePathEncrypted {
public:
    FilePathEncrypted() = default;
    explicit FilePathEncrypted(std::string encryptedText) : text(std::move(encryptedText)) {}

    const std::string& toString() const { return text; }
    bool empty() const { return text.empty(); }

    bool operator==(const FilePathEncrypted& other) const = default;
    std::strong_ordering operator<=>(const FilePathEncrypted& other) const = default;

private:
    std::string text;
};

} // namespace Velmora
