/*
 * Runs an HTTPS server on the loopback address that answers SOAP calls, multipart uploads and file
 * downloads from an in-memory map of files. A SOAP post goes through serveSoap to a handler object
 * made for that request, which logs the call, lets a queued fault answer first and then asks the
 * store. A client logs in for a session token, trades it for an upload token before it posts
 * files, and puts it into the path of a download. Server threads and the owner's threads share the
 * state, so one non-recursive mutex guards it, and a method that locks must not call another that
 * locks while it holds the lock.
 */
#include "standins/CloudStoreStandIn.h"

#include "soapAccountingSoapService.h"
#include "soapAuthenticationSoapService.h"
#include "soapIMFSSoapService.h"
#include "soapMetadataSoapService.h"
#include "webservices/SoapNamespaces.h"

#include <algorithm>
#include <httplib.h>
#include <random>
#include <sstream>
#include <stdexcept>

namespace Velmora::StandIns {

namespace {

// The one folder the store knows. Uploads have to name it, and the path of an uploaded file has to
// start with it and a slash.
const char* const FOLDER = "BACKUPS";

// The string belongs to the soap context, because a response holds only raw pointers and they must
// stay valid until the reply is written. The destroy call in runService frees it.
std::string* text(struct soap* soap, const std::string& value) {
    std::string* made = soap_new_std__string(soap);
    *made = value;
    return made;
}

// An element absent from the request arrives as a null pointer. It is read as empty text, so the
// call log does not tell absent from empty.
std::string valueOf(const std::string* text) {
    return text ? *text : std::string();
}

// Works character by character, so the ampersand of an entity it has just written is not escaped
// again: a<b&c becomes a&lt;b&amp;c. The double quote matters because metadataXml puts keys inside
// a quoted attribute.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The entries follow the map's key order, not the order in which they were set. A file without
// metadata gives an empty Metadata element.
std::string metadataXml(const std::map<std::string, std::string>& metadata) {
    std::string xml = "<Metadata>";
    for (const auto& [key, value] : metadata)
        xml += "<Data Key=\"" + escape(key) + "\">" + escape(value) + "</Data>";
    return xml + "</Metadata>";
}

std::vector<std::string> listed(const nirvimfs__ArrayOfString* array) {
    return array ? array->string : std::vector<std::string>();
}

// A fault of the provider: the code goes into the detail, where the program looks for it.
template <class Service> int providerFault(Service* service, const CloudStoreStandIn::Reply& reply) {
    return service->soap_senderfault(reply.faultString.c_str(), reply.detail.c_str());
}

// For 80006 the fault string is "Error 80006" and the detail is <ErrorCode>80006</ErrorCode>. The
// result is gSOAP's error value, so a handler can return it directly and runService then sends the
// fault.
int codeFault(struct soap* soap, const std::string& code) {
    const std::string detail = "<ErrorCode>" + code + "</ErrorCode>";
    return soap_sender_fault(soap, ("Error " + code).c_str(), detail.c_str());
}

// The handler is itself the soap context, which is why it passes itself to text and codeFault. The
// handlers below keep the same order: record, queued fault, session check, work. Login differs
// only in checking credentials where the others check a session.
class AuthenticationStandIn : public AuthenticationSoapService {
public:
    // One object serves one request; it is never copied.
    AuthenticationSoapService* copy() override { return nullptr; }
    explicit AuthenticationStandIn(CloudStoreStandIn* store) : store(store) {}
    int Login(_nirvauth__Login* request, _nirvauth__LoginResponse& response) override {
        // Recorded before anything can refuse the call, so failed log-ins are in the log too. Only
        // the user name is kept, not the password or the application key.
        store->record({"Login", {valueOf(request->userName)}, 0});
        if (auto reply = store->takeFault("Login"); reply.status)
            return providerFault(this, reply);
        // The pointers go on unchecked because login itself refuses a null one. An empty token is
        // its sign of refusal.
        const std::string token = store->login(request->appKey, request->userName, request->password);
        if (token.empty())
            return codeFault(this, "80101");
        response.LoginResult = text(this, token);
        return SOAP_OK;
    }

private:
    // Borrowed: the handler lives on the stack of serveSoap, a method of this same store.
    CloudStoreStandIn* store;
};

class AccountingStandIn : public AccountingSoapService {
public:
    // One object serves one request; it is never copied.
    AccountingSoapService* copy() override { return nullptr; }
    explicit AccountingStandIn(CloudStoreStandIn* store) : store(store) {}
    int GetAccountLimits(_nirvacnt__GetAccountLimits* request,
                         _nirvacnt__GetAccountLimitsResponse& response) override {
        // A call with a bad session still appears in the log, since the session is checked only
        // after the queued fault.
        store->record({"GetAccountLimits", {valueOf(request->username)}, 0});
        if (auto reply = store->takeFault("GetAccountLimits"); reply.status)
            return providerFault(this, reply);
        if (!store->sessionValid(request->sessionToken))
            return codeFault(this, "80006");
        // Made even when there are no limits, so the reply then carries an empty list instead of
        // none.
        response.GetAccountLimitsResult = soap_new_nirvacnt__ArrayOfAccountLimitData(this);
        for (const auto& item : store->limits()) {
            auto* data = soap_new_nirvacnt__AccountLimitData(this);
            data->Type = static_cast<nirvacnt__Feature>(item.type);
            if (item.value)
                data->Value = text(this, *item.value);
            response.GetAccountLimitsResult->AccountLimitData.push_back(data);
        }
        return SOAP_OK;
    }
    int GetStorageUsage(_nirvacnt__GetStorageUsage* request,
                        _nirvacnt__GetStorageUsageResponse& response) override {
        store->record({"GetStorageUsage", {valueOf(request->username)}, 0});
        if (auto reply = store->takeFault("GetStorageUsage"); reply.status)
            return providerFault(this, reply);
        if (!store->sessionValid(request->sessionToken))
            return codeFault(this, "80006");
        response.GetStorageUsageResult = static_cast<LONG64>(store->storageUsed());
        return SOAP_OK;
    }

private:
    CloudStoreStandIn* store;
};

// Serves the file operations. It carries the server's own address so that GetStorageNode can send
// the client's upload back to this same server.
class IMFSStandIn : public IMFSSoapService {
public:
    // One object serves one request; it is never copied.
    IMFSSoapService* copy() override { return nullptr; }
    IMFSStandIn(CloudStoreStandIn* store, std::string host) : store(store), host(std::move(host)) {}
    int ListFolder(_nirvimfs__ListFolder* request, _nirvimfs__ListFolderResponse& response) override {
        store->record({"ListFolder", {valueOf(request->folderPath)}, request->pageNumber});
        if (auto reply = store->takeFault("ListFolder"); reply.status)
            return providerFault(this, reply);
        if (!store->sessionValid(request->sessionToken))
            return codeFault(this, "80006");
        int total = 0;
        std::vector<std::pair<std::string, CloudStoreStandIn::File>> page;
        std::string code;
        // A refusal comes back as false with the code filled in. A page past the end is no
        // refusal: it succeeds with no files.
        if (!store->listFolder(valueOf(request->folderPath), request->pageNumber, request->pageSize, total,
                               page, code))
            return codeFault(this, code);
        auto* list = soap_new_nirvimfs__FSFolderList(this);
        // The total counts the whole folder and the page count only this reply, so a client can
        // tell whether more pages follow.
        list->TotalFileCount = total;
        list->PageFileCount = static_cast<int>(page.size());
        list->Folder = soap_new_nirvimfs__ArrayOfFSFolderAttributes(this);
        list->File = soap_new_nirvimfs__ArrayOfFSFileAttributes(this);
        for (const auto& [path, file] : page) {
            auto* item = soap_new_nirvimfs__FSFileAttributes(this);
            // BACKUPS/a/b.txt gives b.txt. Without a slash rfind returns npos, and adding 1 wraps
            // to 0, so the whole path becomes the name.
            item->Name = text(this, path.substr(path.rfind('/') + 1));
            item->Path = text(this, path);
            item->SizeBytes = static_cast<LONG64>(file.bytes.size());
            // The same creation time for all files; the order of storing shows only in the order
            // of the list.
            item->CreatedDate = 1262700189;
            item->Metadata = soap_new_nirvimfs__XmlString(this);
            item->Metadata->Xml = text(this, metadataXml(file.metadata));
            list->File->FSFileAttributes.push_back(item);
        }
        response.ListFolderResult = list;
        return SOAP_OK;
    }
    int GetStorageNode(_nirvimfs__GetStorageNode* request,
                       _nirvimfs__GetStorageNodeResponse& response) override {
        store->record({"GetStorageNode", {}, request->sizeBytes});
        if (auto reply = store->takeFault("GetStorageNode"); reply.status)
            return providerFault(this, reply);
        if (!store->sessionValid(request->sessionToken))
            return codeFault(this, "80006");
        bool overQuota = false;
        const std::string token = store->newUploadToken(static_cast<uint64_t>(request->sizeBytes), overQuota);
        if (overQuota)
            return codeFault(this, "70201");
        response.GetStorageNodeResult = soap_new_nirvimfs__StorageNode(this);
        response.GetStorageNodeResult->UploadHost = text(this, host);
        response.GetStorageNodeResult->UploadToken = text(this, token);
        return SOAP_OK;
    }
    int DeleteFiles(_nirvimfs__DeleteFiles* request, _nirvimfs__DeleteFilesResponse&) override {
        // Copied out first, because the log takes the paths before the fault and session checks.
        const auto paths = listed(request->filePaths);
        store->record({"DeleteFiles", paths, 0});
        if (auto reply = store->takeFault("DeleteFiles"); reply.status)
            return providerFault(this, reply);
        if (!store->sessionValid(request->sessionToken))
            return codeFault(this, "80006");
        return store->deleteFiles(paths) ? SOAP_OK : codeFault(this, "70005");
    }
    int DeleteFolders(_nirvimfs__DeleteFolders* request, _nirvimfs__DeleteFoldersResponse&) override {
        // The folders are deleted in the order given and the first failure ends the call, without
        // undoing earlier deletions. Naming BACKUPS twice empties the store and then answers 70005
        // for the second.
        const auto paths = listed(request->folderPaths);
        store->record({"DeleteFolders", paths, 0});
        if (auto reply = store->takeFault("DeleteFolders"); reply.status)
            return providerFault(this, reply);
        if (!store->sessionValid(request->sessionToken))
            return codeFault(this, "80006");
        for (const auto& path : paths)
            if (!store->deleteFolder(path))
                return codeFault(this, "70005");
        return SOAP_OK;
    }
    int GetDownloadNodes(_nirvimfs__GetDownloadNodes* request,
                         _nirvimfs__GetDownloadNodesResponse& response) override {
        const auto paths = listed(request->filePaths);
        store->record({"GetDownloadNodes", paths, 0});
        if (auto reply = store->takeFault("GetDownloadNodes"); reply.status)
            return providerFault(this, reply);
        if (!store->sessionValid(request->sessionToken))
            return codeFault(this, "80006");
        response.GetDownloadNodesResult = soap_new_nirvimfs__ArrayOfString(this);
        // Only the number of paths counts here. They are not looked up, so an unknown path shows
        // up as a 404 at the download.
        response.GetDownloadNodesResult->string = store->downloadNodes(paths.size());
        return SOAP_OK;
    }

private:
    CloudStoreStandIn* store;
    std::string host;
};

class MetadataStandIn : public MetadataSoapService {
public:
    // One object serves one request; it is never copied.
    MetadataSoapService* copy() override { return nullptr; }
    explicit MetadataStandIn(CloudStoreStandIn* store) : store(store) {}
    int SetMetadata(_nirvmeta__SetMetadata* request, _nirvmeta__SetMetadataResponse&) override {
        // Collects the pairs twice: the map keeps the last value of a repeated key, while the
        // logged texts keep all pairs in request order, after the path, as key=value.
        std::map<std::string, std::string> metadata;
        std::vector<std::string> texts{valueOf(request->path)};
        if (request->metadata)
            for (const auto* item : request->metadata->MetadataInfo)
                if (item) {
                    metadata[valueOf(item->Type)] = valueOf(item->Value);
                    texts.push_back(valueOf(item->Type) + "=" + valueOf(item->Value));
                }
        store->record({"SetMetadata", texts, 0});
        if (auto reply = store->takeFault("SetMetadata"); reply.status)
            return providerFault(this, reply);
        if (!store->sessionValid(request->sessionToken))
            return codeFault(this, "80006");
        return store->setMetadata(valueOf(request->path), metadata) ? SOAP_OK : codeFault(this, "70005");
    }

private:
    CloudStoreStandIn* store;
};

// Runs one request through a generated service over in-memory streams: plain XML in and out, the
// HTTP side being the server's.
template <class Service>
void runService(Service& service, const std::string& body, int& status, std::string& reply) {
    // Set before serving starts, because gSOAP matches the prefixes of the request against this
    // table while it parses.
    soap_set_namespaces(&service, soapNamespaces());
    // Without this mode gSOAP would expect HTTP headers in the input stream and write its own into
    // the reply.
    soap_set_mode(&service, SOAP_ENC_PLAIN);
    std::istringstream in(body);
    std::ostringstream out;
    service.is = &in;
    service.os = &out;
    // Reads the start of the envelope and leaves a parse failure in the error field. Dispatch must
    // not run after such a failure, so that case goes straight to sending a fault.
    soap_begin_serve(&service);
    int result = service.error;
    if (result == SOAP_OK) {
        result = service.dispatch();
        // Values from SOAP_STOP up tell gSOAP's caller to send no response, so no fault is written
        // for them. They still end as status 500 below.
        if (result != SOAP_OK && result < SOAP_STOP)
            soap_send_fault(&service);
    } else {
        soap_send_fault(&service);
    }
    status = result == SOAP_OK ? 200 : 500;
    reply = out.str();
    // Frees what the handler allocated, the strings of text included. It has to come after the
    // reply is serialized and copied out.
    service.destroy();
}

} // namespace

// Sets up TLS, adds the routes, binds and only then starts the listener thread. Both throws come
// before that thread exists, so a failed construction leaves nothing to join.
CloudStoreStandIn::CloudStoreStandIn(const Tls& tls, Account account) : account(std::move(account)) {
    // An empty key file name means that the certificate file holds the private key as well.
    server = std::make_unique<httplib::SSLServer>(
        tls.certificateFile.c_str(), (tls.keyFile.empty() ? tls.certificateFile : tls.keyFile).c_str());
    if (!server->is_valid())
        throw std::runtime_error("the cloud store stand-in could not set up TLS");

    // The captured name picks the handler: /ws/IMFS.asmx gives IMFS.
    server->Post("/ws/([A-Za-z]+)\\.asmx",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     int status = 500;
                     std::string reply;
                     serveSoap(request.matches[1], request.body, status, reply);
                     response.status = status;
                     response.set_content(reply, "text/xml; charset=utf-8");
                 });

