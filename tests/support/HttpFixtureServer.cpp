/*
 * Runs an httplib server on a thread of its own and answers from a table that the test fills while
 * it runs. One catch-all handler for GET and one for POST look the path up with findAnswer, note
 * the request with record, and wait in holdStalled when the path is marked as stalled. The mutex
 * guards the table, the recorded requests and the stall state, since handlers run on the server's
 * threads while the test calls the public methods. Ending the server needs the stalled handlers
 * released first, then the stop, then the join.
 */
#include "support/HttpFixtureServer.h"

#include "platform/Process.h"
#include "support/Eventually.h"

#include <httplib.h>
#include <stdexcept>

namespace Velmora::Testing {

namespace {

// Widens each char by itself, which is right for ASCII text; multi-byte characters are not
// decoded.
std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// A self-signed certificate for the loopback names, valid for two days.
void makeCertificate(const std::filesystem::path& certificate, const std::filesystem::path& key) {
    // -nodes leaves the key without a passphrase, so the server can load it unattended. The
    // subjectAltName entries matter because clients check the address or host name they connect to
    // against them.
    std::vector<std::wstring> arguments = {L"openssl",
                                           L"req",
                                           L"-x509",
                                           L"-newkey",
                                           L"ec",
                                           L"-pkeyopt",
                                           L"ec_paramgen_curve:prime256v1",
                                           L"-nodes",
                                           L"-days",
                                           L"2",
                                           L"-subj",
                                           L"/CN=Corvane test server",
                                           L"-addext",
                                           L"subjectAltName=IP:127.0.0.1,DNS:localhost",
                                           L"-keyout",
                                           wide(key.string()),
                                           L"-out",
                                           wide(certificate.string())};
    if (Platform::runProcess(arguments, PRIORITY_NORMAL) != 0 || !std::filesystem::exists(certificate))
        throw std::runtime_error("openssl could not make the test certificate");
}

RecordedRequest describe(const httplib::Request& request) {
    RecordedRequest recordedRequest;
    recordedRequest.method = request.method;
    recordedRequest.target = request.path;
    for (const auto& [name, value] : request.headers)
        recordedRequest.headers[name] = value;
    return recordedRequest;
}

} // namespace

HttpFixtureServer::HttpFixtureServer(Scheme scheme) : scheme(scheme) {
    if (scheme == Scheme::HTTPS) {
        certificateFile = folder.path() / "certificate.pem";
        std::filesystem::path keyFile = folder.path() / "key.pem";
        makeCertificate(certificateFile, keyFile);
        server = std::make_unique<httplib::SSLServer>(certificateFile.c_str(), keyFile.c_str());
    } else {
        server = std::make_unique<httplib::Server>();
    }
    // Catches, among others, an HTTPS server that could not load its certificate or key.
    if (!server->is_valid())
        throw std::runtime_error("the fixture server could not be set up");
    server->set_keep_alive_max_count(1);

    // The pattern matches every path, so the answer table decides and not httplib's routing.
    // Recording comes before the lookup, so requests that get a 404 or stall are counted too.
    server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        record(describe(request));
        Answer answer;
        if (!findAnswer(request.path, answer)) {
            response.status = 404;
            response.set_content("no such fixture", "text/plain");
            return;
        }
        response.status = answer.status;
        if (!answer.stalled) {
            response.set_content(answer.body, "application/octet-stream");
            return;
        }
        // Headers and the first bytes, then nothing until the stall ends; the body is never
        // completed.
        response.set_content_provider(1 << 20, "application/octet-stream",
                                      [this](size_t offset, size_t, httplib::DataSink& sink) {
                                          // The response announces 1 << 20 = 1048576 bytes. The
                                          // first call has offset 0 and sends 1000 of them; the
                                          // next has offset 1000 and blocks in holdStalled.
                                          // Returning false then breaks the response off, so the
                                          // client sees a body that is too short.
                                          if (offset == 0) {
                                              std::string first(1000, 'x');
                                              return sink.write(first.data(), first.size());
                                          }
                                          holdStalled();
                                          return false;
                                      });
    });

    // With a ContentReader the handler starts before the body is read, which is what lets a
    // stalled POST leave it unread.
    server->Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& content) {
        Answer answer;
        bool known = findAnswer(request.path, answer);
        RecordedRequest recordedRequest = describe(request);
        if (known && answer.stalled) {
            // Recorded before the wait, so a test can see the request while it is held; its body
            // and parts stay empty.
            record(recordedRequest);
            holdStalled();
            response.status = 503;
            return;
        }
        if (request.is_multipart_form_data()) {
            content(
                [&](const httplib::MultipartFormData& part) {
                    // Called at the start of each part; the data callback below may run several
                    // times for one part and appends to the newest entry.
                    recordedRequest.parts.push_back({part.name, part.filename, part.content_type, ""});
                    return true;
                },
                [&](const char* data, size_t length) {
                    recordedRequest.parts.back().bytes.append(data, length);
                    return true;
                });
        } else {
            content([&](const char* data, size_t length) {
                recordedRequest.body.append(data, length);
                return true;
            });
        }
        // Recorded only now, so that a request seen through requests() has its whole body.
        record(std::move(recordedRequest));
        // A POST to a path without an answer gets 200; only GET turns it into a 404.
        response.status = known ? answer.status : 200;
        response.set_content("OK", "text/plain");
    });

    // Binding here and not on the thread makes the port known before the constructor returns.
    int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0)
        throw std::runtime_error("the fixture server could not bind");
    boundPort = static_cast<uint16_t>(port);
    listener = std::thread([this] { server->listen_after_bind(); });
    // Waits for the accept loop, so that the server is running when the test gets the object.
    if (!eventually([this] { return server->is_running(); }))
        throw std::runtime_error("the fixture server did not start");
}

