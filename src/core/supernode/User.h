#pragma once
// The one record of the local account and its settings, saved as User.xml: identity, e-mail and
// password, the account's keys, ports and network settings, space offered and allowance used,
// bandwidth and proxy-hosting limits, per-buddy permissions and the cache of buddies' public keys.
//
// User.xml: one element "User" whose attributes come in the order of the fields below, then
// "Permissions" and "PermittedBuddyKeys" (MapS form). The six secrets (userPassword, chatPassword,
// webStorePassword, privateKey, filenameKey, fileKey) are written in SecretStore's protected form
// and only when secrets are included; a marked secret that does not open fails the load with a
// warning naming the attribute, an unmarked one is read as clear text and protected at the next
// save.
//
// Plain fields are single words or whole strings that the options dialog replaces; they are read
// without a lock, as the record's callers always did. The maps and the unique-string counter have
// locks of their own. The record installs itself into the seams that other subsystems read
// (install()).

#include "platform/FilePath.h"
#include "platform/Mutex.h"
#include "platform/TimeStamp.h"
#include "runtime/Serialisable.h"
#include "runtime/SerialisableCollections.h"
#include "runtime/UniqueID.h"
#include "streams/Bytes.h"
#include "supernode/BandwidthMeasure.h"
#include "supernode/BuddyAccount.h"
#include "supernode/SnapshotUserSettings.h"
#include "supernode/SpaceAllowances.h"
#include "supernode/UserKeys.h"
#include "supernode/UserNetworkSettings.h"
#include "supernode/WebStoreCredentials.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

class ActivityAndProgressCallback;
class OfflineMessageCollectionBase;
class SuperNode;

enum class ProxyMode : uint32_t { OFF = 0, BUDDIES_ONLY = 1, ANYONE = 2 };
enum class HttpProxyType : int32_t { AUTO = 0, MANUAL = 1, MANUAL_OFF = 2 };

inline constexpr const char* HTTP_PROXY_NONE = "[NONE]";
// How long a buddy whose key neither the cache nor the central server knew stays unknown before
// the server is asked again (a pending-permissions push forgets it at once).
inline constexpr int64_t BUDDY_KEY_MISS_MEMORY_MS = 60000;