    // Takes the body through a content reader, piece by piece, so that an upload can be broken off
    // in the middle.
    server->Post("/Upload.ashx", [this](const httplib::Request&, httplib::Response& response,
                                        const httplib::ContentReader& content) {
        // Form fields are kept by part name, file parts by their file name, which is the full path
        // they will be stored under.
        std::map<std::string, std::string> fields;
        std::map<std::string, std::string> files;
        std::string currentName;
        bool currentIsFile = false;
        uint64_t received = 0;
        uint64_t cut;
        {
            // The limit is copied once, so the lock is not held while the body arrives and a
            // change applies from the next upload on.
            std::lock_guard<std::mutex> guard(mutex);
            cut = uploadCut;
        }
        const bool whole = content(
            [&](const httplib::MultipartFormData& part) {
                currentIsFile = part.name == "fileContent";
                // The entry is created on the next line, before any data, so an empty file is
                // still stored with zero bytes.
                currentName = currentIsFile ? part.filename : part.name;
                (currentIsFile ? files : fields)[currentName];
                return true;
            },
            [&](const char* data, size_t length) {
                // Counts the content of all parts, form fields included; a limit of 0 means none.
                // With a limit of 10 and two pieces of 8 bytes, the first is kept and the second
                // makes 16 and breaks the upload off.
                received += length;
                if (cut && received > cut)
                    return false;
                (currentIsFile ? files : fields)[currentName].append(data, length);
                return true;
            });
        // A broken upload stores nothing and does not use up its token, because upload was not
        // reached.
        if (!whole) {
            response.status = 400;
            return;
        }
        // The folder is compared first, so a post with the wrong folder leaves its token unspent.
        // A missing field reads as empty text and is refused.
        if (fields["destFolderPath"] != FOLDER || !upload(fields["uploadToken"], files)) {
            response.status = 403;
            response.set_content("refused", "text/plain");
            return;
        }
        response.set_content("<Response><ResponseCode>0</ResponseCode></Response>", "text/xml");
    });

