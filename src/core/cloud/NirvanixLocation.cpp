/*
 * Stores backup chunks as files in one folder of a cloud store, driven by SOAP calls for control
 * and HTTPS transfers for the contents. refreshAccount logs in and keeps the session token, limit
 * and usage under accountLock; the other operations read the token from there. Uploads, downloads
 * and index writes go through runParallel, which splits a list into runs and joins the results in
 * order. Each chunk's record travels as metadata on its file, so listIndex can rebuild the list of
 * chunks from a folder listing alone. Failures surface as exceptions, with NetworkException for
 * connection trouble and unusable replies.
 */
#include "cloud/NirvanixLocation.h"

#include "cloud/CloudSoapProxy.h"
#include "cloud/StringPieceIterator.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "runtime/WorkManager.h"
#include "streams/ChunkTransferProgress.h"
#include "streams/ProgressCallback.h"
#include "streams/Streams.h"
#include "streams/UniqueString.h"
#include "streams/crypto/Base64.h"
#include "supernode/LocalUser.h"
#include "supernode/WebStoreCredentials.h"
#include "watch/Chunk.h"
#include "webservices/CorvaneSOAPProxy.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

// The runtime's DOM reader, which its library carries without declaring it.
SOAP_FMAC1 struct soap_dom_element* SOAP_FMAC2 soap_in_xsd__anyType(struct soap*, const char*,
                                                                    struct soap_dom_element*, const char*);

