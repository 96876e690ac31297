// The user record as User.xml holds it: every field read back, the secrets protected, the load
// rules for missing and odd attributes, and the network settings' rules.

#include "UserFixture.h"
#include "platform/Constants.h"
#include "platform/Exceptions.h"
#include "platform/TextConversion.h"
#include "streams/crypto/Base64.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <sys/stat.h>

using namespace Velmora;
using namespace Velmora::Testing;

namespace {

// Turns a local calendar day into a TimeStamp. The month counts from 0 as in std::tm, so
// localNoon(2026, 0, 2) is 2 January 2026. Noon is well away from both ends of the day.
TimeStamp localNoon(int year, int month, int day) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month;
    parts.tm_mday = day;
    parts.tm_hour = 12;
    // A negative value lets mktime work out whether daylight saving applies on that day; a fixed 0
    // would shift summer dates by an hour where it does.
    parts.tm_isdst = -1;
    return TimeStamp::fromUnixMs(static_cast<int64_t>(std::mktime(&parts)) * 1000);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // A null value removes the variable for the life of the object. The name is kept as a pointer
    // only, so it must outlive the object, as a string literal does.
    ScopedEnv(const char* name, const char* value) : name(name) {
        // The old value is copied into a string before the environment is changed, because setenv
        // may invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name))
            previous = old, had = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Several objects may hold the same variable: they are destroyed in reverse order, so each
    // puts back what it found and the first one made restores the original state.
    ~ScopedEnv() {
        if (had)
            ::setenv(name, previous.c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    const char* name;
    std::string previous;
    // Tells a variable that was set to an empty text from one that was not set; previous is empty
    // in both cases.
    bool had = false;
};

} // namespace

// Fills a record, writes it, searches the text for the secrets, then loads a second write into a
// fresh record and compares field by field. A new field that is stored in User.xml needs a line in
// both halves.
TEST_F(UserTest, EveryFieldIsReadBackAndNoSecretIsWrittenInClear) {
    User written(false, nullptr);
    written.uniqueId = UniqueID("alice_01");
    written.email = "alice@example.org";
    written.port = 7100;
    written.specialPortBind = false;
    written.specialPortUseUPnP = true;
    written.rdhpServerPort = 7102;
    written.rdhpClientPort = 7101;
    written.autogenerateRDHPPorts = false;
    written.filenameKey = std::string(32, '\x11');
    // The explicit length 4 keeps the zero byte at the front, which would otherwise end the
    // literal at once. With the 28 letters the key has 32 bytes, and it holds bytes that XML could
    // not carry as they are.
    written.fileKey = std::string("\x00\x01\xfe\xff", 4) + std::string(28, 'k');
    written.uniqueCounter = 41;
    written.userPassword = L"pässwörd-secret";
    // The line break inside the key is there to be lost: the key reads back as "PUBLICKEY" below.
    written.setPublicKey("PUBLIC\r\nKEY");
    written.setPrivateKey("PRIVATE-KEY-TEXT");
    written.lastLogCheck = 1234567890123ull;
    written.connectType = 3;
    written.publicAddress = "203.0.113.7";
    written.totalSharedSpace = 20000;
    written.totalBackupAllowance = 15000;
    written.idealBackupScore = 3;
    written.minimumBackupScore = 2;
    written.accountStatus = 1;
    written.backupFileOverrideLoc = FilePath("/srv/backups");
    written.spareField1 = "7";
    written.spareField2 = "spare";
    written.chatPassword = "chat-secret";
    written.webStorePassword = "store-secret";
    written.largeFileWarnMb = 0;
    written.httpProxy = "proxy.example:3128";
    written.autoDeleteHistoryDays = 30;
    written.useUPnP = false;
    written.uploadLimitKilobitsPerSec = 300;
    written.downloadLimitKilobitsPerSec = 900;
    written.proxyHostLimitKilobitsPerSec = 80;
    written.proxyHostLimitMonthlyMB = 4096;
    written.currentMonthProxyHostLimitBytes = 5555;
    written.proxyHostMode = ProxyMode::ANYONE;
    written.throttleBWOnUserActivityTimeSec = 120;
    written.fileSizeBasedBackoff = false;
    written.Permissions.set(UniqueID("bob"), true);
    written.Permissions.set(UniqueID("carol"), false);
    written.PermittedBuddyKeys.keys.set(UniqueID("bob"), "BOBKEY");
    const std::string text = writeUser(written);

    // Each secret is looked for in the form it would have in clear. The two binary keys would
    // appear as Base64, the passwords as text, and the private key is tried both ways.
    for (const std::string& secret :
         {std::string("pässwörd-secret"), std::string("chat-secret"), std::string("store-secret"),
          std::string("PRIVATE-KEY-TEXT"), Cryptography::base64Encode(written.filenameKey),
          Cryptography::base64Encode(written.fileKey), Cryptography::base64Encode("PRIVATE-KEY-TEXT")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    User read(false, nullptr);
    // The month of the written record must be the current one, or the load starts a new month.
    written.startOfCurrentMonthProxyHostLimit = read.startOfCurrentMonthProxyHostLimit;
    // The record is written a second time here, since the earlier text was made before the month's
    // start was changed.
    ASSERT_TRUE(readUser(read, writeUser(written)));
    EXPECT_EQ(read.uniqueId, written.uniqueId);
    EXPECT_EQ(read.email, written.email);
    EXPECT_EQ(read.port, 7100u);
    EXPECT_FALSE(read.specialPortBind);
    EXPECT_TRUE(read.specialPortUseUPnP);
    EXPECT_EQ(read.rdhpServerPort, 7102);
    EXPECT_EQ(read.rdhpClientPort, 7101);
    EXPECT_FALSE(read.autogenerateRDHPPorts);
    EXPECT_EQ(read.filenameKey, written.filenameKey);
    EXPECT_EQ(read.fileKey, written.fileKey);
    EXPECT_EQ(read.uniqueCounter.load(), 41u);
    EXPECT_EQ(read.userPassword, written.userPassword);
    EXPECT_EQ(read.publicKey, "PUBLICKEY");
    EXPECT_EQ(read.privateKey, "PRIVATE-KEY-TEXT");
    EXPECT_EQ(read.lastLogCheck, 1234567890123ull);
    EXPECT_EQ(read.connectType, 3);
    EXPECT_EQ(read.publicAddress, "203.0.113.7");
    EXPECT_EQ(read.totalSharedSpace, 20000u);
    EXPECT_EQ(read.totalBackupAllowance, 15000u);
    EXPECT_EQ(read.idealBackupScore, 3);
    EXPECT_EQ(read.minimumBackupScore, 2);
    EXPECT_EQ(read.accountStatus, 1);
    EXPECT_EQ(read.backupFileOverrideLoc.toUTF8(), "/srv/backups");
    EXPECT_EQ(read.spareField1, "7");
    EXPECT_EQ(read.spareField2, "spare");
    EXPECT_EQ(read.chatPassword, "chat-secret");
    EXPECT_EQ(read.webStorePassword, "store-secret");
    EXPECT_EQ(read.largeFileWarnMb, 0u);
    EXPECT_EQ(read.httpProxy, "proxy.example:3128");
    EXPECT_EQ(read.autoDeleteHistoryDays, 30u);
    EXPECT_FALSE(read.useUPnP);
    EXPECT_EQ(read.uploadLimitKilobitsPerSec, 300u);
    EXPECT_EQ(read.downloadLimitKilobitsPerSec, 900u);
    EXPECT_EQ(read.proxyHostLimitKilobitsPerSec, 80u);
    EXPECT_EQ(read.proxyHostLimitMonthlyMB, 4096u);
    EXPECT_EQ(read.currentMonthProxyHostLimitBytes.load(), 5555u);
    EXPECT_EQ(read.startOfCurrentMonthProxyHostLimit, written.startOfCurrentMonthProxyHostLimit);
    EXPECT_EQ(read.proxyHostMode, ProxyMode::ANYONE);
    EXPECT_EQ(read.throttleBWOnUserActivityTimeSec, 120u);
    EXPECT_FALSE(read.fileSizeBasedBackoff);
    // The permission state has three values: 1 for a buddy who is allowed, 0 for one who is
    // refused, and 2 for one without an entry, as dave is here.
    EXPECT_EQ(read.getBuddyPermissionState(UniqueID("bob")), 1u);
    EXPECT_EQ(read.getBuddyPermissionState(UniqueID("carol")), 0u);
    EXPECT_EQ(read.getBuddyPermissionState(UniqueID("dave")), 2u);
    EXPECT_EQ(read.getBuddyPublicKey(UniqueID("bob")), "BOBKEY");
    EXPECT_TRUE(read.isFullySetUp());
}

// Writes the same record with and without its secrets and compares attribute names only, not
// values.
TEST_F(UserTest, WithoutSecretsExactlyTheSixSecretAttributesAreLeftOutInOrder) {
    User user(false, nullptr);
    user.uniqueId = UniqueID("alice");
    user.userPassword = L"pw";
    user.chatPassword = "c";
    std::vector<std::string> all, without;
    for (const auto& [name, value] : userAttributes(writeUser(user, true)))
        all.push_back(name);
    for (const auto& [name, value] : userAttributes(writeUser(user, false)))
        without.push_back(name);
    const std::set<std::string> secrets = {"filenameKey", "fileKey",      "userPassword",
                                           "privateKey",  "chatPassword", "webStorePassword"};
    // The expected list is the full list with the secret names filtered out, so comparing it with
    // the short one checks the order as well as the names.
    std::vector<std::string> expected;
    for (const std::string& name : all)
        if (!secrets.count(name))
            expected.push_back(name);
    // The count changes with each attribute added to the record. A new one that is secret must
    // also go into the set above, or the comparison that follows fails.
    EXPECT_EQ(all.size(), 41u);
    EXPECT_EQ(without, expected);
    EXPECT_EQ(all.front(), "version");
    EXPECT_EQ(all.back(), "fileSizeBasedBackoff");
    EXPECT_NE(writeUser(user).find("<Permissions></Permissions>\n"), std::string::npos);
}

TEST_F(UserTest, LoadRulesForMissingAndOddAttributes) {
    // One load of minimalXml: overrides change or add attributes, removed takes them out, loads is
    // the expected result of readUser. The check runs only where one is given; the refused loads
    // have none, so the state they leave in the record is not examined.
    struct Case {
        const char* what;
        std::map<std::string, std::string> overrides;
        std::set<std::string> removed;
        bool loads;
        std::function<void(const User&)> check;
    };
    // Declared before the table because the first case's check holds a reference to it.
    const User defaults(false, nullptr);
    // minimalXml writes no version attribute, so the cases that load also show that a missing
    // version is accepted, while the version "1.1" is refused.
    const std::vector<Case> cases = {
        {"optional attributes missing keep defaults",
         {},
         {},
         true,
         [&](const User& u) {
             EXPECT_EQ(u.accountStatus, 0);
             EXPECT_EQ(u.email, "");
             // Compared with a fresh record instead of a number, so the test holds whatever the
             // default rate is.
             EXPECT_EQ(u.uploadLimitKilobitsPerSec, defaults.uploadLimitKilobitsPerSec);
             EXPECT_EQ(u.proxyHostMode, ProxyMode::BUDDIES_ONLY);
             EXPECT_TRUE(u.fileSizeBasedBackoff);
         }},
        {"no publicAddress", {}, {"publicAddress"}, false, nullptr},
        {"no fileKey", {}, {"fileKey"}, false, nullptr},
        {"an id that is no id", {{"uniqueId", "Not An Id"}}, {}, false, nullptr},
        {"old version", {{"version", "1.1"}}, {}, false, nullptr},
        {"upload 10 raised to the minimum",
         {{"uploadLimitKilobitsPerSec", "10"}, {"throttleBWOnUserActivityTimeSec", "0"}},
         {},
         true,
         [](const User& u) { EXPECT_EQ(u.uploadLimitKilobitsPerSec, 50u); }},
        {"upload 0 stays 0 without activity throttling",
         {{"uploadLimitKilobitsPerSec", "0"}, {"throttleBWOnUserActivityTimeSec", "0"}},
         {},
         true,
         [](const User& u) { EXPECT_EQ(u.uploadLimitKilobitsPerSec, 0u); }},
        {"upload 0 gets the default under activity throttling",
         {{"uploadLimitKilobitsPerSec", "0"},
          {"downloadLimitKilobitsPerSec", "0"},
          {"throttleBWOnUserActivityTimeSec", "60"}},
         {},
         true,
         [](const User& u) {
             // A rate of 0 means no limit, which leaves throttling by user activity nothing to
             // throttle to. The load repairs this with the default rates, where
             // setBandwidthThrottling throws for the same combination.
             EXPECT_EQ(u.uploadLimitKilobitsPerSec, static_cast<uint32_t>(DEFAULT_BW_UPLOAD_LIMIT_KBPS));
             EXPECT_EQ(u.downloadLimitKilobitsPerSec, static_cast<uint32_t>(DEFAULT_BW_DOWNLOAD_LIMIT_KBPS));
         }},
        {"proxy host rate below the minimum",
         {{"proxyHostLimitKilobitsPerSec", "3"}},
         {},
         true,
         [](const User& u) { EXPECT_EQ(u.proxyHostLimitKilobitsPerSec, 50u); }},
        {"yes is true for the back-off only",
         {{"fileSizeBasedBackoff", "yes"}, {"specialPortBind", "yes"}},
         {},
         true,
         [](const User& u) {
             // The two flags are read by different rules: "yes" counts as true for the back-off
             // and as false for the port binding.
             EXPECT_TRUE(u.fileSizeBasedBackoff);
             EXPECT_FALSE(u.specialPortBind);
         }},
        {"derived RDHP ports replace the stored ones",
         {{"autogenerateRDHPPorts", "1"}},
         {},
         true,
         [](const User& u) {
             EXPECT_EQ(u.rdhpServerPort, 6625);
             EXPECT_EQ(u.rdhpClientPort, 6624);
         }},
        {"numbers that are not numbers read as 0",
         {{"port", "x80"}, {"largeFileWarnMb", "many"}},
         {},
         true,
         [](const User& u) {
             // Text that is no number does not fail the load, not even in the required port
             // attribute; the field just becomes 0.
             EXPECT_EQ(u.port, 0u);
             EXPECT_EQ(u.largeFileWarnMb, 0u);
         }},
        {"allowance capped by the shared space",
         {{"totalSharedSpace", "500"}, {"totalBackupAllowance", "2000"}},
         {},
         true,
         [](const User& u) {
             // The shared space of 500 is raised to the minimum of 1024 and the allowance of 2000
             // is cut to that raised figure, not to the 500 in the file.
             EXPECT_EQ(u.totalSharedSpace, 1024u);
             EXPECT_EQ(u.totalBackupAllowance, 1024u);
         }},
    };
    // Each case loads into a record of its own, so no value from one case can satisfy the next,
    // and the trace puts the case's text into a failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        User user(false, nullptr);
        EXPECT_EQ(readUser(user, minimalXml(c.overrides, c.removed)), c.loads);
        if (c.check)
            c.check(user);
    }
    User reserved(false, nullptr);
    // A reserved name is well formed, and it throws instead of returning false as the malformed id
    // in the table does. Callers of deSerialise have to handle both outcomes.
    EXPECT_EXCEPTION_MESSAGE(readUser(reserved, minimalXml({{"uniqueId", "supernode"}})), Exception,
                             "Cannot use this reserved username supernode");
    User notUser(false, nullptr);
    EXPECT_FALSE(readUser(notUser, "<Data></Data>\n"));
}

// The older form holds the password and the private key as plain text and the file key as Base64.
// The load has to accept it, because the values turn into the protected form only when the record
// is next written.
TEST_F(UserTest, ClearSecretsOfAnOlderWriterAreReadAndProtectedAtTheNextSave) {
    const std::string key(32, 'Z');
    User user(false, nullptr);
    ASSERT_TRUE(readUser(user, minimalXml({{"userPassword", "old-clear"},
                                           {"fileKey", Cryptography::base64Encode(key)},
                                           {"privateKey", "PRIVCLEAR"}})));
    EXPECT_EQ(user.userPassword, L"old-clear");
    EXPECT_EQ(user.fileKey, key);
    EXPECT_EQ(user.privateKey, "PRIVCLEAR");
    const std::string saved = writeUser(user);
    EXPECT_EQ(saved.find("old-clear"), std::string::npos);
    EXPECT_EQ(saved.find("PRIVCLEAR"), std::string::npos);
    for (const auto& [name, value] : userAttributes(saved))
        if (name == "userPassword" || name == "fileKey" || name == "privateKey") {
            // The mark is how a stored value is known to be protected, which is what lets the load
            // tell both forms apart.
            EXPECT_TRUE(SecretStore::isMarked(value)) << name;
        }
    // Loading the saved text closes the circle: the protected values open again under the same key
    // file and give the same secrets.
    User again(false, nullptr);
    ASSERT_TRUE(readUser(again, saved));
    EXPECT_EQ(again.userPassword, L"old-clear");
    EXPECT_EQ(again.fileKey, key);
}

// Protected text opens only with the key file it was written under and only in the attribute it
// was written for. The test changes one of the two at a time.
TEST_F(UserTest, ASecretUnderAnotherKeyFileOrAnotherAttributeFailsTheLoad) {
    User user(false, nullptr);
    user.uniqueId = UniqueID("alice");
    user.userPassword = L"secret";
    user.fileKey = user.filenameKey = std::string(32, 'a');
    user.publicKey = user.privateKey = "k";
    const std::string saved = writeUser(user);

    {
        LogFileCapture log(2);
        TempDir otherKeys;
        // The new folder holds no key file yet, so the key used from here on differs from the one
        // that protected the saved text.
        setSecretKeyFile(FilePath(otherKeys.str() + "/secret.key"));
        User other(false, nullptr);
        EXPECT_FALSE(readUser(other, saved));
        // The refusal has to name the attribute in the log, as readUser itself returns nothing
        // more than false.
        EXPECT_THAT(log.messages(), testing::Contains(testing::HasSubstr("userPassword")));
        // The ciphertext is never taken as the key itself.
        EXPECT_TRUE(other.filenameKey.empty());
    }
    // The first key file must be back before the next part, or that load would fail because of the
    // key and prove nothing about the attribute.
    setSecretKeyFile(FilePath(keys.str() + "/Corvane/secret.key"));
    // The same protected text moved into another attribute does not open there.
    std::string moved = saved;
    std::string fileKeyText;
    for (const auto& [name, value] : userAttributes(saved))
        if (name == "fileKey")
            fileKeyText = value;
    // The name, the equals sign and the opening quote of userPassword take 14 characters, so at +
    // 14 is the start of the value and end - at - 14 its length.
    const size_t at = moved.find("userPassword=\"");
    const size_t end = moved.find('"', at + 14);
    moved.replace(at + 14, end - at - 14, fileKeyText);
    User swapped(false, nullptr);
    // The rest of the text is unchanged and the copied value still opens under fileKey, so the
    // refusal comes from the attribute it now stands in.
    EXPECT_FALSE(readUser(swapped, moved));

    // Writing the record has created the key file by now: 32 bytes, readable and writable by its
    // owner alone. The mask 0777 drops the file type bits that st_mode also carries.
    struct stat info {};
    ASSERT_EQ(::stat((keys.str() + "/Corvane/secret.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
}

// The steps build on each other: the port list depends on the central server's addresses, the two
// special port flags and the ports last passed to setBoundTCPPorts. The address settings are
// global, and the fixture's TearDown puts them back.
TEST_F(UserTest, TcpPortsRdhpPortsAndUPnPPorts) {
    User user(true, nullptr);
    EXPECT_EQ(user.rdhpServerPort, 6625);
    EXPECT_EQ(user.rdhpClientPort, 6624);
    // The fixture registered a function that reads this member at each call, so clearing it takes
    // effect at once. With no local address to work from, the default server port is used.
    localAddresses.clear();
    user.generateRDHPPorts();
    EXPECT_EQ(user.rdhpServerPort, RDHP_DEFAULT_SERVER_PORT);

    SUPERNODE_ADDRESS = "central.example:8443";
    SUPERNODE_PUSH_ADDRESS = "";
    EXPECT_EQ(user.getTCPPortsToBind(), (std::vector<uint32_t>{6600, 80, 443}));
    // Ports 80 and 443 are bound here but not asked for through UPnP until specialPortUseUPnP is
    // set.
    EXPECT_EQ(user.getUPnPBindTCPPorts(), (std::vector<uint32_t>{6600}));
    user.specialPortUseUPnP = true;
    EXPECT_EQ(user.getUPnPBindTCPPorts(), (std::vector<uint32_t>{6600, 80, 443}));
    // A port passed here is left out of the next getTCPPortsToBind, as 80 is. The user's own port
    // 6600 cannot be given up that way: a list that holds it throws.
    user.setBoundTCPPorts({80});
    EXPECT_EQ(user.getTCPPortsToBind(), (std::vector<uint32_t>{6600, 443}));
    EXPECT_EXCEPTION_MESSAGE(user.setBoundTCPPorts({443, 6600}), CannotBindToPortException,
                             "Can't bind to port 6600 OS Error: 0");
    // The empty list clears the earlier one, so the missing 80 and 443 below are due to the local
    // address alone.
    user.setBoundTCPPorts({});
    // Left out for a central server on this computer, which the servers' every request for their
    // ports finds again: said once.
    Testing::LogFileCapture log;
    // Both spellings of this computer are tried, with and without a port, and each is asked twice.
    // That makes four calls for the single warning expected below.
    for (const char* local : {"127.0.0.1:9000", "localhost"}) {
        SUPERNODE_ADDRESS = local;
        EXPECT_EQ(user.getTCPPortsToBind(), (std::vector<uint32_t>{6600})) << local;
        EXPECT_EQ(user.getTCPPortsToBind(), (std::vector<uint32_t>{6600})) << local;
    }
    const std::string logged = log.text();
    const std::string warning = "Will not bind to port 443 and 80";
    EXPECT_NE(logged.find(warning), std::string::npos) << logged;
    // The first and the last match being the same place means one warning only; the line before
    // rules out that both searches found nothing.
    EXPECT_EQ(logged.find(warning), logged.rfind(warning)) << logged;
    // A local push address is enough to leave out the special ports, even with the central server
    // elsewhere.
    SUPERNODE_ADDRESS = "central.example";
    SUPERNODE_PUSH_ADDRESS = "127.0.0.1";
    EXPECT_EQ(user.getTCPPortsToBind(), (std::vector<uint32_t>{6600}));
    user.specialPortBind = false;
    // With both addresses no longer local, the flag alone keeps 80 and 443 out of the list.
    SUPERNODE_PUSH_ADDRESS = "";
    EXPECT_EQ(user.getTCPPortsToBind(), (std::vector<uint32_t>{6600}));
}

TEST_F(UserTest, HttpProxyForms) {
    // Both spellings of each variable are removed first, so that a proxy configured on the machine
    // running the tests cannot decide the result.
    ScopedEnv https("https_proxy", nullptr), http("http_proxy", nullptr), httpsUpper("HTTPS_PROXY", nullptr),
        httpUpper("HTTP_PROXY", nullptr), noProxy("no_proxy", nullptr), noProxyUpper("NO_PROXY", nullptr);
    User user(false, nullptr);
    std::string host = "unchanged";
    int port = -1;
    EXPECT_EQ(user.getHttpProxyType(), HttpProxyType::AUTO);
    EXPECT_FALSE(user.getHttpProxy("https://central.example/", host, port));

    // An IPv6 address is stored in brackets so that its own colons are not mistaken for the one
    // before the port; getHttpProxy gives it back without them.
    user.setHttpProxyManual("fe80::1", 8080);
    EXPECT_EQ(user.httpProxy, "[fe80::1]:8080");
    EXPECT_EQ(user.getHttpProxyType(), HttpProxyType::MANUAL);
    ASSERT_TRUE(user.getHttpProxy("https://central.example/", host, port));
    EXPECT_EQ(host, "fe80::1");
    EXPECT_EQ(port, 8080);

    // Off is a setting of its own and not the same as automatic, which takes the proxy from the
    // environment as shown further down.
    user.setHttpProxyManualOff();
    EXPECT_EQ(user.getHttpProxyType(), HttpProxyType::MANUAL_OFF);
    EXPECT_FALSE(user.getHttpProxy("https://central.example/", host, port));

    // The setter takes the text unchecked; the missing port is found only when the proxy is asked
    // for, so getHttpProxy can throw.
    user.setHttpProxy("no-port-here");
    EXPECT_THROW(user.getHttpProxy("https://central.example/", host, port), InvalidArgException);

    user.setHttpProxyAuto();
    EXPECT_EQ(user.getHttpProxyType(), HttpProxyType::AUTO);
    // The system's value is a URL: its scheme and closing slash must be gone from the host and
    // port handed back.
    ScopedEnv system("https_proxy", "http://proxy.lan:3128/");
    ASSERT_TRUE(user.getHttpProxy("https://central.example/", host, port));
    EXPECT_EQ(host, "proxy.lan");
    EXPECT_EQ(port, 3128);
    // The entry ".example" matches by the end of the host name and without regard to the port, and
    // the space after the comma does not count. The host example.org merely contains the word, so
    // it still goes through the proxy.
    ScopedEnv skip("no_proxy", "localhost, .example");
    EXPECT_FALSE(user.getHttpProxy("https://central.example:8443/", host, port));
    EXPECT_FALSE(user.getHttpProxy("https://localhost/", host, port));
    EXPECT_TRUE(user.getHttpProxy("https://example.org/", host, port));
}

TEST_F(UserTest, BandwidthLimitsAndThrottling) {
    User user(false, nullptr);
    // A rate below the minimum is raised, 20 to 50, but 0 is left alone because it stands for no
    // limit.
    user._setDownloadLimitKilobitsPerSec(20);
    EXPECT_EQ(user.downloadLimitKilobitsPerSec, 50u);
    user._setDownloadLimitKilobitsPerSec(0);
    EXPECT_EQ(user.downloadLimitKilobitsPerSec, 0u);
    // The arguments are the activity time in seconds, the upload and the download rate. The upload
    // rate of 0 is refused together with a time, and the check comes before anything is stored:
    // the download rate is still 0 afterwards, not 100.
    EXPECT_EXCEPTION_MESSAGE(user.setBandwidthThrottling(600, 0, 100), InvalidArgException,
                             "Invalid throttle settings");
    EXPECT_EQ(user.downloadLimitKilobitsPerSec, 0u);
    user.setBandwidthThrottling(0, 0, 0);
    EXPECT_EQ(user.uploadLimitKilobitsPerSec, 0u);
    // Starts as true so that the next check shows the call writes its output argument even when it
    // returns false.
    bool byActivity = true;
    EXPECT_FALSE(user.getCurrentBandwidthThrottledStatus(true, byActivity));
    EXPECT_FALSE(byActivity);
    // Rates without an activity time throttle permanently, so the status is true but not
    // attributed to activity.
    user.setBandwidthThrottling(0, 100, 200);
    EXPECT_TRUE(user.getCurrentBandwidthThrottledStatus(false, byActivity));
    EXPECT_FALSE(byActivity);
    EXPECT_EQ(user.getThrottledDownloadLimitKbps(), 200u);
    user.setBandwidthThrottling(60, 100, 200);
    // Without a root object the user counts as active.
    EXPECT_TRUE(user.getCurrentBandwidthThrottledStatus(true, byActivity));
    EXPECT_TRUE(byActivity);
    EXPECT_EQ(user.getThrottledUploadLimitKbps(), 100u);
}

TEST_F(UserTest, ProxyHostLimitsAndTheMonthBoundary) {
    // The clock is set before the record is made, because a new record takes the start of its
    // month from it. Month 11 is December.
    FakeClock clock(localNoon(2025, 11, 15).getTicks());
    User user(false, nullptr);
    user.proxyHostLimitMonthlyMB = 1;
    // This is exactly the limit of 1 MB, 1048576 bytes, which still counts as within it; the one
    // byte added below goes over.
    user.currentMonthProxyHostLimitBytes = 1024 * 1024;
    EXPECT_FALSE(user.isProxyHostMonthlyLimitReached());
    // The one object returned serves as two kinds of limit, the month's total and the rate, and
    // the type of the reference picks which.
    BandwidthMeasure::TotalLimit& relayed = user.getProxyHostLimits();
    EXPECT_TRUE(relayed.addBytesAndCheck(1));
    BandwidthMeasure::KbpsLimit& rate = user.getProxyHostLimits();
    EXPECT_EQ(rate.getKbps(), user.proxyHostLimitKilobitsPerSec);
    // A monthly limit of 0 means none, so even 2 to the power of 40 bytes pass. Switching the mode
    // to OFF then reports the limit as reached for 0 bytes.
    user.proxyHostLimitMonthlyMB = 0;
    EXPECT_FALSE(user.addProxyHostBytes(1ull << 40));
    user.setProxyHostMode(ProxyMode::OFF);
    EXPECT_TRUE(user.addProxyHostBytes(0));

    user.proxyHostLimitMonthlyMB = 1;
    EXPECT_TRUE(user.checkProxyHostMonthlyLimit()); // same month: the count stays
    clock.set(localNoon(2025, 10, 20));             // earlier than the start: no new month
    EXPECT_TRUE(user.checkProxyHostMonthlyLimit());
    clock.set(localNoon(2026, 0, 2)); // December, then January of the next year
    // The mode is still OFF here, so the false shows that this check goes by the month's byte
    // count alone. January is a lower month number than December, which is why the year has to be
    // compared too.
    EXPECT_FALSE(user.checkProxyHostMonthlyLimit());
    EXPECT_EQ(user.currentMonthProxyHostLimitBytes.load(), 0u);
    // The new start is the moment of the check, not the first day of the month.
    EXPECT_EQ(user.startOfCurrentMonthProxyHostLimit, localNoon(2026, 0, 2));
}

TEST_F(UserTest, SpaceFiguresHistoryAndUniqueStrings) {
    User user(false, nullptr);
    user.setTotalSharedSpace(5000);
    user.setTotalBackupAllowance(2000);
    // Lowering the shared space also pulls the allowance down: 500 becomes the minimum of 1024,
    // and the allowance of 2000 follows to 1024, so it never exceeds what is shared.
    user.setTotalSharedSpace(500);
    EXPECT_EQ(user.getTotalSharedSpace(), 1024u);
    EXPECT_EQ(user.getTotalBackupAllowance(), 1024u);
    user.setTotalBackupAllowance(5000);
    EXPECT_EQ(user.getTotalBackupAllowance(), 1024u);
    EXPECT_EQ(User::getSharedSpaceRequiredForAllowance(0), 1024u);
    EXPECT_EQ(User::getSharedSpaceRequiredForAllowance(4096), 4096u);

    // With automatic deletion off the argument must be left as it was, which the odd starting
    // value makes visible.
    uint32_t days = 99;
    EXPECT_FALSE(user.getAutoDeleteHistory(days));
    EXPECT_EQ(days, 99u);
    user.setAutoDeleteHistory(14);
    EXPECT_TRUE(user.getAutoDeleteHistory(days));
    EXPECT_EQ(days, 14u);

    // The counter is raised before it is used, so the first prefix is 1 and the field ends at 2.
    // It is stored with the record, so a saved record goes on counting after a load.
    const std::string first = user.generateUniqueString();
    const std::string second = user.generateUniqueString();
    EXPECT_EQ(first.substr(0, 2), "1_");
    EXPECT_EQ(second.substr(0, 2), "2_");
    EXPECT_EQ(user.uniqueCounter.load(), 2u);
}

TEST_F(UserTest, OverrideFolderIsProvedWritableAndLosesOneTrailingSlash) {
    User user(false, nullptr);
    TempDir root;
    // The spaces have to go first, since the slash is the last character only once they are
    // removed.
    user.setBackupFileOverrideLoc(FilePath(" " + root.str() + "/moved/ "));
    EXPECT_EQ(user.getBackupFileOverrideLoc().toUTF8(), root.str() + "/moved");
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "moved"));
    // Nothing may be left in the chosen folder by the trial that proves it writable.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "moved" / "Temp"));
    user.setBackupFileOverrideLoc(FilePath());
    EXPECT_TRUE(user.getBackupFileOverrideLoc().empty());
    // A folder that cannot be made is refused and nothing is stored.
    root.write("file", "x");
    // The parent is a plain file, so making the folder fails whatever rights the tests run with.
    // The location was emptied just before, so an empty value afterwards shows that the refused
    // path was not kept.
    EXPECT_THROW(user.setBackupFileOverrideLoc(FilePath(root.str() + "/file/sub")), FileException);
    EXPECT_TRUE(user.getBackupFileOverrideLoc().empty());
}

TEST_F(UserTest, TheLoadedRecordServesEverySeam) {
    User user(false, nullptr);
    user.uniqueId = UniqueID("alice");
    // The two keys differ so that a mix-up between the accessors below would show.
    user.filenameKey = "path-key";
    user.fileKey = "file-key";
    user.largeFileWarnMb = 7;
    // Makes this record the one behind the global accessors. They refer to the object itself, so
    // uninstall has to run before it goes out of scope; the checks in between are therefore
    // EXPECT, which carries on after a failure where ASSERT would leave the test.
    user.install();
    EXPECT_EQ(getLocalUser().getUniqueID(), UniqueID("alice"));
    EXPECT_EQ(getUserKeys().getFileKey(), "file-key");
    EXPECT_EQ(getLocalUser().getFilenameKey(), "path-key");
    EXPECT_EQ(globalSpaceAllowances->getTotalSharedSpace(), user.getTotalSharedSpace());
    // The cast gives the address of the base part, which may differ from that of the whole record.
    EXPECT_EQ(globalUserNetworkSettings, static_cast<UserNetworkSettings*>(&user));
    EXPECT_EQ(getLargeFileWarnMb(), 7u);
    EXPECT_TRUE(isFileSizeBasedBackoff());
    User::uninstall();
    EXPECT_THROW(getLocalUser(), Exception);
    EXPECT_EQ(globalSpaceAllowances, nullptr);
}
