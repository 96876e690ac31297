// What the cloud location costs on its transfer road: 100 chunk files of 2 MiB uploaded and
// downloaded through the location (parallel runs, one storage-node request per run, one
// download-node request per file) against the in-memory stand-in over loopback HTTPS, and as the
// floor the same bytes posted and fetched with libcurl alone (one post of all files, one GET per
// file, on one thread).

#include "cloud/NirvanixLocation.h"
#include "platform/Settings.h"
#include "runtime/WorkManager.h"
#include "standins/CloudStoreStandIn.h"
#include "streams/MemoryStreams.h"
#include "streams/UniqueString.h"
#include "supernode/LocalUser.h"
#include "supernode/WebStoreCredentials.h"
#include "support/TestCertificates.h"
#include "support/WatchedFilesDatabase.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora {
namespace {

// Times four benchmarks over one shared World, which starts the HTTPS store, points the program's
// settings at it and connects one location before any clock runs. uploadThroughLocation drives the
// location's write road and returns the names under which the files are read back; both download
// benchmarks call it before their loops to have something to fetch. The curl pair talks to the
// same store with a single easy handle per benchmark. Each benchmark calls deleteFolder on the
// location after its uploads, so that its files are not left to the next one.
constexpr size_t FILES = 100;
constexpr size_t FILE_BYTES = 2u << 20;

class Password : public WebStoreCredentials {
public:
    std::string getWebStorePassword() const override { return "bench-pw"; }
};

// Everything the runs share, made once.
struct World {
    // Members are built in declaration order, so the certificates and the password exist before
    // the store is constructed from them. The settings are written in the body, after the database
    // fixture has set the defaults and before connect() is called.
    World()
        : store({certificates.serverKeyAndCertificate("cloud", "IP:127.0.0.1"), ""},
                {"bench-key", getLocalUser().getUniqueID().toString(), password.getWebStorePassword()}),
          manager(nullptr, 10) {
        setUniqueStringSource([this] {
            // The counter is shared, so concurrent callers are taken one at a time and cannot draw
            // from the same counter value.
            std::lock_guard<std::mutex> guard(lock);
            return generateUniqueString(counter);
        });
        SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
        // Must equal the key the store was constructed with.
        NIRVANIX_APP_KEY = "bench-key";
        // The host is known only once the store is built, so this cannot move ahead of it.
        NIRVANIX_SSL_LOGIN_ENDPOINT = "https://" + store.host() + "/ws/Authentication.asmx";
        location = std::make_unique<NirvanixLocation>(&password, &manager, false);
        location->connect();
        // File i is one letter repeated: i = 0 gives 'a' and i = 26 gives 'a' again, so several
        // files have equal contents.
        for (size_t i = 0; i < FILES; ++i)
            contents.push_back(std::string(FILE_BYTES, static_cast<char>('a' + i % 26)));
    }