namespace Velmora {

namespace {

// The most names put into one DeleteFiles request.
constexpr size_t DELETE_BATCH = 200;
constexpr int LIST_PAGE_SIZE = 500;

// The string belongs to the context's managed memory, so request fields can point to it and no
// caller deletes it.
std::string* text(struct soap* soap, const std::string& value) {
    std::string* made = soap_new_std__string(soap);
    *made = value;
    return made;
}

// The search goes on behind the inserted value, so a value that itself contains the placeholder is
// not expanded again and the loop ends. The placeholder must not be empty.
void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

// Transfer addresses carry tokens: they go only over TLS.
void checkHttps(const std::string& url) {
    // Call this on the finished address, after the placeholders are filled in, since a filled-in
    // host may bring its own start of the address. The exception leaves the address out, because
    // it can hold a token.
    if (url.rfind("https://", 0) != 0)
        THROW_EXCEPTION(NetworkException("Refused to send: a cloud store address is not https"));
}

std::string userName() {
    return getLocalUser().getUniqueID().toString();
}

// Passes the growth of the byte count on to the chunk-transfer listener.
class BandwidthProgressToChunkTransferProgress : public ProgressCallback {
public:
    explicit BandwidthProgressToChunkTransferProgress(ChunkTransferProgress* target) : target(target) {}
    void progress(const ActivityProgress& report) override {
        // Reports carry running totals, while the listener wants increments. Totals of 100, 250,
        // 250 and 240 pass on 100 and 150, then nothing: a repeated or smaller total is ignored
        // and lastBytes does not go back.
        if (!target || report.done <= lastBytes)
            return;
        uint64_t growth = report.done - lastBytes;
        lastBytes = report.done;
        while (growth > 0) {
            // The listener takes an int, so a larger growth goes out in steps: 3000000000 bytes
            // become 2147483647 and then 852516353.
            const int step = static_cast<int>(std::min<uint64_t>(growth, INT_MAX));
            target->bytesTransferred(step);
            growth -= static_cast<uint64_t>(step);
        }
    }
    void progressUnknown() override {}

protected:
    ChunkTransferProgress* target;
    uint64_t lastBytes = 0;
};

// An upload reports bytes, the caller counts files: files count as ended as the bytes pass their
// estimated share, and every file of the batch is reported once, when the adaptor ends at the
// latest.
class SocketActionProgressToChunkTransferProgress : public BandwidthProgressToChunkTransferProgress {
public:
    SocketActionProgressToChunkTransferProgress(ChunkTransferProgress* target, uint32_t fileCount)
        : BandwidthProgressToChunkTransferProgress(target), fileCount(fileCount) {}
    // Runs on a throwing upload too, so the listener's file count still reaches the size of the
    // batch. The listener must therefore outlive the adaptor.
    ~SocketActionProgressToChunkTransferProgress() override {
        if (target && filesReported < fileCount)
            target->transferEnded(static_cast<int>(fileCount - filesReported));
    }
    void progress(const ActivityProgress& report) override {
        BandwidthProgressToChunkTransferProgress::progress(report);
        if (!target || fileCount == 0)
            return;
        // The share is fixed by the first report with a known total, and the largest uint32_t
        // means that it is not known yet. The clamp keeps the share at 1 or more, so the division
        // below is defined, and under that marker value.
        if (bytesPerFile == std::numeric_limits<uint32_t>::max() && report.total > 0)
            bytesPerFile =
                static_cast<uint32_t>(std::clamp<uint64_t>(report.total / fileCount, 1, UINT32_MAX - 1));
        if (bytesPerFile == std::numeric_limits<uint32_t>::max())
            return;
        // With 4 files and 1000 bytes the share is 250, so 600 bytes count as 2 files. Rounding
        // can give too many: 10 bytes for 4 files make a share of 2, and 10 / 2 is 5, which is cut
        // to 4.
        const uint32_t done =
            static_cast<uint32_t>(std::min<uint64_t>(fileCount, report.done / bytesPerFile));
        // Only the difference is reported, so a file counted earlier is not counted again.
        if (done > filesReported) {
            target->transferEnded(static_cast<int>(done - filesReported));
            filesReported = done;
        }
    }

private:
    uint32_t bytesPerFile = std::numeric_limits<uint32_t>::max();
    uint32_t fileCount;
    uint32_t filesReported = 0;
};

// One run of a parallel transfer.
template <class A, class B, class C> class RunWork : public Work {
public:
    using Action = std::function<std::vector<B>(const std::vector<A>&, const std::vector<C>&)>;
    // The run holds its own copies of the action and both lists. For lists of pointers that covers
    // just the pointers: the streams behind them must live until the run has ended.
    RunWork(Action action, std::vector<A> items, std::vector<C> second)
        : action(std::move(action)), items(std::move(items)), second(std::move(second)) {}
    // The result stays in the object until runParallel collects it, after the wait.
    void doWork() override { result = action(items, second); }

    Action action;
    std::vector<A> items;
    std::vector<C> second;
    std::vector<B> result;
};

// Walks the siblings in a loop and the children by recursion, so the depth of the stack follows
// the nesting of the XML, which parseChunkMetadata bounds through maxlevel. If a key occurs twice,
// the one met later wins.
void collectDataEntries(const soap_dom_element* element, std::map<std::string, std::string>& entries) {
    for (; element; element = element->next) {
        const char* name = element->name ? element->name : "";
        // Drops a namespace prefix, so that "x:Data" and "Data" both match.
        if (const char* colon = std::strrchr(name, ':'))
            name = colon + 1;
        if (std::strcmp(name, "Data") == 0)
            for (const soap_dom_attribute* attribute = element->atts; attribute;
                 attribute = attribute->next) {
                if (!attribute->name || std::strcmp(attribute->name, "Key") != 0 || !attribute->text)
                    continue;
                const std::string key = attribute->text;
                // Other keys on the file are passed over; an element without text still gets an
                // entry, with an empty value.
                if (key.rfind("chunk", 0) == 0)
                    entries[key] = element->text ? element->text : "";
            }
        collectDataEntries(element->elts, entries);
    }
}

} // namespace

NirvanixLocation::NirvanixLocation(WebStoreCredentials* credentials, WorkManager* workManager,
                                   bool synchroStatus)
    : SelfManagedBackupLocation(synchroStatus, BACKUP_LOCATION_CLOUD, this, this), credentials(credentials),
      workManager(workManager), urlsPool(std::make_unique<UrlsPool>(SSL_CERT_PEM_FILE)) {
    selectStoredFilesTable(false);
}

NirvanixLocation::~NirvanixLocation() = default;

std::unique_ptr<BackupLocation> NirvanixLocationBuilder::buildEmptyCloudLocation() {
    return std::make_unique<NirvanixLocation>(credentials, workManager, false);
}

// Derived from the local user's ID, so the same user gets the same location ID in every run. A
// changed prefix would make it a different ID.
UniqueID NirvanixLocation::getUniqueID() const {
    return UniqueID(std::string("!webstore_") + userName());
}

// The flag is true just while login runs. No percentage is known for that, so -1 is written
// whatever the state; percent may be null.
bool NirvanixLocation::isConnecting(int32_t* percent) {
    if (percent)
        *percent = -1;
    return connecting;
}

void NirvanixLocation::getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) {
    bytes = static_cast<uint32_t>(MAX_SEND_NIVRANIX_SIZE_BYTES);
    chunks = static_cast<uint32_t>(MAX_SEND_NIVRANIX_CHUNK_COUNT);
}

void NirvanixLocation::getPingTimeouts(uint64_t& onlineMs, uint64_t& offlineMaxMs) {
    onlineMs = static_cast<uint64_t>(NIRVANIX_ONLINE_PING_TIMEOUT_MS);
    offlineMaxMs = static_cast<uint64_t>(NIRVANIX_OFFLINE_MAX_PING_TIMEOUT_MS);
}

