/*
 * Keeps one account's identity, keys, buddy permissions, space figures and network limits, and
 * moves them between memory, the XML user file and the central server client. Account operations
 * first put the id and password into this object, because the server calls they then make do not
 * pass them along. Setters of figures and modes compare with the present value, store the new one
 * and tell the AccountRequests object, if one is registered, so that dependent work is
 * rescheduled. Loading fills the same fields in a fixed order, since some values are capped or
 * replaced by others read before them. Zero stands for "no limit" in the bandwidth and monthly
 * figures, and the code that raises low limits leaves it alone.
 */
#include "supernode/User.h"

#include "platform/AddressStrings.h"
#include "platform/Constants.h"
#include "platform/Conversions.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/TextConversion.h"
#include "runtime/RootObjectRequests.h"
#include "runtime/WorkManager.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "streams/crypto/AES.h"
#include "streams/crypto/Base64.h"
#include "streams/crypto/Hashes.h"
#include "streams/crypto/RNGPool.h"
#include "streams/crypto/RSA.h"
#include "supernode/AccountRequests.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "supernode/BackupBuddyKeys.h"
#include "supernode/BackupManagerRequests.h"
#include "supernode/LocalAddresses.h"
#include "supernode/ReceivedDataAccount.h"
#include "supernode/SecretStore.h"
#include "supernode/SuperNode.h"
#include "supernode/UserOfflineMessages.h"

#include <cstdlib>
#include <sstream>
#include <utility>

