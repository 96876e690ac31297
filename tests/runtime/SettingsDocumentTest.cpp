// docs/SETTINGS.md is the document the settings' definitions make: every setting of constants.xml
// with its type and its default, and nothing edited by hand.

#include "runtime/SettingsDocument.h"

#include "platform/SettingsTable.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

TEST(SettingsDocument, EverySettingIsInTheCommittedDocumentWithItsDefault) {
    const char* data = std::getenv("CORVANE_TEST_DATA");
    ASSERT_NE(data, nullptr);
    const fs::path file = fs::path(data) / "../../docs/SETTINGS.md";
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::string committed = Testing::TempDir::read(file);
    const std::string made = Settings::settingsDocument();
    // One row per setting, each named once.
    for (const Settings::Key& key : Settings::allKeys()) {
        const std::string row = std::string("\n| `") + key.name + "` | ";
        EXPECT_NE(committed.find(row), std::string::npos) << key.name << " is not in " << file;
        EXPECT_EQ(committed.find(row), committed.rfind(row)) << key.name;
    }
    EXPECT_NE(made.find("\n| `SUPERNODE_ADDRESS` | text | (empty) |\n"), std::string::npos);
    EXPECT_NE(made.find("\n| `SSL_CERT_PEM_FILE` | path | `PROGRAM/cacerts.pem` |\n"), std::string::npos);
    EXPECT_NE(made.find("\n| `WEB_SITE_NAME` | text | `Corvane Online` |\n"), std::string::npos);
    EXPECT_NE(made.find("\n| `RDHP_SUPERNODE_REG_PORT` | integer | `8888` |\n"), std::string::npos);
    EXPECT_NE(made.find("\n| `LOG_FILE` | path | `DATA/Logs/Log_START.txt` |\n"), std::string::npos);
    // The whole text, so that a changed default shows too: remake it with the settings-doc target.
    EXPECT_TRUE(committed == made) << file << " differs from what the settings' definitions make; "
                                   << "run: cmake --build --preset <preset> --target settings-doc";
}

} // namespace
} // namespace Velmora