uint64_t NirvanixLocation::getCacheRefreshTimeoutMs() {
    return static_cast<uint64_t>(NIRVANIX_CACHE_REFRESH_TIMEOUT_MS);
}

uint64_t NirvanixLocation::getFreeSpace() {
    std::lock_guard<std::mutex> guard(accountLock);
    // Usage can be above the limit; the unsigned difference would then wrap to a huge number, so
    // it is cut to 0. A limit of 100 with 120 used gives 0.
    return accountLimit > storageUsed ? accountLimit - storageUsed : 0;
}

// ---- shared helpers -------------------------------------------------------------------------------

std::string NirvanixLocation::endpoint(const std::string& servicePath) const {
    // The services live on the host of the log-in endpoint.
    const std::string& login = NIRVANIX_SSL_LOGIN_ENDPOINT;
    if (login.rfind("https://", 0) != 0)
        THROW_EXCEPTION(NetworkException("The cloud store's log-in endpoint is not set to an https address"));
    const size_t pathStart = login.find('/', 8);
    return login.substr(0, pathStart) + servicePath;
}

// Returns a copy taken under the lock, as refreshAccount may replace the token while transfers
// run. Don't call it with accountLock held: the mutex is not recursive.
std::string NirvanixLocation::token() const {
    std::lock_guard<std::mutex> guard(accountLock);
    return sessionToken;
}

// Index entries and callers use the bare file name; the folder is added here, for requests to the
// store.
std::string NirvanixLocation::cloudPath(const FilePath& name) {
    return std::string(FOLDER) + "/" + name.toUTF8();
}

std::string NirvanixLocation::newFileName() {
    return nextUniqueString();
}

// Used on parts of replies that gSOAP leaves null when the element is absent, so an incomplete
// reply becomes a NetworkException instead of a null dereference.
void NirvanixLocation::checkNotNull(const void* value) {
    if (!value)
        THROW_EXCEPTION(NetworkException("Value should be non null"));
}

// Only a SOAP fault carries a detail to search, so connection errors and HTTP statuses give false
// and are left to checkWebServiceResult. A fault without detail throws. The code is looked for
// anywhere in the detail text.
bool NirvanixLocation::isSoapErrorCode(struct soap* proxy, int result, const std::string& code) {
    if (result != SOAP_CLI_FAULT && result != SOAP_SVR_FAULT && result != SOAP_FAULT)
        return false;
    const char* detail = soap_fault_detail(proxy);
    checkNotNull(detail);
    return std::strstr(detail, code.c_str()) != nullptr;
}

void NirvanixLocation::checkWebServiceResult(struct soap* proxy, int result) {
    if (result == SOAP_OK)
        return;
    const std::string fault = CloudSoap::faultText(proxy);
    // gSOAP returns an HTTP error status as the result itself, so a 503 counts as connection
    // trouble. A TLS error does so only when the fault text names tcp_connect; another TLS error,
    // such as a rejected certificate, ends in the general exception below. The difference matters
    // to refreshAccount, which goes offline on NetworkException.
    const bool connection = result == SOAP_TCP_ERROR || result == SOAP_EOF ||
                            (result >= 400 && result <= 599) ||
                            (result == SOAP_SSL_ERROR && fault.find("tcp_connect") != std::string::npos);
    const std::string message = std::to_string(result) + ": " + fault;
    if (connection)
        THROW_EXCEPTION(NetworkException("Connection error occurred in webservice: " + message));
    THROW_EXCEPTION(Exception("Unknown error occurred in webservice: code = " + message));
}

// ---- account -------------------------------------------------------------------------------------

std::string NirvanixLocation::login() {
    connecting = true;
    // Clears the flag on every way out, the exceptions below included, so isConnecting does not
    // stay true after a failed log-in.
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
    } clear{connecting};
    const std::string password = credentials ? credentials->getWebStorePassword() : std::string();
    // Thrown before anything is sent. As a NetworkException it makes refreshAccount mark the
    // location as not connected.
    if (password.empty())
        THROW_EXCEPTION(NetworkException("User webstore password not yet set: should be set at next login"));
    // Without the flag the log-in goes to the service's own address on the same host, over TLS
    // all the same.
    const std::string address =
        NIRAVNIX_USE_SSL_FOR_LOGIN ? NIRVANIX_SSL_LOGIN_ENDPOINT : endpoint("/ws/Authentication.asmx");
    // endpoint has checked its own result, but the configured log-in address is taken as it
    // stands, so the check is made for both cases.
    if (address.rfind("https://", 0) != 0)
        THROW_EXCEPTION(NetworkException("The cloud store's log-in endpoint is not set to an https address"));
    AuthenticationProxy proxy(address);
    _nirvauth__Login request;
    request.soap_default(&proxy);
    request.appKey = text(&proxy, NIRVANIX_APP_KEY);
    request.userName = text(&proxy, userName());
    request.password = text(&proxy, password);
    _nirvauth__LoginResponse response;
    checkWebServiceResult(&proxy, CloudSoap::statusOfCall(&proxy, proxy.Login(&request, response)));
    checkNotNull(response.LoginResult);
    // The token is copied out, since the response's string lives in the proxy's memory and ends
    // with the proxy.
    return *response.LoginResult;
}

