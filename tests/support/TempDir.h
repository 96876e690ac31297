#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes out of scope.

#include <filesystem>
#include <string>

namespace Velmora::Testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return root; }
    std::string str() const { return root.string(); }
    // Writes a file below the folder (creating parents) and returns its path.
    std::filesystem::path write(const std::string& relative, const std::string& content) const;
    // Like write, for a file another thread reads meanwhile (a polled mount table): a rewrite in
    // place can be read empty or half written, so the new content is renamed over the old whole.
    std::filesystem::path replace(const std::string& relative, const std::string& content) const;
    static std::string read(const std::filesystem::path& file);

private:
    std::filesystem::path root;
};

} // namespace Velmora::Testing