    // The path is session token, a segment that is matched but not looked at, user name and file
    // path. The last group may contain slashes, as stored paths do.
    server->Get("/([^/]+)/([^/]+)/([^/]+)/(.+)", [this](const httplib::Request& request,
                                                        httplib::Response& response) {
        const std::string token = request.matches[1];
        const std::string user = request.matches[3];
        const std::string path = request.matches[4];
        std::unique_lock<std::mutex> lock(mutex);
        // Counted before the checks, so refused downloads are in the count too.
        ++downloads;
        const auto file = stored.find(path);
        if (!sessions.count(token) || user != this->account.userName || file == stored.end()) {
            response.status = 404;
            return;
        }
        // Content and mode are copied under the lock, so a file deleted or replaced meanwhile does
        // not disturb this download.
        const std::string bytes = file->second.bytes;
        const Download mode = downloadMode;
        lock.unlock();
        if (mode == Download::Whole) {
            response.set_content(bytes, "application/octet-stream");
            return;
        }
        // Announces 1000 bytes more than the file has and sends about half of it, so the client
        // sees a body that ends early. A file of 5 bytes is announced as 1005 and sends (5 + 1) /
        // 2 = 3. The bytes are captured by value because the provider runs after this handler has
        // returned.
        response.set_content_provider(bytes.size() + 1000, "application/octet-stream",
                                      [this, bytes, mode](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset == 0 && !bytes.empty()) {
                                              const size_t half = (bytes.size() + 1) / 2;
                                              return sink.write(bytes.data(), half);
                                          }
                                          // A stalled download keeps its server thread here until
                                          // release is called. The other mode ends the transfer at
                                          // once.
                                          if (mode == Download::Stalled) {
                                              std::unique_lock<std::mutex> wait(mutex);
                                              releasedCondition.wait(wait, [this] { return released; });
                                          }
                                          return false;
                                      });
    });

    // The system picks a free port, so several stores can run side by side. Binding before the
    // listener starts makes the port known to host() from then on.
    boundPort = static_cast<uint16_t>(server->bind_to_any_port("127.0.0.1"));
    if (boundPort == 0)
        throw std::runtime_error("the cloud store stand-in could not bind");
    listener = std::thread([this] { server->listen_after_bind(); });
    // The constructor returns only once the server runs, so a client can connect at once and the
    // destructor's stop meets a running server.
    while (!server->is_running())
        std::this_thread::yield();
}