// Sends the stored session token, so login's result must have been stored first. The first entry
// of the storage type decides; a reply without one throws.
uint64_t NirvanixLocation::getAccountLimit() {
    AccountingProxy proxy(endpoint("/ws/Accounting.asmx"));
    _nirvacnt__GetAccountLimits request;
    request.soap_default(&proxy);
    request.sessionToken = text(&proxy, token());
    request.username = text(&proxy, userName());
    _nirvacnt__GetAccountLimitsResponse response;
    checkWebServiceResult(&proxy,
                          CloudSoap::statusOfCall(&proxy, proxy.GetAccountLimits(&request, response)));
    checkNotNull(response.GetAccountLimitsResult);
    for (const nirvacnt__AccountLimitData* item : response.GetAccountLimitsResult->AccountLimitData) {
        checkNotNull(item);
        if (item->Type != nirvacnt__Feature__StorageAmount)
            continue;
        checkNotNull(item->Value);
        int64_t value = 0;
        try {
            // stoll throws on text without a leading number and on a value out of range; both
            // become a NetworkException, so refreshAccount handles them like any failed refresh.
            value = std::stoll(*item->Value);
        } catch (const std::exception&) {
            THROW_EXCEPTION(NetworkException("Failed to read account limit"));
        }
        // -1 becomes the largest int64_t, so that getFreeSpace sees an account with practically no
        // limit.
        if (value == -1)
            return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        return static_cast<uint64_t>(value);
    }
    THROW_EXCEPTION(NetworkException("Failed to find account limit"));
}

uint64_t NirvanixLocation::getStorageUsage() {
    AccountingProxy proxy(endpoint("/ws/Accounting.asmx"));
    _nirvacnt__GetStorageUsage request;
    request.soap_default(&proxy);
    request.sessionToken = text(&proxy, token());
    request.username = text(&proxy, userName());
    _nirvacnt__GetStorageUsageResponse response;
    checkWebServiceResult(&proxy, CloudSoap::statusOfCall(&proxy, proxy.GetStorageUsage(&request, response)));
    return static_cast<uint64_t>(response.GetStorageUsageResult);
}

// The order matters: the two queries send the token that the first step stores. Each answer is
// stored as it arrives, so after a later failure the newer token stays beside the older limit or
// usage.
void NirvanixLocation::refreshAccount() {
    try {
        const std::string newToken = login();
        {
            // The lock covers just the assignment. Held over the next request it would deadlock,
            // as that calls token(), which takes the same mutex.
            std::lock_guard<std::mutex> guard(accountLock);
            sessionToken = newToken;
        }
        const uint64_t limit = getAccountLimit();
        {
            std::lock_guard<std::mutex> guard(accountLock);
            accountLimit = limit;
        }
        const uint64_t used = getStorageUsage();
        {
            std::lock_guard<std::mutex> guard(accountLock);
            storageUsed = used;
        }
        // Set only when log-in, limit and usage have all succeeded.
        connected = true;
    } catch (NetworkException&) {
        connected = false;
        throw;
    }
}

// ---- parallel runs -------------------------------------------------------------------------------

