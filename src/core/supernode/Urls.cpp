#include "supernode/Urls.h"

#include "platform/AddressStrings.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Thread.h"
#include "streams/FileStreams.h"
#include "streams/ProgressCallback.h"
#include "streams/Streams.h"
#include "supernode/UserNetworkSettings.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <curl/curl.h>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

namespace Velmora {

namespace {

static_assert(CURL_ERROR_SIZE == 256, "the error buffer of Urls holds CURL_ERROR_SIZE characters");

std::mutex globalStateMutex;
bool globalStateReady = false;

// Why a callback of this thread stopped its current transfer. A thread runs one transfer at a
// time, so the text belongs to that transfer; it is emptied when a transfer starts.
thread_local std::string streamError;
// The write callback stopped the transfer because the answer's status is not a success (the
// status is the failure), or because the body grew past the caller's limit.
thread_local bool answerRefused = false;
thread_local bool bodyTooLong = false;

struct ProgressData {
    ProgressCallback* callback;
    bool download; // the received body's progress, else the sent body's
};

// The write callback's target: the caller's stream (may be null) and the handle, asked for the
// answer's status before any byte is passed on, and the longest body taken with the count so far.
struct WriteTarget {
    OutputStream* stream;
    CURL* handle;
    uint64_t maxBodyLength = UINT64_MAX;
    uint64_t received = 0;
};

bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

// True (with the reason recorded) when the calling thread has been interrupted.
bool interrupted(const char* reason) {
    try {
        Thread::checkInterrupted();
        return false;
    } catch (ThreadInterruptedException&) {
        streamError = reason;
        return true;
    }
}

void recordFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (ExceptionWithLine& e) {
        streamError = e.getMessage();
    } catch (std::exception& e) {
        streamError = e.what();
    } catch (...) {
        streamError = "unknown exception";
    }
}

int progressCallback(void* data, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                     curl_off_t uploadNow) noexcept {
    auto* progress = static_cast<ProgressData*>(data);
    if (progress->callback) {
        ActivityProgress report;
        report.done = static_cast<uint64_t>(progress->download ? downloadNow : uploadNow);
        report.total = static_cast<uint64_t>(progress->download ? downloadTotal : uploadTotal);
        report.bytesPerSecond = -1;
        report.remainingMs = -1;
        report.amountsAreBytes = true;
        try {
            progress->callback->progress(report);
        } catch (...) {
            recordFailure(std::current_exception());
            return 1;
        }
    }
    return interrupted("") ? 1 : 0;
}

size_t writeCallback(char* data, size_t size, size_t count, void* target) noexcept {
    auto* write = static_cast<WriteTarget*>(target);
    const size_t length = size * count;
    if (interrupted("Thread was interrupted"))
        return length == 0 ? 1 : 0;
    // Only a success carries the document asked for. The body of any other answer (an error, or
    // a redirect, which is not followed) reaches no stream and is not even read: the transfer
    // stops and fails with the status.
    long status = 0;
    curl_easy_getinfo(write->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!isSuccess(status)) {
        answerRefused = true;
        return length == 0 ? 1 : 0;
    }
    // The announced length is checked by libcurl before the body starts; a body without one
    // (chunked, or ended by the close) is counted here.
    if (length > write->maxBodyLength - write->received) {
        bodyTooLong = true;
        return length == 0 ? 1 : 0;
    }
    write->received += length;
    if (!write->stream)
        return length;
    try {
        for (size_t done = 0; done < length;) {
            uint32_t piece = static_cast<uint32_t>(std::min<size_t>(length - done, UINT32_MAX));
            write->stream->write(data + done, piece);
            done += piece;
        }
    } catch (...) {
        recordFailure(std::current_exception());
        return length == 0 ? 1 : 0;
    }
    return length;
}

size_t readCallback(char* buffer, size_t size, size_t count, void* source) noexcept {
    if (interrupted("Thread was interrupted"))
        return CURL_READFUNC_ABORT;
    try {
        uint32_t maximum = static_cast<uint32_t>(std::min<size_t>(size * count, UINT32_MAX));
        return static_cast<InputStream*>(source)->read(buffer, maximum);
    } catch (...) {
        recordFailure(std::current_exception());
        return CURL_READFUNC_ABORT;
    }
}

[[noreturn]] void throwCurlCallFailed(const char* errorBuffer, int code) {
    THROW_EXCEPTION(NetworkException(std::string("Curl call failed: ") + errorBuffer, code));
}

template <class Value> void setOption(CURL* handle, CURLoption option, Value value, const char* errorBuffer) {
    CURLcode result = curl_easy_setopt(handle, option, value);
    if (result != CURLE_OK)
        throwCurlCallFailed(errorBuffer, result);
}

void checkMime(CURLcode result, const char* errorBuffer) {
    if (result != CURLE_OK)
        throwCurlCallFailed(errorBuffer, result);
}

// Resets the handle when a transfer's scope ends, however it ends, so that no option, form or
// pointer into the caller's stack outlives the transfer.
class ResetOnExit {
public:
    explicit ResetOnExit(CURL* handle) : handle(handle) {}
    ~ResetOnExit() { curl_easy_reset(handle); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    CURL* handle;
};

std::atomic<long> deadlineBaseMs{Urls::DEADLINE_BASE_MS};
std::atomic<uint64_t> deadlineBytesPerSecond{Urls::DEADLINE_BYTES_PER_S};

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

long Urls::defaultDeadlineMs(uint64_t bytes) {
    if (bytes == UINT64_MAX)
        return UNSIZED_DEADLINE_MS;
    const long base = deadlineBaseMs.load();
    // Written so that a bound near the 64-bit limit cannot wrap round: such a transfer gets the
    // longest deadline libcurl takes.
    const uint64_t forBytes = bytes / deadlineBytesPerSecond.load() * 1000 +
                              bytes % deadlineBytesPerSecond.load() * 1000 / deadlineBytesPerSecond.load();
    const uint64_t room = static_cast<uint64_t>(std::numeric_limits<long>::max() - base);
    return forBytes >= room ? std::numeric_limits<long>::max() : base + static_cast<long>(forBytes);
}

void Urls::setDefaultDeadlineForTests(long baseMs, uint64_t bytesPerSecond) {
    deadlineBaseMs.store(baseMs > 0 ? baseMs : DEADLINE_BASE_MS);
    deadlineBytesPerSecond.store(bytesPerSecond > 0 ? bytesPerSecond : DEADLINE_BYTES_PER_S);
}

Urls::Urls() {
    {
        std::lock_guard<std::mutex> lock(globalStateMutex);
        if (!globalStateReady) {
            curl_global_init(CURL_GLOBAL_SSL);
            globalStateReady = true;
        }
    }
    errorBuffer[0] = '\0';
    handle = curl_easy_init();
    if (!handle)
        THROW_EXCEPTION(Exception("Curl Handle failed to be created"));
}

Urls::~Urls() {
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

void Urls::globalCleanup() {
    std::lock_guard<std::mutex> lock(globalStateMutex);
    if (globalStateReady) {
        curl_global_cleanup();
        globalStateReady = false;
    }
}

void Urls::setCertificateAuthorityFile(const FilePath& file) {
    caFile = file.toUTF8();
}

void Urls::setTotalTimeoutMs(long milliseconds) {
    totalTimeoutMs = std::max(milliseconds, 0L);
}

void Urls::setUp(const std::string& url, void* progressData, uint64_t maxBytes) {
    CURL* curl = static_cast<CURL*>(handle);
    setOption(curl, CURLOPT_URL, url.c_str(), errorBuffer);
    setOption(curl, CURLOPT_ERRORBUFFER, errorBuffer, errorBuffer);
    setOption(curl, CURLOPT_XFERINFOFUNCTION, &progressCallback, errorBuffer);
    setOption(curl, CURLOPT_NOPROGRESS, 0L, errorBuffer);
    setOption(curl, CURLOPT_XFERINFODATA, progressData, errorBuffer);
    // Signals would reach whichever thread the kernel picks; name look-ups run in libcurl's own
    // resolver thread instead.
    setOption(curl, CURLOPT_NOSIGNAL, 1L, errorBuffer);
    // URLs reach this from servers and settings: only the web's own schemes, never file:// and
    // the like.
    setOption(curl, CURLOPT_PROTOCOLS_STR, "http,https", errorBuffer);
    setOption(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS, errorBuffer);
    setOption(curl, CURLOPT_LOW_SPEED_LIMIT, 1L, errorBuffer);
    setOption(curl, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_TIME_SECONDS, errorBuffer);
    // A server that sends a byte a second stays above the low-speed limit for as long as it likes:
    // only a deadline on the whole transfer ends it.
    setOption(curl, CURLOPT_TIMEOUT_MS, totalTimeoutMs > 0 ? totalTimeoutMs : defaultDeadlineMs(maxBytes),
              errorBuffer);
    // The usual key exchanges first (X25519, then P-256), whatever the computer's OpenSSL settings
    // put first: a P-384 exchange costs about ten times as much, at every push check. All four are
    // safe; the server picks among them. Verification is unchanged.
    setOption(curl, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384:P-521", errorBuffer);
    if (!caFile.empty()) {
        // The file alone, not the system's folder of authorities beside it. That is also what lets
        // libcurl keep the file's parsed store between connections of this handle instead of
        // reading and parsing every certificate of it again for each one (a push check every
        // few seconds would otherwise parse the whole bundle each time).
        setOption(curl, CURLOPT_CAINFO, caFile.c_str(), errorBuffer);
        setOption(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr), errorBuffer);
    }

    std::string proxyHost;
    int proxyPort = 0;
    if (globalUserNetworkSettings && globalUserNetworkSettings->getHttpProxy(url, proxyHost, proxyPort))
        proxy = formatHostPort(proxyHost, proxyPort);
    else
        proxy.clear();
    // An empty text means no proxy at all, also none from the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
}

void Urls::perform(const std::string& url, ProgressCallback* progress, bool download, uint64_t maxBytes) {
    CURL* curl = static_cast<CURL*>(handle);
    streamError.clear();
    answerRefused = false;
    bodyTooLong = false;
    errorBuffer[0] = '\0';
    ProgressData progressData{progress, download};
    CURLcode result;
    long status = 0;
    {
        ResetOnExit reset(curl);
        setUp(url, &progressData, maxBytes);
        result = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    const bool refused = result == CURLE_WRITE_ERROR && answerRefused;
    const bool tooLong = result == CURLE_FILESIZE_EXCEEDED || (result == CURLE_WRITE_ERROR && bodyTooLong);
    if (result == CURLE_ABORTED_BY_CALLBACK || (result == CURLE_WRITE_ERROR && !refused && !tooLong))
        THROW_EXCEPTION(NetworkException("URL transfer failed due to problem with stream: " + streamError));
    // An answer other than a success fails with its status, also when its announced length was
    // too long.
    if (!isSuccess(status) && (result == CURLE_OK || refused || tooLong))
        THROW_EXCEPTION(NetworkException("URL transfer failed. HTTP status " + itos(static_cast<int>(status)),
                                         static_cast<int>(status)));
    // Libcurl's own text for a body that is too long, whichever of the two checks noticed it.
    if (tooLong)
        THROW_EXCEPTION(NetworkException(std::string("URL transfer failed. curl error=") +
                                             curl_easy_strerror(CURLE_FILESIZE_EXCEEDED),
                                         CURLE_FILESIZE_EXCEEDED));
    if (result != CURLE_OK)
        THROW_EXCEPTION(
            NetworkException(std::string("URL transfer failed. curl error=") + errorBuffer, result));
}

void Urls::httpGet(const std::string& url, OutputStream* stream, ProgressCallback* progress,
                   uint64_t maxBodyLength) {
    CURL* curl = static_cast<CURL*>(handle);
    curl_easy_reset(curl);
    ResetOnExit reset(curl);
    WriteTarget target{stream, curl, maxBodyLength};
    setOption(curl, CURLOPT_WRITEFUNCTION, &writeCallback, errorBuffer);
    setOption(curl, CURLOPT_WRITEDATA, &target, errorBuffer);
    // A longer announced length fails before the body starts (0 would mean no limit to libcurl;
    // the write callback holds that limit by itself).
    if (maxBodyLength > 0)
        setOption(curl, CURLOPT_MAXFILESIZE_LARGE,
                  static_cast<curl_off_t>(std::min<uint64_t>(maxBodyLength, INT64_MAX)), errorBuffer);
    perform(url, progress, true, maxBodyLength > 0 ? maxBodyLength : UINT64_MAX);
}

void Urls::httpMultipartFormPost(const std::string& url, const FormFields& fields,
                                 const std::vector<HTTPPostFile>& files, ProgressCallback* progress) {
    CURL* curl = static_cast<CURL*>(handle);
    curl_easy_reset(curl);
    std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(curl));
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    ResetOnExit reset(curl); // before the form and the headers are freed
    if (!form)
        throwCurlCallFailed(errorBuffer, CURLE_OUT_OF_MEMORY);
    uint64_t formBytes = 0;
    for (const auto& [name, value] : fields) {
        formBytes += name.size() + value.size();
        curl_mimepart* part = curl_mime_addpart(form.get());
        if (!part)
            throwCurlCallFailed(errorBuffer, CURLE_OUT_OF_MEMORY);
        checkMime(curl_mime_name(part, name.c_str()), errorBuffer);
        checkMime(curl_mime_data(part, value.data(), value.size()), errorBuffer);
    }
    for (const HTTPPostFile& file : files) {
        uint64_t length = file.stream->getLength();
        if (length > MAX_POST_PART_LENGTH)
            THROW_EXCEPTION(Exception("Item too long to be posted"));
        formBytes += length + file.name.size() + file.fileName.size();
        curl_mimepart* part = curl_mime_addpart(form.get());
        if (!part)
            throwCurlCallFailed(errorBuffer, CURLE_OUT_OF_MEMORY);
        checkMime(curl_mime_name(part, file.name.c_str()), errorBuffer);
        checkMime(curl_mime_filename(part, file.fileName.c_str()), errorBuffer);
        checkMime(curl_mime_type(part, "binary/octet-stream"), errorBuffer);
        checkMime(curl_mime_data_cb(part, static_cast<curl_off_t>(length), &readCallback, nullptr, nullptr,
                                    file.stream),
                  errorBuffer);
    }
    // No "Expect: 100-continue": the body follows at once instead of after a wait for a server
    // that may never send the interim answer.
    headers.reset(curl_slist_append(nullptr, "Expect:"));
    setOption(curl, CURLOPT_HTTPHEADER, headers.get(), errorBuffer);
    WriteTarget target{nullptr, curl};
    setOption(curl, CURLOPT_WRITEFUNCTION, &writeCallback, errorBuffer);
    setOption(curl, CURLOPT_WRITEDATA, &target, errorBuffer);
    setOption(curl, CURLOPT_MIMEPOST, form.get(), errorBuffer);
    perform(url, progress, false, formBytes);
}

void Urls::pushHttpMultipartFormPost(const std::string& url, const FilePath& file,
                                     ProgressCallback* progress) {
    FileInputStream stream(file);
    httpMultipartFormPost(url, {}, {HTTPPostFile{"file", file.getNamePart().toUTF8(), &stream}}, progress);
    stream.close();
}

} // namespace Velmora