CloudStoreStandIn::~CloudStoreStandIn() {
    // Must come first: a stalled download would otherwise hold its server thread, and the join
    // below would wait for it without end.
    release();
    server->stop();
    if (listener.joinable())
        listener.join();
}

std::string CloudStoreStandIn::host() const {
    return "127.0.0.1:" + std::to_string(boundPort);
}

// The service names are case-sensitive. An unknown one gets status 404 and leaves the reply as it
// was.
void CloudStoreStandIn::serveSoap(const std::string& service, const std::string& body, int& status,
                                  std::string& reply) {
    if (service == "Authentication") {
        AuthenticationStandIn handler(this);
        runService(handler, body, status, reply);
    } else if (service == "Accounting") {
        AccountingStandIn handler(this);
        runService(handler, body, status, reply);
    } else if (service == "IMFS") {
        IMFSStandIn handler(this, host());
        runService(handler, body, status, reply);
    } else if (service == "Metadata") {
        MetadataStandIn handler(this);
        runService(handler, body, status, reply);
    } else {
        status = 404;
    }
}

void CloudStoreStandIn::setLimits(std::vector<LimitItem> items) {
    std::lock_guard<std::mutex> guard(mutex);
    limitItems = std::move(items);
}

// Faults queue up per operation and are used oldest first. Two of X and then one of Y for Login
// make three log-ins fail with X, X and Y, and the fourth is handled normally. A count of 0 or
// less adds nothing.
void CloudStoreStandIn::failNext(const std::string& operation, const std::string& detail, int times) {
    std::lock_guard<std::mutex> guard(mutex);
    for (int i = 0; i < times; ++i)
        faults[operation].push_back(detail);
}