template <class A, class B, class C, class Action>
std::vector<B> NirvanixLocation::runParallel(Action action, const std::vector<A>& items,
                                             const std::vector<C>& second, const Tuning& tuning) {
    const size_t n = items.size();
    if (n == 0)
        return {};
    size_t works = 1;
    // Rounds up: with itemsPerWork 3, 10 items ask for (10 - 1) / 3 + 1 = 4 works, before the cap
    // of mostWorks.
    if (multiThreaded && tuning.mostWorks >= 2 && workManager)
        works = std::min<size_t>((n - 1) / tuning.itemsPerWork + 1, tuning.mostWorks);
    // Too little to split, or no threads to use: the action runs on the caller's thread and its
    // exceptions go straight to the caller.
    if (works < 2)
        return action(items, second);
    // Rounded down, so a remainder makes further runs: 10 items for 4 works give a length of 2 and
    // five runs. The length is at least 1, as works does not exceed n; a length of 0 would keep
    // the loop below from advancing.
    const size_t runLength = n / works;
    std::vector<Work*> runs;
    for (size_t from = 0; from < n; from += runLength) {
        const size_t to = std::min(n, from + runLength);
        std::vector<C> secondRun;
        if (!second.empty())
            secondRun.assign(second.begin() + static_cast<std::ptrdiff_t>(from),
                             second.begin() + static_cast<std::ptrdiff_t>(to));
        runs.push_back(new RunWork<A, B, C>(action,
                                            std::vector<A>(items.begin() + static_cast<std::ptrdiff_t>(from),
                                                           items.begin() + static_cast<std::ptrdiff_t>(to)),
                                            std::move(secondRun)));
    }
    // Deletes the runs after their results have been copied, and also when the wait throws.
    struct Owned {
        std::vector<Work*>& works;
        ~Owned() {
            for (Work* work : works)
                delete work;
        }
    } owned{runs};
    workManager->runWorksAndWait(runs, false);
    std::vector<B> result;
    // runs is in the order of the items, whichever run finished first.
    for (Work* work : runs) {
        auto& run = static_cast<RunWork<A, B, C>&>(*work);
        result.insert(result.end(), run.result.begin(), run.result.end());
    }
    return result;
}

// ---- transfers -----------------------------------------------------------------------------------

std::vector<FilePath> NirvanixLocation::writeBackupFiles(const std::vector<InputStream*>& streams,
                                                         ChunkTransferProgress* progress) {
    // There is no second list here, so each run gets an empty one. The runs share one progress
    // object, which may hear from several of them.
    return runParallel<InputStream*, FilePath, unsigned>(
        [this, progress](const std::vector<InputStream*>& run, const std::vector<unsigned>&) {
            return uploadFile(run, progress);
        },
        streams, {}, uploadTuning);
}

void NirvanixLocation::readBackupFiles(const std::vector<OutputStream*>& outputs,
                                       const std::vector<FilePath>& names,
                                       const std::vector<uint64_t>& maxSizes,
                                       ChunkTransferProgress* progress) {
    // runParallel cuts names at the positions of outputs, so unequal lengths would read past an
    // end or pair a stream with the wrong file.
    if (outputs.size() != names.size() || maxSizes.size() != names.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    runParallel<OutputStream*, unsigned, FilePath>(
        [this, progress](const std::vector<OutputStream*>& run, const std::vector<FilePath>& runNames) {
            downloadFiles(run, runNames, progress);
            // runParallel needs a result per run; the zeros are dropped.
            return std::vector<unsigned>(run.size(), 0);
        },
        outputs, names, downloadTuning);
}

// One post carries the whole run: the store is asked for an upload node that fits the total size,
// then all streams go there as parts of a single form. Names are made here, and names[i] belongs
// to streams[i].
std::vector<FilePath> NirvanixLocation::uploadFile(const std::vector<InputStream*>& streams,
                                                   ChunkTransferProgress* progress) {
    if (streams.empty())
        return {};
    IMFSProxy proxy(endpoint("/ws/IMFS.asmx"));
    uint64_t total = 0;
    for (InputStream* stream : streams)
        total += stream->getLength();
    _nirvimfs__GetStorageNode request;
    request.soap_default(&proxy);
    request.sessionToken = text(&proxy, token());
    request.sizeBytes = static_cast<LONG64>(total);
    _nirvimfs__GetStorageNodeResponse response;
    checkWebServiceResult(&proxy, CloudSoap::statusOfCall(&proxy, proxy.GetStorageNode(&request, response)));
    checkNotNull(response.GetStorageNodeResult);
    checkNotNull(response.GetStorageNodeResult->UploadHost);
    checkNotNull(response.GetStorageNodeResult->UploadToken);

    const Urls::FormFields fields = {{"uploadToken", *response.GetStorageNodeResult->UploadToken},
                                     {"destFolderPath", FOLDER}};
    std::string address = NIRVANIX_UPLOAD_URL;
    // The host comes from the reply, so the https check follows the replacement and covers the
    // address really used.
    replaceAll(address, "{0}", *response.GetStorageNodeResult->UploadHost);
    checkHttps(address);
    std::vector<FilePath> names;
    std::vector<Urls::HTTPPostFile> files;
    for (InputStream* stream : streams) {
        FilePath name(newFileName());
        files.push_back({"fileContent", cloudPath(name), stream});
        names.push_back(name);
    }
    {
        // The block ends the adaptor right after the post, so files not yet counted are reported
        // before the function returns, or while an exception leaves it.
        SocketActionProgressToChunkTransferProgress adaptor(progress, static_cast<uint32_t>(streams.size()));
        auto urls = urlsPool->autoCheckout(false);
        urls.item->httpMultipartFormPost(address, fields, files, &adaptor);
    }
    {
        // Reached only if the post did not throw. It keeps getFreeSpace current until the next
        // refreshAccount replaces the figure with the store's own.
        std::lock_guard<std::mutex> guard(accountLock);
        storageUsed += total;
    }
    return names;
}

// A chunk file holds one chunk's encrypted bytes with its header and signature; a download far
// longer than that is no chunk file, and is cut off instead of being stored.
constexpr uint64_t MAX_DOWNLOADED_CHUNK_FILE = uint64_t(CHUNK_SIZE) + 1048576;

// Fetches the files one after another over one proxy. A failure throws and leaves the rest of the
// run unfetched, while outputs already written stay written.
void NirvanixLocation::downloadFiles(const std::vector<OutputStream*>& outputs,
                                     const std::vector<FilePath>& names, ChunkTransferProgress* progress) {
    IMFSProxy proxy(endpoint("/ws/IMFS.asmx"));
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string path = cloudPath(names[i]);
        _nirvimfs__GetDownloadNodes request;
        request.soap_default(&proxy);
        // One copy serves both the request and the address below, so they carry the same token
        // even if refreshAccount changes it in between.
        const std::string session = token();
        request.sessionToken = text(&proxy, session);
        request.filePaths = soap_new_nirvimfs__ArrayOfString(&proxy);
        request.filePaths->string.push_back(path);
        _nirvimfs__GetDownloadNodesResponse response;
        checkWebServiceResult(&proxy,
                              CloudSoap::statusOfCall(&proxy, proxy.GetDownloadNodes(&request, response)));
        checkNotNull(response.GetDownloadNodesResult);
        // One path was asked for, so exactly one node must come back; front() on an empty list
        // would be undefined.
        if (response.GetDownloadNodesResult->string.size() != 1)
            THROW_EXCEPTION(NetworkException("Didn't get correct number of results"));
        std::string address = NIRVANIX_DOWNLOAD_URL;
        replaceAll(address, "{0}", response.GetDownloadNodesResult->string.front());
        replaceAll(address, "{1}", session);
        replaceAll(address, "{2}", NIRVANIX_APP_NAME);
        replaceAll(address, "{3}", userName());
        replaceAll(address, "{4}", path);
        checkHttps(address);
        // Made anew for each file, because the byte count of each download starts from zero again.
        BandwidthProgressToChunkTransferProgress adaptor(progress);
        auto urls = urlsPool->autoCheckout(false);
        urls.item->httpGet(address, outputs[i], &adaptor, MAX_DOWNLOADED_CHUNK_FILE);
        if (progress)
            progress->transferEnded(1);
    }
}

