#pragma once
// The core's HTTP client. One object wraps one libcurl easy handle and performs one transfer at a
// time: a GET whose body goes into an OutputStream, or a multipart/form-data POST of text fields
// and file parts read from InputStreams. A transfer reports its progress to an optional
// ProgressCallback, goes through the user's HTTP proxy when one applies (and through none
// otherwise, whatever the environment says), and stops when the calling thread is interrupted:
// libcurl calls the progress function at least once a second, also while nothing moves.
//
// Every transfer starts and ends with a reset handle, so nothing of one transfer (options, form,
// proxy) reaches the next; the handle's connections and caches stay. Certificates and host names
// are always verified, against the system's store or a CA file given to the object. A connect
// gives up after 60 s, a transfer that moves less than a byte a second for 300 s is dropped, and
// every transfer has an overall deadline (setTotalTimeoutMs, or by default one that its size
// gives), so that a server trickling its bytes cannot hold it for ever.
// Only an answer with a 2xx status succeeds: any other (an error, or a redirect, which is never
// followed) is a failure, and its body reaches no stream.
//
// One object serves one thread at a time (a UrlsPool lends them out); objects on different
// threads share only libcurl's global state, initialised once by the first object.

#include "platform/FilePath.h"

#include <string>
#include <utility>
#include <vector>

namespace Velmora {

class InputStream;
class OutputStream;
class ProgressCallback;

class Urls {
public:
    // One file part of a POST. The stream is not owned and must stay valid until the transfer
    // has ended.
    struct HTTPPostFile {
        std::string name;     // the form field's name
        std::string fileName; // UTF-8, sent in the part's header
        InputStream* stream;
    };
    using FormFields = std::vector<std::pair<std::string, std::string>>;

    // The longest file part a POST takes.
    static constexpr uint64_t MAX_POST_PART_LENGTH = 2147483647;
    static constexpr long CONNECT_TIMEOUT_SECONDS = 60;
    static constexpr long LOW_SPEED_TIME_SECONDS = 300;
    // The default deadline of a transfer without a limit of its own: DEADLINE_BASE_MS for
    // connecting and the server's answer, and a millisecond for every DEADLINE_BYTES_PER_MS bytes
    // the transfer may carry (8 KiB/s, dial-up speed, at the least); a GET whose body has no bound
    // gets UNSIZED_DEADLINE_MS.
    static constexpr long DEADLINE_BASE_MS = 120000;
    static constexpr uint64_t DEADLINE_BYTES_PER_S = 8192;
    static constexpr long UNSIZED_DEADLINE_MS = 3600000;
    // The deadline of a transfer of so many bytes at most; UINT64_MAX: no bound.
    static long defaultDeadlineMs(uint64_t bytes);
    // Tests shorten the default deadlines; (0, 0) restores them.
    static void setDefaultDeadlineForTests(long baseMs, uint64_t bytesPerSecond);

    // Exception "Curl Handle failed to be created".
    Urls();
    virtual ~Urls();
    Urls(const Urls&) = delete;
    Urls& operator=(const Urls&) = delete;

    // A CA file (PEM) to verify servers against instead of the system's store; empty: the store.
    // Applies to every later transfer of this object.
    void setCertificateAuthorityFile(const FilePath& file);
    // A limit on the whole of each later transfer of this object, connecting included, however
    // steadily the server sends; 0 (the default): the default deadline of the transfer's size. A
    // transfer that reaches either fails with libcurl's time-out (OS error 28).
    void setTotalTimeoutMs(long milliseconds);

    // GET; the body is written to the stream in the order received, or discarded when the stream
    // is null. A body longer than maxBodyLength fails the transfer: one that announces its length
    // before it starts, one without a length (chunked, or ended by the close) once it grows past
    // the limit, after the bytes within the limit were written. Failures are NetworkExceptions:
    //   "URL transfer failed due to problem with stream: " + reason (OS error 0) when the stream,
    //       the progress sink or an interruption ("Thread was interrupted", or "" when the
    //       progress call noticed it first) stopped the transfer;
    //   "URL transfer failed. HTTP status " + status (OS error: the status) for any status
    //       outside 200 to 299;
    //   "URL transfer failed. curl error=Maximum file size exceeded" (OS error 63,
    //       CURLE_FILESIZE_EXCEEDED) for a body longer than maxBodyLength;
    //   "URL transfer failed. curl error=" + libcurl's text (OS error: libcurl's code, 6 for a
    //       host that cannot be resolved) for every other failure.
    // An interruption leaves the thread marked, so its next interruption point raises it.
    void httpGet(const std::string& url, OutputStream* stream, ProgressCallback* progress,
                 uint64_t maxBodyLength);
    // POST of the fields, then the file parts (Content-Type "binary/octet-stream"); the answer's
    // body is discarded. A part longer than MAX_POST_PART_LENGTH: Exception
    // "Item too long to be posted" before anything is sent. Other failures as httpGet.
    void httpMultipartFormPost(const std::string& url, const FormFields& fields,
                               const std::vector<HTTPPostFile>& files, ProgressCallback* progress);
    // POST of one file as the part "file", under its name.
    void pushHttpMultipartFormPost(const std::string& url, const FilePath& file, ProgressCallback* progress);

    // libcurl's global clean-up, for the root object's destructor; the next object initialises
    // libcurl again.
    static void globalCleanup();

private:
    // maxBytes: the most the transfer may carry, for its default deadline.
    void setUp(const std::string& url, void* progressData, uint64_t maxBytes);
    void perform(const std::string& url, ProgressCallback* progress, bool download, uint64_t maxBytes);

    void* handle;
    char errorBuffer[256]; // CURL_ERROR_SIZE
    std::string proxy;     // kept here: libcurl holds on to the option's text
    std::string caFile;
    long totalTimeoutMs = 0;
};

} // namespace Velmora