namespace Velmora {

namespace {

std::string u(uint64_t value) {
    return std::to_string(value);
}
// Unsigned 32-bit figures such as totalSharedSpace also pass through here; they widen to int64_t
// unchanged, so their text is the same as u would give.
std::string s(int64_t value) {
    return std::to_string(value);
}
// Flags are stored as "1" and "0"; deSerialise takes exactly "1" as true for nearly all of them,
// so another spelling written here would read back as false.
const char* b(bool value) {
    return value ? "1" : "0";
}

// The order in which the secrets' guard pauses all work: a password change must not race the
// backup work that reads the keys.
WorkManager* workManager() {
    // Null without a root object; ResumeAll then pauses and resumes nothing.
    RootObjectRequests* root = getRootObjectRequests();
    return root ? root->getWorkManager() : nullptr;
}

// Scope guard: the constructor pauses all work and waits for it, the destructor resumes it, so
// changePassword cannot leave the work paused when it returns early or throws.
class ResumeAll {
public:
    explicit ResumeAll(WorkManager* manager) : manager(manager) {
        if (manager)
            manager->pauseAndWaitForAllWork(false, -1, nullptr);
    }
    ~ResumeAll() {
        if (manager)
            manager->resumeAllWork(nullptr);
    }
    // A copy would resume the work a second time, and possibly while the first guard still needs
    // it paused.
    ResumeAll(const ResumeAll&) = delete;
    ResumeAll& operator=(const ResumeAll&) = delete;

private:
    // Not owned; null makes both ends of the guard do nothing.
    WorkManager* manager;
};

void report(ActivityAndProgressCallback* progress, ActivityType type) {
    if (progress)
        progress->activity(type);
}

// False when there is no root object or it reports that the save failed. It may also throw, which
// changePassword treats like false.
bool saveUserFile() {
    RootObjectRequests* root = getRootObjectRequests();
    return root && root->saveUser();
}

} // namespace

// Starts from the built-in defaults; deSerialise replaces them with whatever a user file holds.
// The message collection is only remembered here and is registered by install(). The ports are
// generated last, and only when both the caller and the default setting want it.
User::User(bool generateRdhpPorts, OfflineMessageCollectionBase* messages)
    : port(static_cast<uint32_t>(TCP_DEFAULT_SERVER_PORT)), rdhpServerPort(RDHP_DEFAULT_SERVER_PORT),
      rdhpClientPort(RDHP_DEFAULT_CLIENT_PORT), totalSharedSpace(static_cast<uint32_t>(DEFAULT_ARCHIVE_SIZE)),
      totalBackupAllowance(static_cast<uint32_t>(DEFAULT_ARCHIVE_SIZE)),
      idealBackupScore(DEFAULT_IDEAL_BACKUP_SCORE), minimumBackupScore(DEFAULT_MINIMUM_BACKUP_SCORE),
      autogenerateRDHPPorts(DEFAULT_AUTOGEN_RHDP_SERVER),
      largeFileWarnMb(static_cast<uint32_t>(WARN_OF_LARGE_FILE_ADDED_SIZE_MB_DEFAULT)),
      autoDeleteHistoryDays(static_cast<uint32_t>(DEFAULT_AUTO_DELETE_HISTORY_DAYS)),
      uploadLimitKilobitsPerSec(static_cast<uint32_t>(DEFAULT_BW_UPLOAD_LIMIT_KBPS)),
      downloadLimitKilobitsPerSec(static_cast<uint32_t>(DEFAULT_BW_DOWNLOAD_LIMIT_KBPS)),
      proxyHostLimitKilobitsPerSec(static_cast<uint32_t>(DEFAULT_BW_PROXYCONNECT_LIMIT_KBPS)),
      proxyHostLimitMonthlyMB(static_cast<uint64_t>(DEFAULT_BW_PROXYCONNECT_MONTHLY_LIMIT_MB)),
      startOfCurrentMonthProxyHostLimit(Platform::getCurrentTime()),
      throttleBWOnUserActivityTimeSec(static_cast<uint32_t>(DEFAULT_BW_USER_ACTIVITY_TIMEOUT_SEC)),
      offlineMessages(messages) {
    RootObjectRequests* root = getRootObjectRequests();
    // In guest mode nothing is throttled: a window of 0 makes throttleBandwidthHelper hand back
    // the limit itself, and a limit of 0 means unlimited.
    if (root && root->isGuestMode()) {
        throttleBWOnUserActivityTimeSec = 0;
        uploadLimitKilobitsPerSec = 0;
        downloadLimitKilobitsPerSec = 0;
    }
    if (generateRdhpPorts && autogenerateRDHPPorts)
        generateRDHPPorts();
}

User::~User() = default;

// Makes this object the one behind the process-wide hooks for keys, local user, space allowances,
// network settings and snapshot settings. They hold a plain pointer, so uninstall() must run
// before the object is destroyed.
void User::install() {
    setUserKeys(this);
    setLocalUser(this);
    globalSpaceAllowances = this;
    globalUserNetworkSettings = this;
    setSnapshotUserSettings(this);
    // Without a collection the registered one is left as it is, whereas uninstall() clears it in
    // either case.
    if (offlineMessages)
        setUserOfflineMessages(offlineMessages);
}

// Clears the hooks without comparing them with this object, so it belongs to the user that was
// installed last.
void User::uninstall() {
    setUserKeys(nullptr);
    setLocalUser(nullptr);
    globalSpaceAllowances = nullptr;
    globalUserNetworkSettings = nullptr;
    setSnapshotUserSettings(nullptr);
    setUserOfflineMessages(nullptr);
}

// ---- User.xml ---------------------------------------------------------------------------------------

void User::serialise(xmlw::XmlStream& x) const {
    _serialise(x, true);
}

// With includeSecrets false the secret attributes are left out altogether, not written empty. Such
// a text is no user file: deSerialise returns false for it because filenameKey is missing.
void User::_serialise(xmlw::XmlStream& x, bool includeSecrets) const {
    LOG_DEBUG(4, "Serialising User");
    SecretStore* secrets = includeSecrets ? &getSecretStore() : nullptr;
    // The attribute's name goes into protect() and, in readSecret, into unprotect(), so renaming
    // an attribute also changes what older files are opened with. An empty secret is still
    // written, as an empty attribute, because deSerialise insists that the two file keys and the
    // private key be present.
    auto secret = [&](const char* name, const std::string& plain) {
        if (!secrets)
            return;
        x << xmlw::attr(name) << (plain.empty() ? std::string() : secrets->protect(plain, name));
    };
    x << xmlw::tag("User");
    x << xmlw::attr("version") << std::string(SOFTWARE_VERSION);
    x << xmlw::attr("uniqueId") << uniqueId.toString();
    x << xmlw::attr("email") << email;
    x << xmlw::attr("port") << u(port);
    x << xmlw::attr("specialPortBind") << b(specialPortBind);
    x << xmlw::attr("specialPortUseUPnP") << b(specialPortUseUPnP);
    x << xmlw::attr("rdhpServerPort") << s(rdhpServerPort);
    x << xmlw::attr("rdhpClientPort") << s(rdhpClientPort);
    secret("filenameKey", filenameKey);
    secret("fileKey", fileKey);
    // Saved so that generateUniqueString goes on counting after a restart instead of beginning
    // again.
    x << xmlw::attr("uniqueCounter") << u(uniqueCounter.load());
    secret("userPassword", Platform::toUTF8(userPassword));
    x << xmlw::attr("publicKey") << publicKey;
    secret("privateKey", privateKey);
    x << xmlw::attr("lastLogCheck") << u(lastLogCheck);
    x << xmlw::attr("connectType") << s(connectType);
    x << xmlw::attr("publicAddress") << publicAddress;
    x << xmlw::attr("totalSharedSpace") << s(totalSharedSpace);
    x << xmlw::attr("totalBackupAllowance") << s(totalBackupAllowance);
    x << xmlw::attr("idealBackupScore") << s(idealBackupScore);
    x << xmlw::attr("minimumBackupScore") << s(minimumBackupScore);
    x << xmlw::attr("autogenerateRDHPPorts") << b(autogenerateRDHPPorts);
    x << xmlw::attr("accountStatus") << s(accountStatus);
    x << xmlw::attr("backupFileOverrideLoc") << backupFileOverrideLoc.toUTF8();
    x << xmlw::attr("spareField1") << spareField1;
    x << xmlw::attr("spareField2") << spareField2;
    secret("chatPassword", getChatPassword());
    secret("webStorePassword", getWebStorePassword());
    x << xmlw::attr("largeFileWarnMb") << u(largeFileWarnMb);
    x << xmlw::attr("httpProxy") << httpProxy;
    x << xmlw::attr("autoDeleteHistoryDays") << u(autoDeleteHistoryDays);
    x << xmlw::attr("useUPnP") << b(useUPnP);
    x << xmlw::attr("uploadLimitKilobitsPerSec") << u(uploadLimitKilobitsPerSec);
    x << xmlw::attr("downloadLimitKilobitsPerSec") << u(downloadLimitKilobitsPerSec);
    x << xmlw::attr("proxyHostLimitKilobitsPerSec") << u(proxyHostLimitKilobitsPerSec);
    x << xmlw::attr("proxyHostLimitMonthlyMB") << u(proxyHostLimitMonthlyMB);
    x << xmlw::attr("currentMonthProxyHostLimitBytes") << u(currentMonthProxyHostLimitBytes.load());
    x << xmlw::attr("startOfCurrentMonthProxyHostLimit") << s(startOfCurrentMonthProxyHostLimit.getTicks());
    x << xmlw::attr("proxyHostMode") << u(static_cast<uint32_t>(proxyHostMode));
    x << xmlw::attr("throttleBWOnUserActivityTimeSec") << u(throttleBWOnUserActivityTimeSec);
    x << xmlw::attr("fileSizeBasedBackoff") << b(fileSizeBasedBackoff);
    // These two follow the attributes as nested content, and deSerialise reads them in this same
    // order; swapping them here means swapping them there.
    Permissions.serialise(x);
    PermittedBuddyKeys.serialise(x);
    x << xmlw::endtag();
}

// Loads one secret into value. An absent attribute counts as success and leaves value alone, so
// callers that need the secret test for its presence first. False comes back only when unprotect
// throws, that is, when the text is protected but cannot be opened. When unprotect returns false
// the text is taken as a clear value: base64 for the binary keys (rawKey), plain text for the
// rest.
bool User::readSecret(const std::map<std::string, std::string>& attributes, const char* name,
                      std::string& value, bool rawKey) {
    auto found = attributes.find(name);
    if (found == attributes.end())
        return true;
    const std::string& text = found->second;
    std::string plain;
    try {
        // Opened into a local first, so value keeps its former content when this fails.
        if (getSecretStore().unprotect(text, name, plain)) {
            value = plain;
            return true;
        }
    } catch (Exception& failure) {
        LOG_WARNING_EX(std::string("User file's ") + name + " cannot be opened with this user's secret key",
                       failure);
        return false;
    }
    // An older writer's clear value: protected at the next save.
    value = rawKey ? Cryptography::base64Decode(text) : text;
    return true;
}

// Fills this object from the reader's top element. False means that it is no User element, is of
// the refused version, or lacks a required attribute or a readable secret; a reserved id throws
// instead. Fields are stored as they are read, so after false or an exception the object is partly
// changed and should not be used as a loaded user.
bool User::deSerialise(XmlReader* reader) {
    LOG_DEBUG(4, "Deserialising User");
    XMLNodeOrElement* element = reader->peekAtTopNodeOrElement();
    if (!element || element->name != "User")
        return false;
    // Copied, so that the look-ups below do not depend on the element once the reader has moved
    // on.
    const std::map<std::string, std::string> a = element->attributes;
    reader->nextElement();
    auto has = [&](const char* name) { return a.count(name) != 0; };
    // at() throws for an absent name, so each use comes after has() for the same name.
    auto text = [&](const char* name) -> const std::string& { return a.at(name); };

    if (has("version") && text("version") == "1.1") {
        LOG_WARNING("Found old 1.1 version of user file - ignoring");
        return false;
    }
    if (has("accountStatus"))
        accountStatus = Velmora::stoi(text("accountStatus"));
    if (!has("uniqueCounter"))
        return false;
    uniqueCounter = Velmora::stoui(text("uniqueCounter"));
    if (!has("uniqueId"))
        return false;
    // The server's own identifier must not become a user's, so this ends the loading with an
    // exception and not with the plain false of an incomplete file.
    if (text("uniqueId") == SUPERNODE_UNIQUE_ID)
        THROW_EXCEPTION(Exception("Cannot use this reserved username " + text("uniqueId")));
    try {
        // An empty id is accepted as an empty UniqueID; isFullySetUp() later reports such a user
        // as incomplete.
        uniqueId = text("uniqueId").empty() ? UniqueID() : UniqueID(text("uniqueId"));
    } catch (InvalidArgException& invalid) {
        // A file whose identifier is no identifier is unusable, as one without it is.
        LOG_WARNING_EX("User file's uniqueId is not valid", invalid);
        return false;
    }
    if (!has("port"))
        return false;
    port = Velmora::stoui(text("port"));
    if (has("specialPortBind"))
        specialPortBind = text("specialPortBind") == "1";
    if (has("specialPortUseUPnP"))
        specialPortUseUPnP = text("specialPortUseUPnP") == "1";
    if (!has("rdhpServerPort") || !has("rdhpClientPort"))
        return false;
    rdhpServerPort = Velmora::stoi(text("rdhpServerPort"));
    rdhpClientPort = Velmora::stoi(text("rdhpClientPort"));
    // Has to follow the two ports: when the flag is set, generateRDHPPorts overwrites the stored
    // numbers with ones worked out from the computer's present address.
    if (has("autogenerateRDHPPorts")) {
        autogenerateRDHPPorts = text("autogenerateRDHPPorts") == "1";
        if (autogenerateRDHPPorts)
            generateRDHPPorts();
    }
    if (has("email"))
        email = text("email");
    // Begins with the present password, so a file without the attribute leaves it unchanged.
    std::string password = Platform::toUTF8(userPassword);
    if (!readSecret(a, "userPassword", password, false))
        return false;
    userPassword = Platform::fromUTF8(password);
    if (!has("filenameKey") || !readSecret(a, "filenameKey", filenameKey, true))
        return false;
    if (!has("fileKey") || !readSecret(a, "fileKey", fileKey, true))
        return false;
    if (!has("publicKey"))
        return false;
    setPublicKey(text("publicKey"));
    // Read into a local so that the key passes through setPrivateKey, which removes its newlines.
    std::string privateText;
    if (!has("privateKey") || !readSecret(a, "privateKey", privateText, false))
        return false;
    setPrivateKey(privateText);
    if (has("lastLogCheck"))
        lastLogCheck = Velmora::stoui64(text("lastLogCheck"));
    if (!has("connectType"))
        return false;
    connectType = Velmora::stoi(text("connectType"));
    if (!has("publicAddress"))
        return false;
    publicAddress = text("publicAddress");
    // Shared space comes before the allowance because the allowance is capped at it. With 5000 and
    // 4000 in the file and 2000 shared in memory, the reverse order would cut the allowance to
    // 2000. Both setters also notify a registered AccountRequests when the value changes.
    if (has("totalSharedSpace"))
        setTotalSharedSpace(Velmora::stoui(text("totalSharedSpace")));
    if (has("totalBackupAllowance"))
        setTotalBackupAllowance(Velmora::stoui(text("totalBackupAllowance")));
    if (has("idealBackupScore"))
        idealBackupScore = Velmora::stoi(text("idealBackupScore"));
    if (has("minimumBackupScore"))
        minimumBackupScore = Velmora::stoi(text("minimumBackupScore"));
    if (has("backupFileOverrideLoc"))
        backupFileOverrideLoc =
            text("backupFileOverrideLoc").empty() ? FilePath() : FilePath(text("backupFileOverrideLoc"));
    if (has("spareField1"))
        spareField1 = text("spareField1");
    if (has("spareField2"))
        spareField2 = text("spareField2");
    if (!readSecret(a, "chatPassword", chatPassword, false) ||
        !readSecret(a, "webStorePassword", webStorePassword, false))
        return false;
    if (has("largeFileWarnMb"))
        largeFileWarnMb = Velmora::stoui(text("largeFileWarnMb"));
    if (has("httpProxy"))
        httpProxy = text("httpProxy");
    if (has("autoDeleteHistoryDays"))
        autoDeleteHistoryDays = Velmora::stoui(text("autoDeleteHistoryDays"));
    if (has("useUPnP"))
        useUPnP = text("useUPnP") == "1";
    // Goes through the setter so that a too small limit in the file is raised to the minimum,
    // while 0 stays unlimited.
    if (has("uploadLimitKilobitsPerSec"))
        _setUploadLimitKilobitsPerSec(Velmora::stoui(text("uploadLimitKilobitsPerSec")));
    if (has("downloadLimitKilobitsPerSec"))
        _setDownloadLimitKilobitsPerSec(Velmora::stoui(text("downloadLimitKilobitsPerSec")));
    if (has("proxyHostLimitKilobitsPerSec")) {
        uint32_t limit = Velmora::stoui(text("proxyHostLimitKilobitsPerSec"));
        // The same floor as for upload and download, applied without a warning; 0 is kept as "no
        // limit".
        if (limit > 0 && limit < static_cast<uint32_t>(MINIMUM_KBPS_LIMIT))
            limit = static_cast<uint32_t>(MINIMUM_KBPS_LIMIT);
        proxyHostLimitKilobitsPerSec = limit;
    }
    if (has("proxyHostLimitMonthlyMB"))
        proxyHostLimitMonthlyMB = Velmora::stoui(text("proxyHostLimitMonthlyMB"));
    if (has("currentMonthProxyHostLimitBytes"))
        currentMonthProxyHostLimitBytes = Velmora::stoui64(text("currentMonthProxyHostLimitBytes"));
    if (has("startOfCurrentMonthProxyHostLimit"))
        startOfCurrentMonthProxyHostLimit =
            TimeStamp(Velmora::stoi64(text("startOfCurrentMonthProxyHostLimit")));
    if (has("proxyHostMode"))
        proxyHostMode = static_cast<ProxyMode>(Velmora::stoui(text("proxyHostMode")));
    // Must follow the upload and download limits. A throttle window needs both limits, which
    // setBandwidthThrottling enforces by refusing a zero; a file is not refused, its zero limits
    // are replaced by the defaults.
    if (has("throttleBWOnUserActivityTimeSec")) {
        throttleBWOnUserActivityTimeSec = Velmora::stoui(text("throttleBWOnUserActivityTimeSec"));
        if (throttleBWOnUserActivityTimeSec != 0) {
            if (uploadLimitKilobitsPerSec == 0)
                uploadLimitKilobitsPerSec = static_cast<uint32_t>(DEFAULT_BW_UPLOAD_LIMIT_KBPS);
            if (downloadLimitKilobitsPerSec == 0)
                downloadLimitKilobitsPerSec = static_cast<uint32_t>(DEFAULT_BW_DOWNLOAD_LIMIT_KBPS);
        }
    }
    if (has("fileSizeBasedBackoff")) {
        // Accepts "true" and "yes" besides the "1" that _serialise writes.
        const std::string& value = text("fileSizeBasedBackoff");
        fileSizeBasedBackoff = value == "true" || value == "1" || value == "yes";
    }
    Permissions.deSerialise(reader);
    PermittedBuddyKeys.deSerialise(reader);
    // A new month may have begun since the file was saved, so the stored byte count is checked,
    // and reset if need be, before anyone uses it.
    checkProxyHostMonthlyLimit();
    return true;
}

// True when the id parses and the id, password, both halves of the key pair and both file keys are
// present. The email is not part of the test.
bool User::isFullySetUp() const {
    try {
        // Parsing the id's own text again is the check; the parsed object itself is not needed.
        UniqueID parsed(uniqueId.toString());
        (void)parsed;
    } catch (const InvalidArgException&) {
        LOG_WARNING("User ID not set correctly: " + uniqueId.toString());
        return false;
    }
    return !userPassword.empty() && !uniqueId.empty() && !publicKey.empty() && !privateKey.empty() &&
           !fileKey.empty() && !filenameKey.empty();
}

// ---- Identity and keys ------------------------------------------------------------------------------

UniqueID User::getUniqueID() const {
    return uniqueId;
}

// Newlines go before storing, so two texts of one key that differ only in line breaks are held,
// and compare, as equal.
void User::setPublicKey(const std::string& key) {
    publicKey = stripNewlines(key);
}

void User::setPrivateKey(const std::string& key) {
    privateKey = stripNewlines(key);
}

// Hashes the UTF-8 form of the password held at this moment, which is why changePassword calls it
// before storing the new one.
std::string User::getHashedPassword() const {
    return Cryptography::hashString(Platform::toUTF8(userPassword));
}

// Encrypts the three secret keys under the present password; setKeysFromEncrypted is the inverse
// and takes them in the same order. The public key needs no such wrapping and is not included.
void User::getEncryptedKeys(std::string& filenameKeyEnc, std::string& fileKeyEnc,
                            std::string& privateKeyEnc) const {
    filenameKeyEnc = Cryptography::encryptString(filenameKey, userPassword);
    fileKeyEnc = Cryptography::encryptString(fileKey, userPassword);
    privateKeyEnc = Cryptography::encryptString(privateKey, userPassword);
}

// userPassword must already be the one the keys were encrypted with. If any of the three
// decryptions throws, the keys held before stay as they were.
void User::setKeysFromEncrypted(const std::string& filenameKeyEnc, const std::string& fileKeyEnc,
                                const std::string& privateKeyEnc) {
    // All three open before any is stored.
    std::string newFilenameKey = Cryptography::decryptString(filenameKeyEnc, userPassword);
    std::string newFileKey = Cryptography::decryptString(fileKeyEnc, userPassword);
    std::string newPrivateKey = Cryptography::decryptString(privateKeyEnc, userPassword);
    filenameKey = newFilenameKey;
    fileKey = newFileKey;
    setPrivateKey(newPrivateKey);
}

// Replaces all the keys at once: two independent random 32-byte keys and a new key pair. The two
// file keys are raw bytes, not text, which is why readSecret is told rawKey for them.
void User::generateKeys() {
    LOG_DEBUG(4, "Generating new keys");
    fileKey = Cryptography::getRNGPool().generateRandomBytes(32);
    filenameKey = Cryptography::getRNGPool().generateRandomBytes(32);
    std::string publicText, privateText;
    Cryptography::generateKeyPair(publicText, privateText);
    setPublicKey(publicText);
    setPrivateKey(privateText);
}

// ---- Account operations -----------------------------------------------------------------------------

bool User::createNewUser(const UniqueID& id, const std::wstring& password, bool savePassword) {
    // Id and password are stored before they are checked, so they stay set even when a check
    // throws. The email and the server client have to be set beforehand.
    uniqueId = id;
    userPassword = password;
    if (uniqueId.empty() || userPassword.empty())
        THROW_EXCEPTION(Exception("Need to set user ID and password before calling createNewUser"));
    if (!uniqueId.isBuddyID())
        THROW_EXCEPTION(Exception("Not a valid Buddy ID!"));
    if (email.empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
    if (!superNode)
        THROW_EXCEPTION(Exception("Assertion failed."));
    // The keys must exist before the account is created, because createUser is given nothing but
    // savePassword.
    generateKeys();
    // Only an unknown login becomes false; any other failure of the server call reaches the
    // caller. The new id, password and keys remain in this object in both cases.
    try {
        superNode->createUser(savePassword);
    } catch (const UnknownLoginException&) {
        return false;
    }
    return true;
}

// Fetches the account's keys using just id and password. False means that the server client
// reported a failed authentication; other failures, such as an unreachable server, pass through as
// exceptions. As in createNewUser, the id and password are stored first and stay stored.
bool User::recoverExistingUser(const UniqueID& id, const std::wstring& password) {
    uniqueId = id;
    userPassword = password;
    if (userPassword.empty())
        THROW_EXCEPTION(InvalidArgException("Password not set"));
    if (uniqueId.empty())
        THROW_EXCEPTION(Exception("Need to set user ID and password before calling recoverExistingUser"));
    if (!superNode)
        THROW_EXCEPTION(Exception("Assertion failed."));
    try {
        superNode->recoverKeys();
    } catch (const SignatureFailedException&) {
        LOG_DEBUG(2, "User " + uniqueId.toString() + " attempted to recover keys but authentication failed");
        return false;
    }
    return true;
}

void User::changeEmail(const std::wstring& password, const std::string& newEmail) {
    if (password != userPassword)
        THROW_EXCEPTION(SignatureFailedException("Password didn't match existing"));
    if (!superNode)
        THROW_EXCEPTION(Exception("Assertion failed."));
    // The server goes first: if it refuses or cannot be reached, the exception leaves the local
    // email unchanged.
    superNode->changeDetails(&newEmail);
    email = newEmail;
    saveUserFile();
}

// Changes the password at the server, then in the user file, then proves it by recovering the
// keys. Up to the server's acceptance a failure leaves the old password in force. After it there
// is no way back, so a failed save or a failed authentication is a terminal error.
void User::changePassword(const std::wstring& oldPassword, const std::wstring& newPassword, bool savePassword,
                          ActivityAndProgressCallback* progress) {
    if (!superNode)
        THROW_EXCEPTION(Exception("Assertion failed."));
    report(progress, ActivityType::WAITING_FOR_WORK_TO_FINISH);
    // Held until the method ends by return or exception, so no other work reads the keys between
    // the change and its verification.
    ResumeAll pause(workManager());
    report(progress, ActivityType::CONNECTING_TO_CENTRAL_SERVER);
    LOG_WARNING("Changing user password");
    // Contacts the server before anything is altered; if this throws, nothing has to be undone.
    superNode->logon();
    LOG_DEBUG(3, "Changing user password: successfully checked SN is alive");
    if (oldPassword != userPassword)
        THROW_EXCEPTION(SignatureFailedException("Password didn't match existing"));
    // Both the hash and the copies must be taken before the password changes: the hash is computed
    // from userPassword, and recoverKeys later hands nothing back to compare, so the fields
    // themselves are compared with these copies.
    const std::string oldHashed = getHashedPassword();
    const std::string oldPrivateKey = privateKey, oldFilenameKey = filenameKey, oldFileKey = fileKey,
                      oldPublicKey = publicKey;
    LOG_DEBUG(3, "Changing user password: password checks done ok");
    // Set before the server call, which receives just the old hash as an argument.
    userPassword = newPassword;
    try {
        superNode->changePassword(oldHashed, savePassword);
    } catch (...) {
        LOG_WARNING("Failed to change user password on SN - will roll back change");
        // oldPassword was found equal to the stored password above, so this restores the exact
        // former state before the exception goes on.
        userPassword = oldPassword;
        throw;
    }
    bool saved = false;
    try {
        // An exception and a plain false mean the same here: the server has the new password and
        // the disk may not.
        saved = saveUserFile();
    } catch (Exception&) {
        saved = false;
    }
    if (!saved)
        TERMINAL_ERROR("After changing user's password, couldn't save new password to disk - please contact "
                       "Corvane support");
    LOG_DEBUG(3, "Changing user password: successfully changed password on SN - about to check by performing "
                 "a recovery");
    try {
        // Without a connection only the verification is lost: the change has already reached both
        // the server and the disk, so a warning is enough.
        superNode->recoverKeys();
    } catch (NetworkException&) {
        LOG_WARNING(
            "Couldn't validate that passwords could be recovered OK as couldn't connect to SuperNode");
    } catch (SignatureFailedException&) {
        TERMINAL_ERROR(
            "Change password failed because of authentication failure - please contact Corvane support");
    }
    // A new password merely wraps the same keys anew, so recovery has to yield the very keys held
    // before.
    if (privateKey != oldPrivateKey || filenameKey != oldFilenameKey || fileKey != oldFileKey ||
        publicKey != oldPublicKey)
        TERMINAL_ERROR("The change password action failed because user's keys have unexpectedly changed - "
                       "please contact Corvane support");
    LOG_DEBUG(3, "Changing user password: successfully changed password on SN and verified OK");
}

// Records whether a buddy is allowed and carries out what follows from it. True also when the
// decision already stood, in which case the server is not called; false only when the request
// would block a current backup buddy.
bool User::setBuddyPermission(const UniqueID& buddy, bool allow, ActivityAndProgressCallback* progress) {
    bool before = false;
    // hadEntry tells "blocked" from "never decided". Blocking a buddy without an entry finds
    // before == allow (both false), yet must go on so that the decision is recorded.
    const bool hadEntry = Permissions.get(buddy, before);
    if (hadEntry && before == allow)
        return true;
    BackupBuddyKeys* buddies = getBackupBuddyKeys();
    if (!allow && buddies && buddies->isBackupBuddy(buddy)) {
        LOG_WARNING("Tried to block one of your buddies - must be removed first");
        return false;
    }
    // Stored before the server is told, because that call carries the buddy and not the decision.
    // If it throws, the entry stays; allowBuddy takes back an entry it has newly made.
    Permissions.set(buddy, allow);
    std::string key;
    if (AccountRequests* manager = getAccountRequests())
        key = manager->setBuddyPermissionOnSuperNode(buddy);
    if (allow) {
        // An empty key does not overwrite a cached one; getBuddyPublicKey can ask the server
        // later.
        if (!key.empty())
            PermittedBuddyKeys.keys.set(buddy, stripNewlines(key));
    } else {
        // Blocking drops the cached key and deletes the data held for the buddy.
        PermittedBuddyKeys.keys.remove(buddy);
        if (ReceivedDataAccount* archive = getReceivedDataAccount())
            archive->deleteAllReceivedData(buddy, progress);
        // Only a buddy that was allowed until now is told that no chunks are held; one blocked
        // without ever being allowed gets no message.
        if (hadEntry && before)
            if (AccountRequests* manager = getAccountRequests())
                manager->sendNoChunksHeldMessage(buddy, progress);
    }
    return true;
}

// A buddy without an entry is neither allowed here nor blocked in isBuddyBlocked, so the one is
// not the negation of the other.
bool User::isBuddyAllowed(const UniqueID& buddy) const {
    bool value = false;
    return Permissions.get(buddy, value) && value;
}

bool User::isBuddyBlocked(const UniqueID& buddy) const {
    bool value = true;
    return Permissions.get(buddy, value) && !value;
}

// 0 is blocked, 1 allowed and 2 undecided.
uint32_t User::getBuddyPermissionState(const UniqueID& buddy) const {
    bool value = false;
    if (!Permissions.get(buddy, value))
        return 2;
    return value ? 1 : 0;
}

std::map<UniqueID, bool> User::getBackupPermissions() const {
    std::map<UniqueID, bool> copy;
    Permissions.copyInto(copy);
    return copy;
}

// Replaces the whole table without the consequences of setBuddyPermission: no server call, no
// deletion of data, no message.
void User::setPermissions(const std::map<UniqueID, bool>& permissions) {
    Permissions.clear();
    for (const auto& [buddy, allowed] : permissions)
        Permissions.set(buddy, allowed);
}

void User::setPermittedBuddyKeys(const std::map<UniqueID, std::string>& keys) {
    PermittedBuddyKeys.keys.clear();
    for (const auto& [buddy, key] : keys)
        PermittedBuddyKeys.keys.set(buddy, stripNewlines(key));
}

// Looks in turn at the backup buddies, the cached keys and the server, and returns the first key
// that is not empty. Finding none is an InvalidArgException, also when the server cannot be
// reached. Although const, it updates the key cache and the memory of misses.
std::string User::getBuddyPublicKey(const UniqueID& buddy) const {
    if (BackupBuddyKeys* buddies = getBackupBuddyKeys()) {
        if (buddies->isBackupBuddy(buddy)) {
            std::string key = buddies->getBackupBuddyPublicKey(buddy);
            if (!key.empty())
                return key;
        }
    }
    std::string cached;
    if (PermittedBuddyKeys.keys.get(buddy, cached) && !cached.empty())
        return stripNewlines(cached);
    // A peer that names ids nobody knows must not turn each of its requests into a server call.
    TimeStamp missed(0);
    // An id that the server's list lacked a short while ago fails at once; after
    // BUDDY_KEY_MISS_MEMORY_MS the server is asked again.
    if (buddyKeyMisses.get(buddy, missed) && !missed.isOutOfDateMs(BUDDY_KEY_MISS_MEMORY_MS))
        THROW_EXCEPTION(InvalidArgException("Couldn't get public key for user " + buddy.toString()));
    if (!superNode)
        THROW_EXCEPTION(
            InvalidArgException("Couldn't get public key from Supernode for user " + buddy.toString()));
    std::vector<UniqueID> pending, blocked, accepted;
    std::vector<std::string> pendingEmails, acceptedPK;
    try {
        superNode->getMyPermissions(pending, pendingEmails, blocked, accepted, acceptedPK);
    } catch (const NetworkException&) {
        // A network failure is not remembered as a miss, since it says nothing about the buddy;
        // the next request tries the server again.
        THROW_EXCEPTION(
            InvalidArgException("Couldn't get public key from Supernode for user " + buddy.toString()));
    }
    std::string key;
    // The two lists run in parallel, so the key for accepted[i] is acceptedPK[i]; the second bound
    // guards against a shorter key list.
    for (size_t i = 0; i < accepted.size() && i < acceptedPK.size(); ++i)
        if (accepted[i] == buddy)
            key = acceptedPK[i];
    if (key.empty()) {
        buddyKeyMisses.set(buddy, Platform::getCurrentTime());
        THROW_EXCEPTION(InvalidArgException("Couldn't get public key for user " + buddy.toString()));
    }
    key = stripNewlines(key);
    // Caching the key spares the next request the server call, and the scheduled save keeps it
    // beyond a restart.
    const_cast<User*>(this)->PermittedBuddyKeys.keys.set(buddy, key);
    buddyKeyMisses.remove(buddy);
    scheduleSerialise();
    return key;
}

// Lets the next look-up of every missed id reach the server again without waiting for its miss to
// expire.
void User::forgetBuddyKeyMisses() {
    buddyKeyMisses.clear();
}

// Joins counter, Unix time in seconds and a random number, for example "42_1000000_137" when the
// counter stood at 41. The counter separates strings made within one second. The other two parts
// help when a restart begins from a counter saved before the latest strings were made.
std::string User::generateUniqueString() {
    FunctionMutexLock guard(uniqueStringLock);
    const uint32_t counter = ++uniqueCounter;
    return std::to_string(counter) + "_" + std::to_string(Platform::getCurrentTime().toUnixSeconds()) + "_" +
           std::to_string(Cryptography::getRNGPool().generateRandomWord32(0, 9999));
}

void User::allowBuddy(const UniqueID& buddy) {
    // Noted before the call, so that after a refusal just an entry made by this call is removed
    // and an earlier decision about the buddy is kept.
    const bool decided = Permissions.contains(buddy);
    try {
        setBuddyPermission(buddy, true, nullptr);
    } catch (const UnknownLoginException&) {
        // A user the server does not know is no buddy: nothing of it stays here.
        if (!decided)
            Permissions.remove(buddy);
        THROW_EXCEPTION(InvalidArgException("The central server knows no user " + buddy.toString()));
    }
}

void User::tellServerOfNewBuddy(const UniqueID& buddy) {
    if (!superNode)
        THROW_EXCEPTION(NetworkException("No central server client"));
    superNode->addBuddy(buddy.toString());
}

// ---- Account figures --------------------------------------------------------------------------------

void User::setIdealBackupScore(int32_t score) {
    if (score == idealBackupScore)
        return;
    // Has to be worked out before the field is overwritten; backupScoreChanged is told the
    // direction of the change, not the score.
    const bool decreased = score < idealBackupScore;
    idealBackupScore = score;
    if (AccountRequests* manager = getAccountRequests())
        manager->backupScoreChanged(decreased);
}

void User::setTotalBackupAllowance(uint32_t megabytes) {
    // Capped before the comparison: with 2000 shared and an allowance already at 2000, a request
    // for 3000 becomes 2000 and starts no work.
    if (megabytes > totalSharedSpace)
        megabytes = totalSharedSpace;
    if (megabytes == totalBackupAllowance)
        return;
    totalBackupAllowance = megabytes;
    if (AccountRequests* manager = getAccountRequests()) {
        manager->scheduleHandshake();
        manager->scheduleBackupsNow();
    }
}

void User::setTotalSharedSpace(uint32_t megabytes) {
    // At least 1024 MB are shared. Asking for 500 gives 1024, and an allowance of 3000 then falls
    // to 1024 as well, which keeps the allowance within the shared space.
    if (megabytes < 1024)
        megabytes = 1024;
    // Lowered directly and not through its setter. As the allowance does not exceed the old shared
    // space, lowering it implies that the shared space changes too, so the handshake below is
    // scheduled anyway.
    if (megabytes < totalBackupAllowance)
        totalBackupAllowance = megabytes;
    if (megabytes == totalSharedSpace)
        return;
    totalSharedSpace = megabytes;
    if (AccountRequests* manager = getAccountRequests())
        manager->scheduleHandshake();
}

// Applies the floor that setTotalSharedSpace enforces: 500 needs 1024, 3000 needs 3000.
uint32_t User::getSharedSpaceRequiredForAllowance(uint32_t megabytes) {
    return megabytes >= 1024 ? megabytes : 1024;
}

// ---- Network settings -------------------------------------------------------------------------------

std::vector<uint32_t> User::getTCPPortsToBind() const {
    // The main port is first in the result, which getUPnPBindTCPPorts relies on. A main port that
    // is recorded as failed is an exception; 80 and 443 are optional and are left out when they
    // have failed.
    FunctionMutexLock guard(failedPortsLock);
    if (failedPorts.count(port))
        THROW_EXCEPTION(Exception("Assertion failed."));
    std::vector<uint32_t> ports{port};
    if (!specialPortBind)
        return ports;
    auto local = [](const std::string& address) {
        const std::string host = hostPartOf(address);
        return host == "localhost" || host == "127.0.0.1";
    };
    if (local(SUPERNODE_ADDRESS) || local(SUPERNODE_PUSH_ADDRESS)) {
        // exchange() returns the flag's former value, so the warning is logged the first time and
        // skipped from then on.
        if (std::exchange(specialPortsSkipLogged, true))
            return ports;
        LOG_WARNING(
            "Will not bind to port 443 and 80 because we're running in test mode and the supernode is "
            "located on localhost");
        return ports;
    }
    if (!failedPorts.count(80))
        ports.push_back(80);
    if (!failedPorts.count(443))
        ports.push_back(443);
    return ports;
}

// Takes the ports that could not be bound, not the bound ones, and replaces the earlier list. If
// the main port is among them it throws, and getTCPPortsToBind goes on throwing until the list or
// the port changes. Failures of other ports are just logged.
void User::setBoundTCPPorts(const std::vector<uint32_t>& failed) {
    std::string list;
    {
        // The lock covers the list alone and is released before the logging and the possible
        // exception.
        FunctionMutexLock guard(failedPortsLock);
        failedPorts = std::set<uint32_t>(failed.begin(), failed.end());
    }
    for (uint32_t each : failed)
        list += std::to_string(each) + ", ";
    LOG_WARNING("Wasn't able to bind ports: " + list);
    for (uint32_t each : failed)
        if (each == port)
            THROW_EXCEPTION(CannotBindToPortException(port, 0));
}

void User::clearFailedTCPPorts() {
    FunctionMutexLock guard(failedPortsLock);
    failedPorts.clear();
}

// Remembers the actual number behind a main port set to 0, for getAdvertisedTCPPorts to use in its
// place.
void User::setPickedTCPPort(uint32_t picked) {
    FunctionMutexLock guard(failedPortsLock);
    pickedPort = picked;
}

std::vector<uint32_t> User::getAdvertisedTCPPorts() const {
    std::vector<uint32_t> advertised;
    uint32_t picked = 0;
    {
        // Copied in a scope of its own, so the lock is free again when getTCPPortsToBind takes it.
        FunctionMutexLock guard(failedPortsLock);
        picked = pickedPort;
    }
    for (uint32_t each : getTCPPortsToBind()) {
        // Port 0 is no number a peer can connect to. With port 0, picked 50123 and both special
        // ports usable, the result is 50123, 80, 443; while nothing has been picked, the 0 is left
        // out.
        if (each == 0)
            each = picked;
        if (each != 0)
            advertised.push_back(each);
    }
    return advertised;
}

std::vector<uint32_t> User::getUPnPBindTCPPorts() const {
    std::vector<uint32_t> ports = getTCPPortsToBind();
    // Keeps just the main port. The list has at least that one entry, so this can shorten it but
    // not add a port.
    if (!specialPortUseUPnP)
        ports.resize(1);
    return ports;
}

// Shifts both default ports by one number taken from the first local address: an offset of 37 adds
// 37 to each. Computed from the defaults every time, so repeated calls do not add up.
void User::generateRDHPPorts() {
    const std::vector<std::string> addresses = getAdvertisedLocalAddresses();
    int offset = 0;
    if (addresses.empty())
        LOG_WARNING("No addresses! Default RDHP hash of zero");
    else
        offset = lastNumberAfterDot(addresses.front());
    rdhpServerPort = RDHP_DEFAULT_SERVER_PORT + offset;
    rdhpClientPort = RDHP_DEFAULT_CLIENT_PORT + offset;
}

// One string holds all three modes: empty is automatic, HTTP_PROXY_NONE is off, and anything else
// is a manual host and port.
HttpProxyType User::getHttpProxyType() const {
    if (httpProxy.empty())
        return HttpProxyType::AUTO;
    if (httpProxy == HTTP_PROXY_NONE)
        return HttpProxyType::MANUAL_OFF;
    return HttpProxyType::MANUAL;
}

// True with host and port filled in when a proxy applies to the URL, otherwise false. Urls::setUp
// asks this for each transfer.
bool User::getHttpProxy(const std::string& url, std::string& host, int& portOut) {
    const std::string setting = httpProxy;
    if (setting.empty()) {
        // The exemption of certain hosts belongs to the automatic mode; a manual proxy is used for
        // every URL.
        if (isNoProxyHost(url))
            return false;
        const std::string system = Platform::getIEProxySetting();
        if (system.empty())
            return false;
        // A system setting that cannot be parsed means no proxy, because the user did not enter it
        // here. A manual setting is parsed without a catch below, so its failure reaches the
        // caller.
        try {
            parseProxyString(system, host, portOut);
        } catch (const Exception&) {
            LOG_WARNING("Proxy setting returned by OS was not parsable: " + system);
            return false;
        }
        return true;
    }
    if (setting == HTTP_PROXY_NONE)
        return false;
    parseProxyString(setting, host, portOut);
    return true;
}

void User::setHttpProxyManual(const std::string& host, uint32_t proxyPort) {
    setHttpProxy(formatHostPort(host, static_cast<int>(proxyPort)));
}

void User::setHttpProxyManualOff() {
    setHttpProxy(HTTP_PROXY_NONE);
}

void User::setHttpProxyAuto() {
    setHttpProxy("");
}

// Notifies only on a real change. deSerialise writes the field directly, so loading a file sends
// no such notice.
void User::setHttpProxy(const std::string& text) {
    if (text == httpProxy)
        return;
    httpProxy = text;
    if (AccountRequests* manager = getAccountRequests())
        manager->httpProxySettingsChanged();
}

// 0 means unlimited and is exempt from the floor; raising it would turn "no limit" into the
// strictest limit allowed.
void User::_setUploadLimitKilobitsPerSec(uint32_t kbps) {
    if (kbps != 0 && kbps < static_cast<uint32_t>(MINIMUM_KBPS_LIMIT)) {
        LOG_WARNING("Attempted to set upload limit too low - overridding");
        kbps = static_cast<uint32_t>(MINIMUM_KBPS_LIMIT);
    }
    uploadLimitKilobitsPerSec = kbps;
}

void User::_setDownloadLimitKilobitsPerSec(uint32_t kbps) {
    if (kbps != 0 && kbps < static_cast<uint32_t>(MINIMUM_KBPS_LIMIT)) {
        LOG_WARNING("Attempted to set download limit too low - overridding");
        kbps = static_cast<uint32_t>(MINIMUM_KBPS_LIMIT);
    }
    downloadLimitKilobitsPerSec = kbps;
}

void User::setBandwidthThrottling(uint32_t throttleOnUserActivitySec, uint32_t uploadThrottle,
                                  uint32_t downloadThrottle) {
    // The limits are what applies while the user is active, so a window without both of them would
    // have no effect in one direction. Checked before anything is stored, so a refused call
    // changes nothing.
    if (throttleOnUserActivitySec > 0 && (uploadThrottle == 0 || downloadThrottle == 0))
        THROW_EXCEPTION(InvalidArgException("Invalid throttle settings"));
    throttleBWOnUserActivityTimeSec = throttleOnUserActivitySec;
    _setUploadLimitKilobitsPerSec(uploadThrottle);
    _setDownloadLimitKilobitsPerSec(downloadThrottle);
}

// Gives the limit in force now, 0 for none. With a window of 300 s and the last user activity 200
// s ago the limit applies; after 400 s the result is 0. A window of 0 applies the limit at all
// times.
uint32_t User::throttleBandwidthHelper(uint32_t limit) const {
    if (throttleBWOnUserActivityTimeSec == 0)
        return limit;
    RootObjectRequests* root = getRootObjectRequests();
    // Without a root object the user counts as active: the limits apply.
    if (!root)
        return limit;
    const TimeStamp last = root->getLastUserActivityTime();
    // Widened before multiplying: in 32 bits a window of 4294968 s or more would overflow when
    // turned into milliseconds.
    if (!last.isOutOfDateMs(static_cast<uint64_t>(throttleBWOnUserActivityTimeSec) * 1000))
        return limit;
    return 0;
}

// Returns whether a limit applies in the given direction. The out flag is set in both cases and is
// true only when a limit applies and a window is configured, not when the limit is permanent.
bool User::getCurrentBandwidthThrottledStatus(bool upload, bool& throttledBecauseOfUserActivityOut) const {
    const uint32_t limit =
        throttleBandwidthHelper(upload ? uploadLimitKilobitsPerSec : downloadLimitKilobitsPerSec);
    if (limit == 0) {
        throttledBecauseOfUserActivityOut = false;
        return false;
    }
    throttledBecauseOfUserActivityOut = throttleBWOnUserActivityTimeSec != 0;
    return true;
}

void User::setProxyHostMode(ProxyMode mode) {
    if (mode == proxyHostMode)
        return;
    proxyHostMode = mode;
    if (AccountRequests* manager = getAccountRequests())
        manager->makeProxyConnectStatusReportDue();
}

bool User::isProxyHostMonthlyLimitReached() const {
    if (proxyHostLimitMonthlyMB == 0)
        return false;
    // The limit itself may still be used up: with 1 MB, 1048576 bytes are within it and 1048577
    // are not.
    return currentMonthProxyHostLimitBytes.load() > proxyHostLimitMonthlyMB * 1024 * 1024;
}

// Bytes are counted before the mode is looked at, so traffic that finishes after hosting was
// switched off still enters the month's total. True means hosting is off or the limit has been
// passed.
bool User::addProxyHostBytes(uint64_t count) {
    currentMonthProxyHostLimitBytes += count;
    if (proxyHostMode == ProxyMode::OFF)
        return true;
    return isProxyHostMonthlyLimitReached();
}

// Starts a new count when the local calendar month has moved on, then reports whether the limit is
// passed; right after a reset that is false.
bool User::checkProxyHostMonthlyLimit() {
    const TimeStamp now = Platform::getCurrentTime();
    bool newMonth = false;
    try {
        int startYear = 0, startMonth = 0, startDay = 0, nowYear = 0, nowMonth = 0, nowDay = 0;
        startOfCurrentMonthProxyHostLimit.getLocalDate(startYear, startMonth, startDay);
        now.getLocalDate(nowYear, nowMonth, nowDay);
        // The year decides first, so January after December counts as new although 1 is less than
        // 12. A clock set back to an earlier month does not reset the count.
        newMonth = nowYear > startYear || (nowYear == startYear && nowMonth > startMonth);
    } catch (const InvalidArgException&) {
        // A stored start that has no valid local date is treated as an old month, which replaces
        // it with the present time.
        newMonth = true;
    }
    if (newMonth) {
        LOG_DEBUG(3, "Spotted a new month in the proxy host limit - resetting total");
        startOfCurrentMonthProxyHostLimit = now;
        currentMonthProxyHostLimitBytes = 0;
        return false;
    }
    return isProxyHostMonthlyLimitReached();
}

void User::setAutoDeleteHistory(uint32_t days) {
    const bool changed = days != autoDeleteHistoryDays;
    autoDeleteHistoryDays = days;
    // Cleaning is scheduled only for a new, non-zero number of days; 0 switches the automatic
    // deletion off and leaves nothing to do.
    if (changed && days != 0)
        if (AccountRequests* manager = getAccountRequests())
            manager->scheduleCleanBackupsHistory();
}

// When the feature is off, days is left untouched, so the caller must look at the result first.
bool User::getAutoDeleteHistory(uint32_t& days) const {
    if (autoDeleteHistoryDays == 0)
        return false;
    days = autoDeleteHistoryDays;
    return true;
}

// Stores the folder last, after it has been created and tried out, so an exception on the way
// keeps the former location. An empty path skips the trial and clears the override.
void User::setBackupFileOverrideLoc(const FilePath& path) {
    FilePath folder = Platform::normalisePath(path);
    folder.trim();
    std::wstring text = folder;
    // Drops one trailing slash so that the path can be joined with "/" below; a lone "/" is the
    // root folder and stays.
    if (text.size() > 1 && text.back() == L'/')
        text.pop_back();
    folder = FilePath(text);
    if (!text.empty()) {
        Platform::createDirectoryRecursive(folder);
        // Creating and removing a subfolder shows that the location can be written to before the
        // setting points there.
        const FilePath probe = folder + L"/" + TEMP_FILE_DIR_PART;
        Platform::createDirectoryRecursive(probe);
        Platform::removeDirectory(probe);
    }
    backupFileOverrideLoc = folder;
}

} // namespace Velmora