HttpFixtureServer::~HttpFixtureServer() {
    // Must come first: a handler still waiting in holdStalled would keep the listening thread from
    // finishing, and the join would hang.
    release();
    server->stop();
    listener.join();
}

std::string HttpFixtureServer::url(const std::string& path) const {
    return std::string(scheme == Scheme::HTTPS ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(boundPort) + path;
}

void HttpFixtureServer::serve(const std::string& path, std::string body, int status) {
    std::lock_guard<std::mutex> lock(mutex);
    // Replaces an earlier answer for the path and takes back a stall set on it.
    Answer& answer = answers[path];
    answer.status = status;
    answer.body = std::move(body);
    answer.stalled = false;
}

void HttpFixtureServer::stall(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    // Keeps the status and body of an existing answer; a new path gets the defaults, 200 and an
    // empty body.
    answers[path].stalled = true;
}

void HttpFixtureServer::release() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so that a waiter cannot miss the notification between its check and
        // its sleep. The flag is not reset: a GET that stalls later still breaks off after its
        // first bytes, but without waiting.
        releasedFlag = true;
    }
    released.notify_all();
}

bool HttpFixtureServer::findAnswer(const std::string& path, Answer& answer) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = answers.find(path);
    if (found == answers.end())
        return false;
    // Copied out, so the handler can go on without the lock while the test changes the table.
    answer = found->second;
    return true;
}

void HttpFixtureServer::record(RecordedRequest request) {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.push_back(std::move(request));
}

void HttpFixtureServer::holdStalled() {
    std::unique_lock<std::mutex> lock(mutex);
    ++stalled;
    // The wait gives up the mutex, so other requests are still recorded and stalledCount can be
    // read meanwhile. The predicate lets a request through at once when the release came first.
    released.wait(lock, [this] { return releasedFlag; });
    --stalled;
}

std::vector<RecordedRequest> HttpFixtureServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

size_t HttpFixtureServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded.size();
}

size_t HttpFixtureServer::stalledCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stalled;
}

} // namespace Velmora::Testing