void NirvanixLocation::deleteBackupFiles(const std::vector<FilePath>& names, ProgressCallback* progress) {
    if (names.empty())
        return;
    if (progress)
        progress->progressUnknown();
    IMFSProxy proxy(endpoint("/ws/IMFS.asmx"));
    // The set drops duplicates, so a name is not asked for again in a later batch. 450 distinct
    // names make batches of 200, 200 and 50.
    const std::set<FilePath> distinct(names.begin(), names.end());
    const std::vector<FilePath> ordered(distinct.begin(), distinct.end());
    for (size_t from = 0; from < ordered.size(); from += DELETE_BATCH) {
        const size_t to = std::min(ordered.size(), from + DELETE_BATCH);
        _nirvimfs__DeleteFiles request;
        request.soap_default(&proxy);
        request.sessionToken = text(&proxy, token());
        request.filePaths = soap_new_nirvimfs__ArrayOfString(&proxy);
        for (size_t i = from; i < to; ++i)
            request.filePaths->string.push_back(cloudPath(ordered[i]));
        _nirvimfs__DeleteFilesResponse response;
        const int result = CloudSoap::statusOfCall(&proxy, proxy.DeleteFiles(&request, response));
        if (result != SOAP_OK) {
            // A single file that is already gone counts as deleted, which makes a repeated delete
            // harmless. This case also ends the recursion below.
            if (isSoapErrorCode(&proxy, result, "70005") && names.size() < 2) {
                LOG_DEBUG(
                    3, "While deleting a single file from Nirvanix, caught file not found exception - no-op");
            } else if (isSoapErrorCode(&proxy, result, "70005")) {
                LOG_WARNING("Caught file not found error while deleting multiple files: will retry with "
                            "individual files");
                // One missing name fails the request, so each name of the batch is sent by itself:
                // files that exist are deleted and missing ones end in the case above. Null
                // progress keeps the single deletes from disturbing the counts of this call.
                for (size_t i = from; i < to; ++i)
                    deleteBackupFiles({ordered[i]}, nullptr);
            } else {
                checkWebServiceResult(&proxy, result);
            }
        }
        if (progress) {
            ActivityProgress report;
            report.done = to;
            report.total = ordered.size();
            progress->progress(report);
        }
    }
}