class User : public Serialisable,
             public UserKeys,
             public SpaceAllowances,
             public UserNetworkSettings,
             public SnapshotUserSettings,
             public BuddyAccount,
             public WebStoreCredentials {
public:
    // The cache of buddies' public keys: element "PermittedBuddyKeys", keys without CR and LF.
    class BuddyPublicKeys : public Serialisable {
    public:
        BuddyPublicKeys() : keys("PermittedBuddyKeys") {}
        void serialise(xmlw::XmlStream& x) const override { keys.serialise(x); }
        bool deSerialise(XmlReader* reader) override { return keys.deSerialise(reader); }
        MapS<UniqueID, std::string> keys;
    };

    // The relay's meters, bound to the user: the proxy-host rate and the month's volume.
    class UserProxyHostLimits : public BandwidthMeasure::KbpsLimit, public BandwidthMeasure::TotalLimit {
    public:
        explicit UserProxyHostLimits(User& user) : user(user) {}
        uint64_t getKbps() override { return user.getProxyHostLimitKilobitsPerSec(); }
        bool addBytesAndCheck(uint64_t bytes) override { return user.addProxyHostBytes(bytes); }

    private:
        User& user;
    };

    User(bool generateRdhpPorts, OfflineMessageCollectionBase* offlineMessages);
    ~User() override;
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // The central-server client that the account operations call; not owned.
    void setSuperNode(SuperNode* client) { superNode = client; }
    SuperNode* getSuperNode() const { return superNode; }
    // Installs the record into every seam (keys, space, network, snapshot settings, offline
    // messages); null-safe removal through uninstall().
    void install();
    static void uninstall();

    // ---- User.xml -------------------------------------------------------------------------------
    void serialise(xmlw::XmlStream& x) const override;
    void _serialise(xmlw::XmlStream& x, bool includeSecrets) const;
    bool deSerialise(XmlReader* reader) override;
    bool isFullySetUp() const;

    // ---- Identity and keys ----------------------------------------------------------------------
    UniqueID getUniqueID() const override;
    std::string getFilenameKey() const override { return filenameKey; }
    std::string getPublicKey() const override { return publicKey; }
    std::string getPrivateKey() const override { return privateKey; }
    std::string getFileKey() const override { return fileKey; }
    void setPublicKey(const std::string& key);
    void setPrivateKey(const std::string& key);
    void setPublicAddress(const std::string& address) { publicAddress = address; }
    std::string getPublicAddress() const { return publicAddress; }
    const std::wstring& getPassword() const { return userPassword; }
    std::string getEmail() const { return email; }
    void setEmail(const std::string& address) { email = address; }

    // ---- Account operations ---------------------------------------------------------------------
    bool createNewUser(const UniqueID& id, const std::wstring& password, bool savePassword);
    bool recoverExistingUser(const UniqueID& id, const std::wstring& password);
    void generateKeys();
    void changeEmail(const std::wstring& password, const std::string& newEmail);
    void changePassword(const std::wstring& oldPassword, const std::wstring& newPassword, bool savePassword,
                        ActivityAndProgressCallback* progress);
    std::string getHashedPassword() const;
    void getEncryptedKeys(std::string& filenameKeyEnc, std::string& fileKeyEnc,
                          std::string& privateKeyEnc) const;
    void setKeysFromEncrypted(const std::string& filenameKeyEnc, const std::string& fileKeyEnc,
                              const std::string& privateKeyEnc);
    bool setBuddyPermission(const UniqueID& buddy, bool allow, ActivityAndProgressCallback* progress);
    bool allowBuddyPermission(const UniqueID& buddy) { return setBuddyPermission(buddy, true, nullptr); }
    bool blockBuddy(const UniqueID& buddy, ActivityAndProgressCallback* progress) {
        return setBuddyPermission(buddy, false, progress);
    }
    bool isBuddyAllowed(const UniqueID& buddy) const;
    bool isBuddyBlocked(const UniqueID& buddy) const;
    uint32_t getBuddyPermissionState(const UniqueID& buddy) const; // 2 none, 1 allowed, 0 blocked
    std::map<UniqueID, bool> getBackupPermissions() const;
    // The central server's copy replaces each map: emptied, then refilled entry by entry.
    void setPermissions(const std::map<UniqueID, bool>& permissions);
    void setPermittedBuddyKeys(const std::map<UniqueID, std::string>& keys);
    std::string getBuddyPublicKey(const UniqueID& buddy) const override;
    // A pending-permissions push: buddies that were unknown may be known now.
    void forgetBuddyKeyMisses();
    std::string generateUniqueString();

    // BuddyAccount
    void allowBuddy(const UniqueID& buddy) override;
    void tellServerOfNewBuddy(const UniqueID& buddy) override;

    // ---- Account figures ------------------------------------------------------------------------
    int32_t getIdealBackupScore() const { return idealBackupScore; }
    void setIdealBackupScore(int32_t score);
    int32_t getMinimumBackupScore() const { return minimumBackupScore; }
    uint32_t getTotalBackupAllowance() const override { return totalBackupAllowance; }
    uint32_t getTotalSharedSpace() const override { return totalSharedSpace; }
    void setTotalBackupAllowance(uint32_t megabytes);
    void setTotalSharedSpace(uint32_t megabytes);
    static uint32_t getSharedSpaceRequiredForAllowance(uint32_t megabytes);
    int32_t getConnectType() const { return connectType; }
    int32_t getAccountStatus() const { return accountStatus; }
    void setAccountStatus(int32_t status) { accountStatus = status; }
    std::string getSpareField1() const { return spareField1; }
    std::string getSpareField2() const { return spareField2; }
    // The chat's own thread reads it while the handshake may set it.
    std::string getChatPassword() const {
        FunctionMutexLock lock(chatPasswordLock);
        return chatPassword;
    }
    void setChatPassword(const std::string& password) {
        FunctionMutexLock lock(chatPasswordLock);
        chatPassword = password;
    }
    // The cloud location's log-in reads it on a ping thread while a run with the central server
    // may set it.
    std::string getWebStorePassword() const override {
        FunctionMutexLock lock(chatPasswordLock);
        return webStorePassword;
    }
    void setWebStorePassword(const std::string& password) {
        FunctionMutexLock lock(chatPasswordLock);
        webStorePassword = password;
    }

    // SnapshotUserSettings
    bool getFileSizeBasedBackoff() const override { return fileSizeBasedBackoff; }
    uint32_t getLargeFileWarnMb() const override { return largeFileWarnMb; }

    // ---- Network settings -----------------------------------------------------------------------
    std::vector<uint32_t> getTCPPortsToBind() const;
    void setBoundTCPPorts(const std::vector<uint32_t>& failedPorts);
    // A new try at binding the TCP server (on ports the user may have changed) starts with no
    // port remembered as failed.
    void clearFailedTCPPorts();
    // A main port 0 lets the system pick the buddy server's port; the server tells it here once
    // it listens (0: none).
    void setPickedTCPPort(uint32_t picked);
    // What buddies are told to connect to: getTCPPortsToBind, with a port 0 replaced by the port
    // the system picked for it, or left out while none is known.
    std::vector<uint32_t> getAdvertisedTCPPorts() const;
    std::vector<uint32_t> getUPnPBindTCPPorts() const;
    bool getUseUPnP() const { return useUPnP; }
    void setUseUPnP(bool use) { useUPnP = use; }
    void generateRDHPPorts();
    HttpProxyType getHttpProxyType() const;
    bool getHttpProxy(const std::string& url, std::string& host, int& port) override;
    void setHttpProxyManual(const std::string& host, uint32_t port);
    void setHttpProxyManualOff();
    void setHttpProxyAuto();
    void setHttpProxy(const std::string& text);
    void _setUploadLimitKilobitsPerSec(uint32_t kbps);
    void _setDownloadLimitKilobitsPerSec(uint32_t kbps);
    void setBandwidthThrottling(uint32_t throttleOnUserActivitySec, uint32_t uploadThrottle,
                                uint32_t downloadThrottle);
    uint32_t throttleBandwidthHelper(uint32_t limit) const;
    bool getCurrentBandwidthThrottledStatus(bool upload, bool& throttledBecauseOfUserActivityOut) const;
    uint64_t getThrottledDownloadLimitKbps() override {
        return throttleBandwidthHelper(downloadLimitKilobitsPerSec);
    }
    uint64_t getThrottledUploadLimitKbps() override {
        return throttleBandwidthHelper(uploadLimitKilobitsPerSec);
    }
    void setProxyHostMode(ProxyMode mode);
    ProxyMode getProxyHostMode() const { return proxyHostMode; }
    bool checkProxyHostMonthlyLimit();
    bool isProxyHostMonthlyLimitReached() const;
    // The relay's meter: adds relayed bytes; true when relaying must stop.
    bool addProxyHostBytes(uint64_t count);
    uint32_t getProxyHostLimitKilobitsPerSec() const { return proxyHostLimitKilobitsPerSec; }
    void setAutoDeleteHistory(uint32_t days);
    bool getAutoDeleteHistory(uint32_t& days) const;
    FilePath getBackupFileOverrideLoc() const { return backupFileOverrideLoc; }
    void setBackupFileOverrideLoc(const FilePath& path);
    std::string getBindAddress() const { return bindAddress; }
    OfflineMessageCollectionBase* getOfflineMessages() const { return offlineMessages; }
    UserProxyHostLimits& getProxyHostLimits() { return proxyHostLimits; }

    // Fields, in the order of User.xml. Public as plain settings: the options dialog and the
    // tests set them directly, as they always could.
    UniqueID uniqueId;
    std::string email;
    uint32_t port;
    bool specialPortBind = true;
    bool specialPortUseUPnP = false;
    int32_t rdhpServerPort;
    int32_t rdhpClientPort;
    std::string filenameKey;
    std::string fileKey;
    std::atomic<uint32_t> uniqueCounter{0};
    std::wstring userPassword;
    std::string publicKey;
    std::string privateKey;
    uint64_t lastLogCheck = 0;
    int32_t connectType = 1;
    std::string publicAddress = "0.0.0.0";
    uint32_t totalSharedSpace;
    uint32_t totalBackupAllowance;
    int32_t idealBackupScore;
    int32_t minimumBackupScore;
    bool autogenerateRDHPPorts;
    int32_t accountStatus = 0;
    FilePath backupFileOverrideLoc;
    std::string spareField1;
    std::string spareField2;
    std::string chatPassword;
    std::string webStorePassword;
    uint32_t largeFileWarnMb;
    std::string httpProxy;
    uint32_t autoDeleteHistoryDays;
    bool useUPnP = true;
    uint32_t uploadLimitKilobitsPerSec;
    uint32_t downloadLimitKilobitsPerSec;
    uint32_t proxyHostLimitKilobitsPerSec;
    uint64_t proxyHostLimitMonthlyMB;
    std::atomic<uint64_t> currentMonthProxyHostLimitBytes{0};
    TimeStamp startOfCurrentMonthProxyHostLimit;
    ProxyMode proxyHostMode = ProxyMode::BUDDIES_ONLY;
    uint32_t throttleBWOnUserActivityTimeSec;
    bool fileSizeBasedBackoff = true;

    MapS<UniqueID, bool> Permissions{"Permissions"};
    BuddyPublicKeys PermittedBuddyKeys;

private:
    // Reads a secret attribute into the field; false (with a warning naming the attribute) when
    // a protected value does not open with this user's key.
    bool readSecret(const std::map<std::string, std::string>& attributes, const char* name,
                    std::string& value, bool rawKey);

    SuperNode* superNode = nullptr;
    OfflineMessageCollectionBase* offlineMessages;
    Mutex uniqueStringLock;
    mutable Mutex chatPasswordLock; // the chat and the web-store passwords
    std::set<uint32_t> failedPorts;
    uint32_t pickedPort = 0; // guarded by failedPortsLock
    // The servers ask for their ports every half minute; that ports 80 and 443 are left out for a
    // central server on this computer does not change meanwhile, so it is logged once.
    mutable bool specialPortsSkipLogged = false; // guarded by failedPortsLock
    Mutex failedPortsLock;
    UserProxyHostLimits proxyHostLimits{*this};
    std::string bindAddress;
    mutable MapS<UniqueID, TimeStamp> buddyKeyMisses{"BuddyKeyMisses"};
};

// The message of a port that cannot be bound: "Can't bind to port " + port + " OS Error: " + code.
// (CannotBindToPortException in platform/Exceptions.h.)

} // namespace Velmora
