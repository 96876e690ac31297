// The settings table, the conversion rules of its keys and the compiled defaults.

#include "platform/Settings.h"

#include "platform/Exceptions.h"
#include "platform/FilePath.h"
#include "platform/SettingsTable.h"
#include "runtime/SettingsLoader.h"
#include "support/FakeClock.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace Velmora {
namespace {

using Settings::Rule;
using Settings::Value;

// The key holds a typed pointer to the setting's variable. Reading through it at the time of the
// call gives the present value, and the Value keeps its type, so a comparison checks both.
Value currentValue(const Settings::Key& key) {
    return std::visit([](auto* target) { return Value(*target); }, key.target);
}

// A path exactly as given, without the normalisation of FilePath's constructors.
FilePath rawPath(const wchar_t* text) {
    FilePath path;
    path.assign(text);
    return path;
}

// A key misspelt in a test gives an exception with its name instead of a null reference.
const Settings::Key& keyNamed(const char* name) {
    const Settings::Key* key = Settings::findKey(name);
    if (!key)
        throw std::runtime_error(std::string("no key ") + name);
    return *key;
}

// The list is indexed by the position of the type in Settings::Target, so it has to follow the
// order of the alternatives there.
std::string typeName(const Settings::Target& target) {
    static const char* names[] = {"int32", "int64", "uint64", "float", "bool", "string", "FilePath"};
    return names[target.index()];
}

TEST(SettingsTable, HoldsEverySettingOnceWithItsRule) {
    std::map<std::pair<std::string, char>, int> kinds;
    std::set<std::string> names;
    // Counts the settings for each pair of variable type and rule. Each rule's value is its
    // letter, which is why the cast gives the characters used below.
    for (const Settings::Key& key : Settings::allKeys()) {
        EXPECT_TRUE(names.insert(key.name).second) << "key listed twice: " << key.name;
        ++kinds[{typeName(key.target), static_cast<char>(key.rule)}];
    }
    // A setting that is added, removed or given another type or rule changes one of these counts.
    // They add up to the 167 names checked below, so both have to be adjusted together.
    std::map<std::pair<std::string, char>, int> expected = {
        {{"FilePath", 'P'}, 17}, {{"string", 'N'}, 15}, {{"int32", 'A'}, 20}, {{"int32", 'S'}, 52},
        {{"int64", 'S'}, 25},    {{"uint64", 'U'}, 12}, {{"float", 'F'}, 1},  {{"bool", 'B'}, 25},
    };
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(names.size(), 167u);
}

TEST(SettingsTable, KeysMatchExactlyAsSpelt) {
    struct Case {
        const char* name;
        bool isKey;
    };
    // Case counts, and a trailing blank is not trimmed. NIRAVNIX and NIVRANIX are how these keys
    // are spelt in the table, and the more regular spelling finds nothing, so correcting one in
    // the table would break every lookup by its present name.
    const Case cases[] = {
        {"DEBUG_LEVEL", true},
        {"debug_level", false},
        {"Debug_Level", false},
        {"DEBUG_LEVEL ", false},
        {"NIRAVNIX_USE_SSL_FOR_LOGIN", true},
        {"NIRVANIX_USE_SSL_FOR_LOGIN", false},
        {"MAX_SEND_NIVRANIX_SIZE_BYTES", true},
        {"MAX_SEND_NIRVANIX_SIZE_BYTES", false},
        {"MAX_SEND_NIVRANIX_CHUNK_COUNT", true},
        {"DEFAULT_AUTOGEN_RHDP_SERVER", true},
        {"constants", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Settings::findKey(c.name) != nullptr, c.isKey) << c.name;
}

// The type of the expected value matters too: Values of different types are unequal even when the
// numbers agree, so int32_t(42) would not match int64_t(42).
struct ConversionCase {
    const char* key;
    std::string text;
    Value expected;
};

TEST(SettingsTable, ConvertsTextByEachRule) {
    // 1e39 is beyond the largest float, about 3.4e38, so narrowing it gives infinity.
    const float infinity = std::numeric_limits<float>::infinity();
    // Integers that do not fit wrap around: 4294967301 is 2^32 + 5 and leaves 5 in 32 bits,
    // 2147483648 is 2^31 and becomes the lowest int32, and 2^64 becomes 0 as a uint64. The rules A
    // and S differ on leading blanks: " 42" gives 42 by A, but " 12" gives 0 by S. The path with
    // two trailing slashes keeps one, and needs rawPath because the constructor would remove that
    // one as well.
    const std::vector<ConversionCase> cases = {
        // A: atoi skips leading white space and takes a sign.
        {"SUPERNODE_TIMEOUT", "42", int32_t(42)},
        {"SUPERNODE_TIMEOUT", " 42", int32_t(42)},
        {"SUPERNODE_TIMEOUT", "\t\n 42", int32_t(42)},
        {"SUPERNODE_TIMEOUT", "-42", int32_t(-42)},
        {"SUPERNODE_TIMEOUT", "+42", int32_t(42)},
        {"SUPERNODE_TIMEOUT", "42 seconds", int32_t(42)},
        {"SUPERNODE_TIMEOUT", "", int32_t(0)},
        {"SUPERNODE_TIMEOUT", "many", int32_t(0)},
        {"SUPERNODE_TIMEOUT", "- 4", int32_t(0)},
        // S into 32 bits: a sign only as the very first character, no blanks, low 32 bits kept.
        {"LOGS_TIMEOUT_DAYS", "12", int32_t(12)},
        {"LOGS_TIMEOUT_DAYS", " 12", int32_t(0)},
        {"LOGS_TIMEOUT_DAYS", "-12x", int32_t(-12)},
        {"LOGS_TIMEOUT_DAYS", "+7", int32_t(7)},
        {"LOGS_TIMEOUT_DAYS", "-", int32_t(0)},
        {"LOGS_TIMEOUT_DAYS", "4294967301", int32_t(5)},
        {"LOGS_TIMEOUT_DAYS", "2147483648", int32_t(-2147483647 - 1)},
        // S into 64 bits.
        {"SERIALISE_TIMEOUT", "9000000000", int64_t(9000000000)},
        {"SERIALISE_TIMEOUT", "-9000000000", int64_t(-9000000000)},
        {"SERIALISE_TIMEOUT", "\n60000", int64_t(0)},
        // U: digits from the first character; a sign or a blank first gives 0; wraps.
        {"BUDDY_CACHE_REFRESH_TIMEOUT_MS", "2592000000", uint64_t(2592000000)},
        {"BUDDY_CACHE_REFRESH_TIMEOUT_MS", "+5", uint64_t(0)},
        {"BUDDY_CACHE_REFRESH_TIMEOUT_MS", "-5", uint64_t(0)},
        {"BUDDY_CACHE_REFRESH_TIMEOUT_MS", " 5", uint64_t(0)},
        {"BUDDY_CACHE_REFRESH_TIMEOUT_MS", "18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"BUDDY_CACHE_REFRESH_TIMEOUT_MS", "18446744073709551616", uint64_t(0)},
        // F: atof with a point as the decimal mark, narrowed to float precision.
        {"START_NEW_RUN_FILESIZE_RATIO", "2.5", 2.5f},
        {"START_NEW_RUN_FILESIZE_RATIO", " 2.5", 2.5f},
        {"START_NEW_RUN_FILESIZE_RATIO", "0.1", 0.1f},
        {"START_NEW_RUN_FILESIZE_RATIO", "-1e3", -1000.0f},
        {"START_NEW_RUN_FILESIZE_RATIO", "2,5", 2.0f},
        {"START_NEW_RUN_FILESIZE_RATIO", "ratio", 0.0f},
        {"START_NEW_RUN_FILESIZE_RATIO", "1e39", infinity},
        {"START_NEW_RUN_FILESIZE_RATIO", "-1e39", -infinity},
        // B: exactly "true".
        {"DELETE_LOG_FILES", "true", true},
        {"DELETE_LOG_FILES", "TRUE", false},
        {"DELETE_LOG_FILES", "True", false},
        {"DELETE_LOG_FILES", "1", false},
        {"DELETE_LOG_FILES", "yes", false},
        {"DELETE_LOG_FILES", " true", false},
        {"DELETE_LOG_FILES", "true ", false},
        {"DELETE_LOG_FILES", "", false},
        // N: byte for byte, white space and entities kept.
        {"DB_SYNCHRONOUS", " NORMAL &amp;\t", std::string(" NORMAL &amp;\t")},
        {"NIRVANIX_APP_KEY", "", std::string()},
        // P: UTF-8, one trailing separator removed.
        {"ROOT_DIR", "/data/Corvane/", FilePath(L"/data/Corvane")},
        {"ROOT_DIR", "/data/Corvane//", rawPath(L"/data/Corvane/")},
        {"ROOT_DIR", "/", FilePath(L"/")},
        {"ROOT_DIR", "", FilePath()},
        {"ROOT_DIR", "/home/j\xc3\xbcrgen", FilePath(L"/home/j\u00fcrgen")},
        {"ROOT_DIR", "relative/dir", FilePath(L"relative/dir")},
    };
    for (const ConversionCase& c : cases) {
        const Settings::Key& key = keyNamed(c.key);
        Settings::applyText(key, "1"); // something else first, so that every case really writes
        Settings::applyText(key, c.text);
        EXPECT_EQ(currentValue(key), c.expected) << c.key << " from \"" << c.text << "\"";
    }
}

TEST(SettingsTable, FloatHoldsSinglePrecision) {
    // More digits than a float can hold. What is stored is about 3.14159274, so it equals the
    // float literal but, widened again, not the double one.
    Settings::applyText(keyNamed("START_NEW_RUN_FILESIZE_RATIO"), "3.14159265358979");
    EXPECT_EQ(START_NEW_RUN_FILESIZE_RATIO, 3.14159265358979f);
    EXPECT_NE(static_cast<double>(START_NEW_RUN_FILESIZE_RATIO), 3.14159265358979);
}

TEST(SettingsTable, PathThatIsNotUtf8IsRefused) {
    // A known value first, to show below that a refused text leaves the setting as it was: the
    // conversion has to finish before anything is assigned.
    ROOT_DIR = FilePath(L"/kept");
    try {
        // The byte 0xFF never occurs in UTF-8.
        Settings::applyText(keyNamed("ROOT_DIR"), "/bad\xff");
        FAIL() << "no exception";
    } catch (Exception& e) {
        // With 0 as its position, rfind looks only at the start, so this checks the beginning of
        // the message and lets more text follow.
        EXPECT_EQ(e.getMessage().rfind("Failed to convert string from UTF8: /bad\xff", 0), 0u)
            << e.getMessage();
    }
    EXPECT_EQ(ROOT_DIR, FilePath(L"/kept"));
}

// The fake clock fixes the time, so the names built from the start-up time can be compared as
// plain text.
class DefaultSettings : public ::testing::Test {
protected:
    Testing::FakeClock clock; // 05/01/2010 14:03:09.042 UTC
};

TEST_F(DefaultSettings, BuildTheDataFolderLayout) {
    // These three are set before the call and must come through it unchanged. The first two are
    // what the other paths are built from; the third differs from both, so a path wrongly built
    // from it would show.
    ROOT_DIR = FilePath(L"/home/me/.local/share/Corvane");
    BIN_DIR = FilePath(L"/opt/corvane/bin");
    DATA_ROOT_DIR = FilePath(L"/elsewhere");
    Settings::setDefaultSettings();

    const std::wstring root = L"/home/me/.local/share/Corvane";
    // Holds pointers, so each setting is read when it is compared. The time 14:03:09.042 gives
    // 14_03_09_0042, with the milliseconds padded to four digits, and the same text appears in the
    // log file's name.
    const std::pair<const FilePath*, std::wstring> expected[] = {
        {&ROOT_DIR, root},
        {&BIN_DIR, L"/opt/corvane/bin"},
        {&DATA_ROOT_DIR, L"/elsewhere"},
        {&STARTUP_TIME_FILENAME, L"05_01_2010_14_03_09_0042"},
        {&MY_FILES_DIR, root + L"/MyFiles"},
        {&OTHER_PEOPLES_FILES_DIR, root + L"/OtherPeoplesFiles"},
        {&QUARANTINE_DIR, root + L"/Quarantine"},
        {&DECOMP_CACHE, root + L"/DecompCache"},
        {&TEMP_DIR, root + L"/Temp"},
        {&LOGS_DIR, root + L"/Logs"},
        {&SSL_CERT_PEM_FILE, L"/opt/corvane/bin/cacerts.pem"},
        {&USER_FILEPATH, root + L"/User.xml"},
        {&DATA_FILEPATH, root + L"/Data.xml"},
        {&FIRST_RUN_FLAG_FILE, root + L"/firstrun"},
        {&CLEANSHUTDOWN_FLAG_FILE, root + L"/cleanshutdown"},
        {&CHECK_RUN_LAST_TIME, root + L"/checkdoneonce"},
        {&LOG_FILE, root + L"/Logs/Log_05_01_2010_14_03_09_0042.txt"},
    };
    // Compared as plain strings, so the paths must agree character for character.
    for (const auto& [setting, path] : expected)
        EXPECT_EQ(static_cast<const std::wstring&>(*setting), path);
}

TEST_F(DefaultSettings, JoinOnceAtTheRootFolder) {
    // This folder already ends in a separator, so joining a name must not add a second one and
    // give "//MyFiles".
    ROOT_DIR = FilePath(L"/");
    BIN_DIR = FilePath(L"/");
    Settings::setDefaultSettings();
    EXPECT_EQ(MY_FILES_DIR, FilePath(L"/MyFiles"));
    EXPECT_EQ(SSL_CERT_PEM_FILE, FilePath(L"/cacerts.pem"));
    EXPECT_EQ(LOG_FILE, FilePath(L"/Logs/Log_05_01_2010_14_03_09_0042.txt"));
}

TEST_F(DefaultSettings, GiveTheCompiledValues) {
    // Everything written over first, so that each value below comes from the defaults.
    for (const Settings::Key& key : Settings::allKeys())
        if (key.rule != Rule::Path)
            Settings::applyText(key, "7");
    Settings::setDefaultSettings();

    // The types are checked along with the numbers. The refresh timeouts of 2592000000 ms, which
    // is 30 days, are above the int32 limit of 2147483647 and need their 64-bit settings.
    const std::vector<std::pair<const char*, Value>> expected = {
        {"DEBUG_LEVEL", int32_t(4)},
        {"SCREEN_DEBUG_LEVEL", int32_t(3)},
        {"LOGS_TIMEOUT_DAYS", int32_t(5)},
        {"DELETE_LOG_FILES", true},
        {"SUPERNODE_PUSH_ADDRESS", std::string()},
        {"SUPERNODE_TIMEOUT", int32_t(120)},
        {"SUPERNODE_LOGIN_FAILURE_TIMEOUT_MS", uint64_t(30000)},
        {"STARTUP_RDHP_ADDRESS_REG", false},
        {"TCP_DEFAULT_SERVER_PORT", int32_t(6600)},
        {"BUDDY_OFFLINE_CACHE_REFRESH_TIMEOUT_MS", uint64_t(2592000000)},
        {"RDHP_INCOMING_BANDWIDTH", int32_t(0)},
        {"DEFAULT_BW_UPLOAD_LIMIT_KBPS", int32_t(200)},
        {"DONT_THROTTLE_LOCAL_CONNECTIONS", true},
        {"CLEANUP_CHUNKS_TIMEOUT", int64_t(432000000)},
        {"MULTI_THREADED_BACKUPS_ANY_THREADS", int32_t(0)},
        {"THREAD_POOL_SIZE", int32_t(3)},
        {"START_NEW_RUN_FILESIZE_RATIO", 3.0f},
        {"DEFAULT_ARCHIVE_SIZE", int64_t(10240)},
        {"DB_SYNCHRONOUS", std::string("FULL")},
        {"DB_TEMP_STORE", std::string("FILE")},
        {"NIRVANIX_APP_KEY", std::string()},
        {"NIRVANIX_UPLOAD_URL", std::string("https://{0}/Upload.ashx")},
        {"NIRVANIX_DOWNLOAD_URL", std::string("https://{0}/{1}/{2}/{3}/{4}")},
        {"NIRAVNIX_USE_SSL_FOR_LOGIN", true},
        {"MAX_SEND_NIVRANIX_SIZE_BYTES", int32_t(5242880)},
        {"NIRVANIX_CACHE_REFRESH_TIMEOUT_MS", int64_t(2592000000)},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(currentValue(keyNamed(name)), value) << name;
}

TEST_F(DefaultSettings, FailWhenTheClockCannotBeRead) {
    // Stands in for a clock whose reading fails, which setDefaultSettings meets when it needs the
    // start-up time.
    struct BrokenClock : Platform::Clock {
        TimeStamp now() override { THROW_EXCEPTION(Exception("Couldn't get system time", 22)); }
    } broken;
    Platform::setClock(&broken);
    // Any value other than the default of 4 would do; finding 4 afterwards shows that this setting
    // was written before the clock was read and is not rolled back.
    DEBUG_LEVEL = 0;
    EXPECT_THROW(Settings::setDefaultSettings(), Exception);
    // The fixture's clock is put back before the local one goes out of scope, so that no pointer
    // to a destroyed object stays installed.
    Platform::setClock(&clock);
    EXPECT_EQ(DEBUG_LEVEL, 4); // the first step had run
}

TEST(BackupFolderLayout, MovesUnderAnotherFolder) {
    // All five folders must follow the argument and not ROOT_DIR, which may still hold a value
    // from an earlier test.
    Settings::setBackupFolderLayout(FilePath(L"/media/disk/Corvane"));
    EXPECT_EQ(MY_FILES_DIR, FilePath(L"/media/disk/Corvane/MyFiles"));
    EXPECT_EQ(OTHER_PEOPLES_FILES_DIR, FilePath(L"/media/disk/Corvane/OtherPeoplesFiles"));
    EXPECT_EQ(QUARANTINE_DIR, FilePath(L"/media/disk/Corvane/Quarantine"));
    EXPECT_EQ(DECOMP_CACHE, FilePath(L"/media/disk/Corvane/DecompCache"));
    EXPECT_EQ(TEMP_DIR, FilePath(L"/media/disk/Corvane/Temp"));
}

} // namespace
} // namespace Velmora
