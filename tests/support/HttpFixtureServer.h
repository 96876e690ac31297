#pragma once
// A small HTTP or HTTPS server on loopback for tests and the stand-ins built on it. It serves
// chosen bodies with chosen statuses, records every request (multipart parts in order, with their
// names, file names, content types and bytes), and stalls on demand: a stalled GET sends its
// headers and the first bytes of its body and then nothing; a stalled POST reads nothing of its
// body. Stalled requests wait until release() or the server's end.
//
// The HTTPS form makes its own self-signed certificate (for 127.0.0.1 and localhost) with the
// openssl tool at start; a client trusts it through certificateAuthorityFile(). Connections are
// closed after every answer, so the server stops at once.

#include "support/TempDir.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace Velmora::Testing {

struct RecordedPart {
    std::string name;
    std::string fileName;
    std::string contentType;
    std::string bytes;
};

struct RecordedRequest {
    std::string method;
    std::string target; // the path, or the whole URL when the server is asked as a proxy
    std::map<std::string, std::string> headers; // the last value of each header
    std::string body;                           // a body that is not multipart
    std::vector<RecordedPart> parts;            // the parts of a multipart body, in order
};

class HttpFixtureServer {
public:
    enum class Scheme { HTTP, HTTPS };

    explicit HttpFixtureServer(Scheme scheme = Scheme::HTTP);
    ~HttpFixtureServer();
    HttpFixtureServer(const HttpFixtureServer&) = delete;
    HttpFixtureServer& operator=(const HttpFixtureServer&) = delete;

    uint16_t port() const { return boundPort; }
    // "http://127.0.0.1:<port>" + path (or https).
    std::string url(const std::string& path) const;
    // The certificate to trust (HTTPS only; empty otherwise).
    std::filesystem::path certificateAuthorityFile() const { return certificateFile; }

    // GET of the path answers with the status and the body; POST to it answers with the status
    // (its body is recorded, and the answer is "OK"). Unknown paths: 404 "no such fixture".
    void serve(const std::string& path, std::string body, int status = 200);
    // Requests of the path stall until release().
    void stall(const std::string& path);
    void release();

    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    // Requests currently held by a stall.
    size_t stalledCount() const;

private:
    struct Answer {
        int status = 200;
        std::string body;
        bool stalled = false;
    };
    bool findAnswer(const std::string& path, Answer& answer) const;
    void record(RecordedRequest request);
    // Waits until released or stopped; counts itself as stalled meanwhile.
    void holdStalled();

    Scheme scheme;
    TempDir folder;
    std::filesystem::path certificateFile;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    uint16_t boundPort = 0;

    mutable std::mutex mutex;
    std::condition_variable released;
    bool releasedFlag = false;
    size_t stalled = 0;
    std::map<std::string, Answer> answers;
    std::vector<RecordedRequest> recorded;
};

} // namespace Velmora::Testing