// The count must not be negative, since downloadNodes converts it to an unsigned size. With 0 the
// client gets an empty list.
void CloudStoreStandIn::setDownloadNodesPerPath(int count) {
    std::lock_guard<std::mutex> guard(mutex);
    nodesPerPath = count;
}

void CloudStoreStandIn::setDownload(Download mode) {
    std::lock_guard<std::mutex> guard(mutex);
    downloadMode = mode;
}

void CloudStoreStandIn::cutUploadsAfter(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(mutex);
    uploadCut = bytes;
}

// 0 means no quota. The value is compared when an upload token is asked for, so lowering it leaves
// stored files alone.
void CloudStoreStandIn::setQuota(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(mutex);
    quota = bytes;
}

void CloudStoreStandIn::setPageSizeOverride(int files) {
    std::lock_guard<std::mutex> guard(mutex);
    pageSizeOverride = files;
}

// The flag is set under the lock so that a waiting download cannot miss it between its test and
// its sleep. It stays set, so later stalled downloads no longer wait.
void CloudStoreStandIn::release() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
    }
    releasedCondition.notify_all();
}

// Stores directly, without token, quota or folder check. An existing path is replaced, metadata
// included, and its new sequence number moves it to the end of the listing.
void CloudStoreStandIn::putFile(const std::string& path, const std::string& bytes,
                                const std::map<std::string, std::string>& metadata) {
    std::lock_guard<std::mutex> guard(mutex);
    stored[path] = File{bytes, metadata, ++sequence};
    folderEverMade = true;
    folderDeleted = false;
}

