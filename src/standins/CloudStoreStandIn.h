#pragma once
// A stand-in for the cloud store on one loopback HTTPS port: its four SOAP services (on the
// skeletons generated from the program's own interface), the upload host and the download host,
// all in memory for one account. Services answer under "/ws/<Service>.asmx", uploads go to
// "/Upload.ashx" and downloads are GETs of "/<session token>/<app>/<user>/<path>".
//
// Switches let a test make an operation fail with a fault, cut or stall downloads, cut uploads
// halfway, give 0 or 2 download nodes and set a quota. Every service call is recorded.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace Velmora::StandIns {

class CloudStoreStandIn {
public:
    struct Tls {
        std::string certificateFile; // PEM; the key may be in the same file
        std::string keyFile;
    };
    struct Account {
        std::string appKey;
        std::string userName;
        std::string password;
    };
    // One account-limit item as the reply gives it: the Type (0 is StorageAmount) and the Value,
    // left out when empty.
    struct LimitItem {
        int type;
        std::optional<std::string> value;
    };
    struct File {
        std::string bytes;
        std::map<std::string, std::string> metadata;
        uint64_t sequence = 0; // listing order: order of upload
    };
    struct Call {
        std::string operation;          // "Login", "ListFolder", ...
        std::vector<std::string> texts; // the request's paths or other main arguments
        int64_t number = 0;             // sizeBytes of GetStorageNode, pageNumber of ListFolder
    };
    enum class Download { Whole, Truncated, Stalled };

    CloudStoreStandIn(const Tls& tls, Account account);
    ~CloudStoreStandIn();
    CloudStoreStandIn(const CloudStoreStandIn&) = delete;
    CloudStoreStandIn& operator=(const CloudStoreStandIn&) = delete;

    uint16_t port() const { return boundPort; }
    // "127.0.0.1:<port>"
    std::string host() const;

    // ---- switches --------------------------------------------------------------------------
    void setLimits(std::vector<LimitItem> items);
    // The next `times` calls of the operation answer with a Client fault whose detail holds the
    // text.
    void failNext(const std::string& operation, const std::string& detail, int times = 1);
    void setDownloadNodesPerPath(int count);
    void setDownload(Download mode);
    // An upload stops reading its body after this many bytes and drops the connection; 0: never.
    void cutUploadsAfter(uint64_t bytes);
    // GetStorageNode refuses a batch that would take the usage above the quota; 0: no quota.
    void setQuota(uint64_t bytes);
    // Every listing page holds up to this many files, whatever the request asked; 0: as asked.
    void setPageSizeOverride(int files);
    // Releases stalled downloads.
    void release();

    // ---- state -----------------------------------------------------------------------------
    // Puts a file straight in the store, as a failed batch or another program would leave it.
    void putFile(const std::string& path, const std::string& bytes,
                 const std::map<std::string, std::string>& metadata = {});
    std::map<std::string, File> files() const;
    uint64_t storageUsed() const;
    std::vector<Call> calls() const;
    std::vector<Call> calls(const std::string& operation) const;
    void clearCalls();
    // The session tokens handed out so far.
    std::vector<std::string> sessionTokens() const;
    // Download GETs that reached the host.
    size_t downloadCount() const;

    // Called by the generated services; public for their subclasses.
    struct Reply {
        int status = 0; // 0, or the engine's fault status
        std::string faultString;
        std::string detail;
    };
    Reply takeFault(const std::string& operation);
    bool sessionValid(const std::string* token) const;
    void record(Call call);

    std::string login(const std::string* appKey, const std::string* user, const std::string* password);
    std::vector<LimitItem> limits() const;
    std::string newUploadToken(uint64_t size, bool& overQuota);
    std::vector<std::string> downloadNodes(size_t paths) const;
    // Fills the page; false when the folder does not exist (with the code of the fault).
    bool listFolder(const std::string& folder, int page, int size, int& totalFiles,
                    std::vector<std::pair<std::string, File>>& pageFiles, std::string& code) const;
    // False, nothing deleted, when one of the paths is missing.
    bool deleteFiles(const std::vector<std::string>& paths);
    bool deleteFolder(const std::string& folder);
    bool setMetadata(const std::string& path, const std::map<std::string, std::string>& metadata);

private:
    void serveSoap(const std::string& service, const std::string& body, int& status, std::string& reply);
    bool upload(const std::string& token, const std::map<std::string, std::string>& files);

    Account account;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    uint16_t boundPort = 0;

    mutable std::mutex mutex;
    std::condition_variable releasedCondition;
    bool released = false;
    std::vector<LimitItem> limitItems{{0, std::string("-1")}};
    std::map<std::string, std::vector<std::string>> faults;
    int nodesPerPath = 1;
    Download downloadMode = Download::Whole;
    uint64_t uploadCut = 0;
    uint64_t quota = 0;
    int pageSizeOverride = 0;
    bool folderEverMade = false;
    bool folderDeleted = false;
    std::map<std::string, File> stored;
    uint64_t sequence = 0;
    std::set<std::string> sessions;
    std::map<std::string, uint64_t> uploadTokens;
    uint64_t tokenCounter = 0;
    std::vector<Call> recorded;
    size_t downloads = 0;
};

} // namespace Velmora::StandIns