void NirvanixLocation::deleteFolder() {
    IMFSProxy proxy(endpoint("/ws/IMFS.asmx"));
    _nirvimfs__DeleteFolders request;
    request.soap_default(&proxy);
    request.sessionToken = text(&proxy, token());
    request.folderPaths = soap_new_nirvimfs__ArrayOfString(&proxy);
    request.folderPaths->string.push_back(FOLDER);
    _nirvimfs__DeleteFoldersResponse response;
    const int result = CloudSoap::statusOfCall(&proxy, proxy.DeleteFolders(&request, response));
    // Either code is taken to mean that the folder is absent, which is the state wanted. Other
    // errors throw below.
    if (result != SOAP_OK &&
        (isSoapErrorCode(&proxy, result, "70005") || isSoapErrorCode(&proxy, result, "70001"))) {
        LOG_DEBUG(3, "No need to delete - folder already deleted");
        return;
    }
    checkWebServiceResult(&proxy, result);
}

void NirvanixLocation::deleteAllChunks() {
    // The folder goes first: if that throws, the stored chunk records are kept and still describe
    // what is in the cloud.
    deleteFolder();
    getStoredChunks().deleteAll();
}

// ---- index ---------------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> NirvanixLocation::chunkMetadataEntries(const Chunk& chunk) {
    // Base64 turns the binary record into plain text that fits a metadata value.
    // parseChunkMetadata undoes both steps, so the two must change together.
    const std::string record = Cryptography::base64Encode(ValueCodec<Chunk>::toBytes(chunk));
    std::vector<std::pair<std::string, std::string>> entries;
    // The lower bound of 1 keeps a zero or negative setting from giving an unusable piece length.
    StringPieceIterator pieces(record, static_cast<size_t>(std::max<int32_t>(1, NIRVANIX_METADATA_MAX_LEN)));
    std::string piece;
    while (pieces.next(piece))
        entries.emplace_back("chunk" + std::to_string(entries.size() + 1), piece);
    return entries;
}