std::map<std::string, CloudStoreStandIn::File> CloudStoreStandIn::files() const {
    std::lock_guard<std::mutex> guard(mutex);
    return stored;
}

// Counts file contents only, not paths or metadata. It takes the lock itself, so a caller must not
// hold it.
uint64_t CloudStoreStandIn::storageUsed() const {
    std::lock_guard<std::mutex> guard(mutex);
    uint64_t total = 0;
    for (const auto& entry : stored)
        total += entry.second.bytes.size();
    return total;
}

std::vector<CloudStoreStandIn::Call> CloudStoreStandIn::calls() const {
    std::lock_guard<std::mutex> guard(mutex);
    return recorded;
}

// Takes no lock of its own, because calls() locks and returns a copy to filter.
std::vector<CloudStoreStandIn::Call> CloudStoreStandIn::calls(const std::string& operation) const {
    std::vector<Call> some;
    for (auto& call : calls())
        if (call.operation == operation)
            some.push_back(call);
    return some;
}

void CloudStoreStandIn::clearCalls() {
    std::lock_guard<std::mutex> guard(mutex);
    recorded.clear();
}

std::vector<std::string> CloudStoreStandIn::sessionTokens() const {
    std::lock_guard<std::mutex> guard(mutex);
    return std::vector<std::string>(sessions.begin(), sessions.end());
}

size_t CloudStoreStandIn::downloadCount() const {
    std::lock_guard<std::mutex> guard(mutex);
    return downloads;
}

// A reply with status 0 means that nothing is queued. Taking a fault removes it, so each one
// answers a single call.
CloudStoreStandIn::Reply CloudStoreStandIn::takeFault(const std::string& operation) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = faults.find(operation);
    if (found == faults.end() || found->second.empty())
        return {};
    Reply reply{SOAP_CLI_FAULT, "Service error", found->second.front()};
    found->second.erase(found->second.begin());
    return reply;
}

bool CloudStoreStandIn::sessionValid(const std::string* token) const {
    std::lock_guard<std::mutex> guard(mutex);
    return token && sessions.count(*token);
}

void CloudStoreStandIn::record(Call call) {
    std::lock_guard<std::mutex> guard(mutex);
    recorded.push_back(std::move(call));
}

std::string CloudStoreStandIn::login(const std::string* appKey, const std::string* user,
                                     const std::string* password) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!appKey || !user || !password || *appKey != account.appKey || *user != this->account.userName ||
        *password != account.password)
        return "";
    std::random_device random;
    // The counter makes the token unique and the random part makes it differ between runs. Upload
    // tokens share the counter but start with u, so a log-in followed by an upload request can
    // give s1x48213 and u2.
    const std::string token = "s" + std::to_string(++tokenCounter) + "x" + std::to_string(random() % 1000000);
    sessions.insert(token);
    return token;
}

std::vector<CloudStoreStandIn::LimitItem> CloudStoreStandIn::limits() const {
    std::lock_guard<std::mutex> guard(mutex);
    return limitItems;
}