    Testing::WatchedFilesDatabase db; // first: the default settings and the own user
    Testing::TestCertificates certificates;
    Password password;
    StandIns::CloudStoreStandIn store;
    WorkManager manager;
    std::unique_ptr<NirvanixLocation> location;
    std::vector<std::string> contents;
    std::mutex lock;
    uint32_t counter = 0;
};

// Built on the first call, which each benchmark makes before its loop, so the setup stays out of
// the timings.
World& world() {
    static World shared;
    return shared;
}

// The location is handed bare pointers; owned keeps the streams alive until writeBackupFiles has
// returned.
std::vector<FilePath> uploadThroughLocation(World& w) {
    std::vector<std::unique_ptr<MemoryInputStream>> owned;
    std::vector<InputStream*> streams;
    for (const auto& content : w.contents) {
        owned.push_back(std::make_unique<MemoryInputStream>(content));
        streams.push_back(owned.back().get());
    }
    return w.location->writeBackupFiles(streams, nullptr);
}

void BM_LocationUpload(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        benchmark::DoNotOptimize(uploadThroughLocation(w));
        state.PauseTiming();
        // Done with the clock stopped, so that only the upload is measured.
        w.location->deleteFolder();
        state.ResumeTiming();
    }
    // One iteration counts 100 * 2,097,152 = 209,715,200 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILES * FILE_BYTES));
}
// Rates use wall time, because waiting for the network and work on other threads do not show in
// the CPU time of the benchmark's own thread.
BENCHMARK(BM_LocationUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocationDownload(benchmark::State& state) {
    World& w = world();
    const std::vector<FilePath> names = uploadThroughLocation(w);
    for (auto _ : state) {
        std::vector<std::string> out(FILES);
        // Declared after out, so the streams are destroyed before the strings they write into.
        std::vector<std::unique_ptr<MemoryOutputStream>> owned;
        std::vector<OutputStream*> outputs;
        for (auto& content : out) {
            owned.push_back(std::make_unique<MemoryOutputStream>(&content));
            outputs.push_back(owned.back().get());
        }
        // The chunk files written above, each bounded by its own size.
        w.location->readBackupFiles(outputs, names, std::vector<uint64_t>(names.size(), FILE_BYTES), nullptr);
        benchmark::DoNotOptimize(out);
    }
    w.location->deleteFolder();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILES * FILE_BYTES));
}
BENCHMARK(BM_LocationDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// Trusts the test authority that signed the store's certificate, and bypasses any proxy set in the
// environment, which could not reach this loopback address. The caller must release the handle
// with curl_easy_cleanup.
CURL* easyHandle(World& w) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_CAINFO, w.certificates.caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    return curl;
}

// Reporting the full size tells libcurl that the data was consumed; any smaller number would abort
// the transfer. Without a write function the reply would be printed to stdout.
size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// libcurl calls this once per received piece, so the body is built up by appending to the string
// given as CURLOPT_WRITEDATA.
size_t keep(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

void BM_CurlUpload(benchmark::State& state) {
    World& w = world();
    CURL* curl = easyHandle(w);
    for (auto _ : state) {
        bool overQuota = false;
        const std::string token = w.store.newUploadToken(FILES * FILE_BYTES, overQuota);
        curl_mime* form = curl_mime_init(curl);
        curl_mimepart* part = curl_mime_addpart(form);
        curl_mime_name(part, "uploadToken");
        curl_mime_data(part, token.c_str(), CURL_ZERO_TERMINATED);
        part = curl_mime_addpart(form);
        curl_mime_name(part, "destFolderPath");
        curl_mime_data(part, "BACKUPS", CURL_ZERO_TERMINATED);
        for (size_t i = 0; i < FILES; ++i) {
            part = curl_mime_addpart(form);
            curl_mime_name(part, "fileContent");
            curl_mime_filename(part, ("BACKUPS/curl" + std::to_string(i)).c_str());
            // Copies the content into the form, so building the form is part of the measured time.
            curl_mime_data(part, w.contents[i].data(), w.contents[i].size());
        }
        const std::string url = "https://" + w.store.host() + "/Upload.ashx";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        if (curl_easy_perform(curl) != CURLE_OK)
            state.SkipWithError("the post failed");
        // The form must outlive curl_easy_perform, which reads from it; each iteration then sets a
        // new one.
        curl_mime_free(form);
        state.PauseTiming();
        w.location->deleteFolder();
        state.ResumeTiming();
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILES * FILE_BYTES));
}
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlDownload(benchmark::State& state) {
    World& w = world();
    const std::vector<FilePath> names = uploadThroughLocation(w);
    // The location's login in World's constructor made this session, so there is a token to take.
    const std::string session = w.store.sessionTokens().front();
    const std::string user = getLocalUser().getUniqueID().toString();
    CURL* curl = easyHandle(w);
    for (auto _ : state) {
        for (const FilePath& name : names) {
            std::string body;
            const std::string url = "https://" + w.store.host() + "/" + session + "/CV/" + user + "/" +
                                    NirvanixLocation::cloudPath(name);
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
            // The size check also catches an error page, which libcurl delivers with CURLE_OK.
            if (curl_easy_perform(curl) != CURLE_OK || body.size() != FILE_BYTES)
                state.SkipWithError("the download failed");
        }
    }
    curl_easy_cleanup(curl);
    w.location->deleteFolder();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILES * FILE_BYTES));
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace Velmora