void NirvanixLocation::addIndexEntries(const std::vector<Chunk>& chunks, const std::vector<FilePath>& names) {
    // names[i] must be the file of chunks[i]; a shift would attach records to the wrong files.
    if (chunks.size() != names.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    runParallel<Chunk, unsigned, FilePath>(
        [this](const std::vector<Chunk>& run, const std::vector<FilePath>& runNames) {
            setChunkMetadata(run, runNames);
            return std::vector<unsigned>(run.size(), 0);
        },
        chunks, names, indexTuning);
}

void NirvanixLocation::setChunkMetadata(const std::vector<Chunk>& chunks,
                                        const std::vector<FilePath>& names) {
    MetadataProxy proxy(endpoint("/ws/Metadata.asmx"));
    // One request per chunk. If one throws, the chunks before it keep their metadata and the later
    // ones have none.
    for (size_t i = 0; i < chunks.size(); ++i) {
        _nirvmeta__SetMetadata request;
        request.soap_default(&proxy);
        request.sessionToken = text(&proxy, token());
        request.path = text(&proxy, cloudPath(names[i]));
        request.metadata = soap_new_nirvmeta__ArrayOfMetadataInfo(&proxy);
        for (const auto& [key, value] : chunkMetadataEntries(chunks[i])) {
            auto* info = soap_new_nirvmeta__MetadataInfo(&proxy);
            info->Type = text(&proxy, key);
            info->Value = text(&proxy, value);
            request.metadata->MetadataInfo.push_back(info);
        }
        _nirvmeta__SetMetadataResponse response;
        checkWebServiceResult(&proxy, CloudSoap::statusOfCall(&proxy, proxy.SetMetadata(&request, response)));
    }
}

Chunk NirvanixLocation::parseChunkMetadata(const std::string& xml) {
    // Just the terminating entry: the reader then expects none of the program's namespaces in this
    // XML.
    static const Namespace noNamespaces[] = {{nullptr, nullptr, nullptr, nullptr}};
    std::map<std::string, std::string> entries;
    {
        soap reader;
        soap_set_namespaces(&reader, noNamespaces);
        // Plain XML without an HTTP header, which the reader would otherwise look for in the
        // stream.
        soap_set_imode(&reader, SOAP_ENC_PLAIN);
        // Limits the nesting, and with it the recursion of the DOM reader and of
        // collectDataEntries.
        reader.maxlevel = SOAP_MAX_NESTING;
        std::istringstream in(xml);
        reader.is = &in;
        bool parsed = false;
        {
            // The DOM points into the reader's memory, so its block must end before soap_destroy
            // and soap_end release that. entries holds copies and outlives both.
            soap_dom_element dom(&reader);
            parsed = soap_begin_recv(&reader) == SOAP_OK &&
                     soap_in_xsd__anyType(&reader, nullptr, &dom, nullptr) &&
                     soap_end_recv(&reader) == SOAP_OK;
            if (parsed)
                collectDataEntries(&dom, entries);
        }
        // What the reader allocated goes with it, on either way out.
        soap_destroy(&reader);
        soap_end(&reader);
        if (!parsed)
            THROW_EXCEPTION(NetworkException("Failed to parse Metadata XML"));
    }
    std::string record;
    // Counts instead of walking the map, whose text order puts chunk10 before chunk2. A gap ends
    // the record: with chunk1, chunk2 and chunk4 only the first two are joined.
    for (size_t k = 1;; ++k) {
        const auto found = entries.find("chunk" + std::to_string(k));
        if (found == entries.end())
            break;
        record += found->second;
    }
    // Covers a file with no pieces at all; listIndex catches this type apart from other failures.
    if (record.empty())
        THROW_EXCEPTION(InvalidArgException("No chunk information found in item"));
    return ValueCodec<Chunk>::fromBytes(Cryptography::base64Decode(record));
}

// Appends to both lists in step, so chunks[i] is held by names[i]. If a page fails, the exception
// leaves what was added so far and nothing is deleted.
void NirvanixLocation::listIndex(std::vector<Chunk>& chunks, std::vector<FilePath>& names,
                                 ProgressCallback* progress) {
    std::set<Chunk> seen;
    std::vector<FilePath> toDelete;
    IMFSProxy proxy(endpoint("/ws/IMFS.asmx"));
    int pageNumber = 1;
    uint64_t counted = 0;
    for (;;) {
        Thread::checkInterrupted();
        _nirvimfs__ListFolder request;
        request.soap_default(&proxy);
        request.sessionToken = text(&proxy, token());
        request.folderPath = text(&proxy, FOLDER);
        request.pageNumber = pageNumber;
        request.pageSize = LIST_PAGE_SIZE;
        request.sortDescending = false;
        _nirvimfs__ListFolderResponse response;
        const int result = CloudSoap::statusOfCall(&proxy, proxy.ListFolder(&request, response));
        if (result != SOAP_OK &&
            (isSoapErrorCode(&proxy, result, "70005") || isSoapErrorCode(&proxy, result, "70001"))) {
            LOG_DEBUG(3, "Folder not exists yet - nothing to do");
            // On the first page this leaves both lists as they were: an absent folder is an empty
            // index.
            break;
        }
        checkWebServiceResult(&proxy, result);
        checkNotNull(response.ListFolderResult);
        // An empty page ends the listing: 1200 files take pages of 500, 500 and 200, then a fourth
        // that is empty. Tested before File is checked, so an empty page may come without a file
        // list.
        if (response.ListFolderResult->PageFileCount == 0)
            break;
        checkNotNull(response.ListFolderResult->File);
        for (const nirvimfs__FSFileAttributes* file : response.ListFolderResult->File->FSFileAttributes) {
            checkNotNull(file);
            checkNotNull(file->Metadata);
            checkNotNull(file->Metadata->Xml);
            checkNotNull(file->Name);
            const std::string name = *file->Name;
            try {
                const Chunk chunk = parseChunkMetadata(*file->Metadata->Xml);
                // The first file found for a chunk is kept; a further file with an equal chunk is
                // surplus and goes on the delete list.
                if (seen.insert(chunk).second) {
                    chunks.push_back(chunk);
                    names.emplace_back(name);
                } else {
                    LOG_WARNING("Chunk " + chunk.toString() + " already found - deleting duplicate");
                    toDelete.emplace_back(name);
                }
            } catch (InvalidArgException&) {
                LOG_WARNING("Failed to find any metadata for the file " + name);
                toDelete.emplace_back(name);
            } catch (Exception&) {
                LOG_WARNING("Failed to parse the chunk data for file " + name);
                toDelete.emplace_back(name);
            }
            // Counts files set aside for deletion too, so that done can reach the store's total.
            ++counted;
            if (progress) {
                ActivityProgress report;
                report.done = counted;
                // The store's count is signed; a negative one would turn into a huge total.
                report.total = static_cast<uint64_t>(std::max(0, response.ListFolderResult->TotalFileCount));
                progress->progress(report);
            }
        }
        ++pageNumber;
    }
    // Done after the last page, because deleting during the listing could move files across page
    // borders and make the loop skip some.
    if (!toDelete.empty())
        deleteBackupFiles(toDelete, nullptr);
}

} // namespace Velmora