std::string CloudStoreStandIn::newUploadToken(uint64_t size, bool& overQuota) {
    // Read before locking, because storageUsed takes the same mutex and would deadlock below.
    const uint64_t used = storageUsed();
    std::lock_guard<std::mutex> guard(mutex);
    // Exactly reaching the quota is allowed: with a quota of 100 and 60 bytes stored, 40 more pass
    // and 41 are refused.
    overQuota = quota && used + size > quota;
    if (overQuota)
        return "";
    const std::string token = "u" + std::to_string(++tokenCounter);
    uploadTokens[token] = size;
    return token;
}

std::vector<std::string> CloudStoreStandIn::downloadNodes(size_t paths) const {
    std::lock_guard<std::mutex> guard(mutex);
    // Names this server again and again: 3 paths with 2 nodes each give 6 equal entries.
    return std::vector<std::string>(paths * static_cast<size_t>(nodesPerPath),
                                    "127.0.0.1:" + std::to_string(boundPort));
}

bool CloudStoreStandIn::upload(const std::string& token, const std::map<std::string, std::string>& files) {
    std::lock_guard<std::mutex> guard(mutex);
    // A token is good for one post.
    if (!uploadTokens.erase(token))
        return false;
    for (const auto& [path, bytes] : files) {
        // A search that may match only at position 0 is a prefix test: BACKUPS/a passes, while
        // OTHER/a and plain BACKUPS do not.
        if (path.rfind(std::string(FOLDER) + "/", 0) != 0)
            return false;
        // Uploading over an existing path also drops its old metadata; the client has to set it
        // again.
        stored[path] = File{bytes, {}, ++sequence};
    }
    // Even a post without file parts makes the folder exist, so it can be listed as empty
    // afterwards.
    folderEverMade = true;
    folderDeleted = false;
    return true;
}

bool CloudStoreStandIn::listFolder(const std::string& folder, int page, int size, int& totalFiles,
                                   std::vector<std::pair<std::string, File>>& pageFiles,
                                   std::string& code) const {
    std::lock_guard<std::mutex> guard(mutex);
    if (folder != FOLDER || !folderEverMade) {
        // A folder that was deleted, or any other name, gives 70005; BACKUPS before anything was
        // stored gives 70001.
        code = folderDeleted || folder != FOLDER ? "70005" : "70001";
        return false;
    }
    // The map is ordered by path, so the files are copied and sorted by sequence number to list
    // them in the order they were stored.
    std::vector<std::pair<std::string, File>> all(stored.begin(), stored.end());
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
    totalFiles = static_cast<int>(all.size());
    if (pageSizeOverride > 0)
        size = pageSizeOverride;
    // Not an error: the caller gets the total with an empty page.
    if (page < 1 || size < 1)
        return true;
    // Pages count from 1. With 25 files and a size of 10, page 3 starts at index 20 and holds 5
    // files, and page 4 starts at 30 and holds none.
    const size_t from = static_cast<size_t>(page - 1) * static_cast<size_t>(size);
    for (size_t i = from; i < all.size() && i < from + static_cast<size_t>(size); ++i)
        pageFiles.push_back(all[i]);
    return true;
}

bool CloudStoreStandIn::deleteFiles(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> guard(mutex);
    // All paths are checked before any is erased, so one unknown path leaves the store unchanged.
    // A path named twice does no harm, and the folder goes on existing when its last file is gone.
    for (const auto& path : paths)
        if (!stored.count(path))
            return false;
    for (const auto& path : paths)
        stored.erase(path);
    return true;
}

bool CloudStoreStandIn::deleteFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(mutex);
    if (folder != FOLDER || !folderEverMade)
        return false;
    stored.clear();
    // The two flags together let listFolder tell a deleted folder from one never made. Storing a
    // file again resets both.
    folderEverMade = false;
    folderDeleted = true;
    return true;
}

bool CloudStoreStandIn::setMetadata(const std::string& path,
                                    const std::map<std::string, std::string>& metadata) {
    std::lock_guard<std::mutex> guard(mutex);
    auto file = stored.find(path);
    if (file == stored.end())
        return false;
    // Merges: named keys are set or replaced and the others stay. The sequence number is
    // untouched, so the file keeps its place in the listing.
    for (const auto& [key, value] : metadata)
        file->second.metadata[key] = value;
    return true;
}

} // namespace Velmora::StandIns
