#include "supernode/Urls.h"

#include "cloud/UrlsPool.h"
#include "platform/Thread.h"
#include "streams/MemoryStreams.h"
#include "streams/ProgressCallback.h"
#include "supernode/UserNetworkSettings.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/HttpFixtureServer.h"
#include "support/RawHttpResponder.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

namespace Velmora {
namespace {

using Testing::eventually;
using Testing::HttpFixtureServer;
using Testing::messageOfThrown;
using Testing::RecordedPart;

std::string patterned(size_t length, unsigned seed) {
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
    return data;
}

// Bytes made as they are read, so a large upload needs no memory.
class PatternInputStream : public InputStream {
public:
    explicit PatternInputStream(uint64_t length) : length(length) {}
    uint64_t getLength() const override { return length; }
    uint32_t read(char* buffer, uint32_t maximum) override {
        uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(maximum, length - position));
        for (uint32_t i = 0; i < count; ++i)
            buffer[i] = static_cast<char>(position + i);
        position += count;
        return count;
    }
    void close() override {}

    std::atomic<uint64_t> position{0};

private:
    uint64_t length;
};

class FailingOutputStream : public OutputStream {
public:
    using OutputStream::write;
    void write(const char*, uint32_t) override { THROW_EXCEPTION(FileException("disk full")); }
    void close() override {}
};

class RecordingProgress : public ProgressCallback {
public:
    void progress(const ActivityProgress& report) override {
        reports.push_back(report);
        if (failWith)
            THROW_EXCEPTION(Exception(failWith));
    }
    void progressUnknown() override {}
    std::vector<ActivityProgress> reports;
    const char* failWith = nullptr;
};

// A user record whose proxy answer the test chooses.
class FakeUser : public UserNetworkSettings {
public:
    FakeUser() { globalUserNetworkSettings = this; }
    ~FakeUser() override { globalUserNetworkSettings = nullptr; }
    bool getHttpProxy(const std::string& url, std::string& host, int& port) override {
        askedFor.push_back(url);
        if (proxyPort == 0)
            return false;
        host = "127.0.0.1";
        port = proxyPort;
        return true;
    }
    uint64_t getThrottledDownloadLimitKbps() override { return 0; }
    uint64_t getThrottledUploadLimitKbps() override { return 0; }
    int proxyPort = 0;
    std::vector<std::string> askedFor;
};

int osErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (NetworkException& e) {
        return e.getOSError();
    }
    ADD_FAILURE() << "no NetworkException";
    return 0;
}

// Runs the transfer on a registered thread, interrupts the thread once the server holds the
// request, and returns the failure's message.
std::string interruptedTransfer(HttpFixtureServer& server, const std::function<void()>& transfer) {
    // A stalled request stays held until the server ends, so an earlier transfer's hold still
    // counts: wait for one more than there were.
    const size_t heldBefore = server.stalledCount();
    std::atomic<bool> finished{false};
    std::string result = "<no failure>";
    uint32_t id = Thread::startThread(
        [&] {
            try {
                transfer();
            } catch (ExceptionWithLine& e) {
                result = e.getMessage();
            }
            finished = true;
        },
        PRIORITY_NORMAL, "transfer");
    EXPECT_TRUE(eventually([&] { return server.stalledCount() > heldBefore && Thread::isRegistered(id); }));
    Thread::interrupt(id);
    EXPECT_TRUE(eventually([&] { return finished.load(); }));
    Thread::join(id);
    return result;
}

const std::string STREAM_PROBLEM = "URL transfer failed due to problem with stream: ";
// Every body these tests fetch fits.
constexpr uint64_t BODY_LIMIT = 64 << 20;

TEST(UrlsTest, GetsABodyIntoAStreamOrDiscardsIt) {
    HttpFixtureServer server;
    const std::string body = patterned(5 << 20, 1);
    server.serve("/file", body);
    Urls urls;
    std::string received;
    MemoryOutputStream out(&received);
    RecordingProgress progress;
    urls.httpGet(server.url("/file"), &out, &progress, BODY_LIMIT);
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body);
    ASSERT_FALSE(progress.reports.empty());
    const ActivityProgress& last = progress.reports.back();
    EXPECT_EQ(last.done, body.size());
    EXPECT_EQ(last.total, body.size());
    EXPECT_TRUE(last.amountsAreBytes);
    EXPECT_EQ(last.bytesPerSecond, -1);
    EXPECT_EQ(last.remainingMs, -1);
    EXPECT_EQ(last.activity, "");

    urls.httpGet(server.url("/file"), nullptr, nullptr, BODY_LIMIT);
    EXPECT_EQ(server.requestCount(), 2u);
}

// Only a 2xx answer carries the document: an error, and a redirect (never followed), fail with
// their status, also when their body is longer than the caller takes.
TEST(UrlsTest, AnAnswerOtherThanASuccessIsAFailureAndReachesNoStream) {
    HttpFixtureServer server;
    server.serve("/broken", "internal trouble", 500);
    server.serve("/moved", "<html>the document is elsewhere</html>", 302);
    server.serve("/moved-far", patterned(5000, 9), 301);
    server.serve("/created", "made", 201);
    Urls urls;
    struct Case {
        std::string path;
        int status;
    };
    const Case cases[] = {{"/missing", 404}, {"/broken", 500}, {"/moved", 302}, {"/moved-far", 301}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string received;
        MemoryOutputStream out(&received);
        try {
            urls.httpGet(server.url(c.path), &out, nullptr, 1000);
            ADD_FAILURE() << "no failure";
        } catch (NetworkException& e) {
            EXPECT_EQ(e.getOSError(), c.status);
            EXPECT_EQ(e.getMessage(), "URL transfer failed. HTTP status " + std::to_string(c.status) +
                                          " [OS Error: " + std::to_string(c.status) + "]");
        }
        EXPECT_TRUE(received.empty()) << received.size() << " bytes reached the stream";
    }
    std::string received;
    MemoryOutputStream out(&received);
    urls.httpGet(server.url("/created"), &out, nullptr, 1000);
    EXPECT_EQ(received, "made");
    server.serve("/refused", "", 403);
    EXPECT_EQ(osErrorOf([&] {
                  urls.httpMultipartFormPost(server.url("/refused"), {{"a", "b"}}, {}, nullptr);
              }),
              403);
}

// Counts what reaches it and fails once far more than any limit of the test has arrived, so that
// a body nothing stops ends the transfer instead of filling the memory.
class BackstopOutputStream : public OutputStream {
public:
    using OutputStream::write;
    void write(const char*, uint32_t length) override {
        received += length;
        if (received > BACKSTOP)
            THROW_EXCEPTION(Exception("backstop reached"));
    }
    void close() override {}
    static constexpr uint64_t BACKSTOP = 32 << 20;
    uint64_t received = 0;
};

class BackstopProgress : public ProgressCallback {
public:
    void progress(const ActivityProgress& report) override {
        if (report.done > BackstopOutputStream::BACKSTOP)
            THROW_EXCEPTION(Exception("backstop reached"));
    }
    void progressUnknown() override {}
};

// Hostile answers to a GET whose caller takes at most LIMIT bytes: a body that announces a longer
// length, one that is chunked or ended by the close, and one without end. Each fails with
// libcurl's text for a body too long, into a stream or discarded, and no more than the limit
// reaches the stream; a body of exactly the limit is taken.
TEST(UrlsTest, ABodyLongerThanTheCallerTakesFails) {
    constexpr uint64_t LIMIT = 100000;
    const std::string body = patterned(3 * LIMIT, 5);
    HttpFixtureServer server;
    server.serve("/announced", body.substr(0, LIMIT + 1));
    server.serve("/exact", body.substr(0, LIMIT));
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 4096) {
        const std::string piece = body.substr(at, 4096);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct Case {
        const char* name;
        std::function<std::string(Testing::RawHttpResponder&)> answer; // the URL to ask
    };
    const Case cases[] = {
        {"announced", [&](Testing::RawHttpResponder&) { return server.url("/announced"); }},
        {"chunked",
         [&](Testing::RawHttpResponder& raw) {
             raw.setRawReply(chunked);
             return raw.url();
         }},
        {"ended by the close",
         [&](Testing::RawHttpResponder& raw) {
             raw.setRawReply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
             return raw.url();
         }},
        {"endless",
         [&](Testing::RawHttpResponder& raw) {
             raw.setEndlessReply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
             return raw.url();
         }},
        {"endless chunk",
         [&](Testing::RawHttpResponder& raw) {
             raw.setEndlessReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n");
             return raw.url();
         }},
    };
    Urls urls;
    for (const Case& c : cases) {
        for (bool discard : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (discard ? ", discarded" : ", into a stream"));
            Testing::RawHttpResponder raw;
            const std::string url = c.answer(raw);
            BackstopOutputStream out;
            BackstopProgress progress;
            try {
                urls.httpGet(url, discard ? nullptr : &out, &progress, LIMIT);
                ADD_FAILURE() << "no failure";
            } catch (NetworkException& e) {
                EXPECT_EQ(e.getMessage(),
                          "URL transfer failed. curl error=Maximum file size exceeded [OS Error: " +
                              std::to_string(CURLE_FILESIZE_EXCEEDED) + "]");
                EXPECT_EQ(e.getOSError(), CURLE_FILESIZE_EXCEEDED);
            }
            EXPECT_LE(out.received, LIMIT);
        }
    }
    std::string received;
    MemoryOutputStream out(&received);
    urls.httpGet(server.url("/exact"), &out, nullptr, LIMIT);
    EXPECT_TRUE(received == body.substr(0, LIMIT)) << received.size();
}

TEST(UrlsTest, PostsFieldsAndStreamedFilesPartByPart) {
    HttpFixtureServer server;
    const std::string first = patterned(3 << 20, 2);
    const std::string second = std::string("zero\0byte", 9);
    MemoryInputStream firstStream(first);
    MemoryInputStream secondStream(second);
    RecordingProgress progress;
    Urls urls;
    urls.httpMultipartFormPost(
        server.url("/upload"), {{"user", "amy"}, {"note", "a value with\r\nlines"}},
        {{"chunk", "v1_\xc3\xa9t\xc3\xa9.bin", &firstStream}, {"sig", "s", &secondStream}}, &progress);
    ASSERT_EQ(server.requestCount(), 1u);
    auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/upload");
    EXPECT_EQ(request.headers["Content-Type"].rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_EQ(request.headers.count("Expect"), 0u);
    const std::vector<RecordedPart> expected = {
        {"user", "", "", "amy"},
        {"note", "", "", "a value with\r\nlines"},
        {"chunk", "v1_\xc3\xa9t\xc3\xa9.bin", "binary/octet-stream", first},
        {"sig", "s", "binary/octet-stream", second},
    };
    ASSERT_EQ(request.parts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(request.parts[i].name, expected[i].name);
        EXPECT_EQ(request.parts[i].fileName, expected[i].fileName);
        EXPECT_EQ(request.parts[i].contentType, expected[i].contentType);
        EXPECT_TRUE(request.parts[i].bytes == expected[i].bytes) << request.parts[i].bytes.size() << " bytes";
    }
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_GT(progress.reports.back().done, first.size() + second.size()); // the sent body, headers and all
    EXPECT_EQ(progress.reports.back().done, progress.reports.back().total);
}

TEST(UrlsTest, PushesOneFileAsThePartFile) {
    HttpFixtureServer server;
    Testing::TempDir folder;
    const std::string content = patterned(100000, 3);
    auto path = folder.write("crash report.zip", content);
    Urls urls;
    urls.pushHttpMultipartFormPost(server.url("/report"), FilePath(path.string()), nullptr);
    ASSERT_EQ(server.requestCount(), 1u);
    auto parts = server.requests()[0].parts;
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].fileName, "crash report.zip");
    EXPECT_EQ(parts[0].contentType, "binary/octet-stream");
    EXPECT_TRUE(parts[0].bytes == content);
}

TEST(UrlsTest, APartOver2GiBIsRefusedBeforeAnythingIsSent) {
    HttpFixtureServer server;
    DummyLengthInputStream huge(2147483648ull); // reading it would fail the test with "Not supported"
    MemoryInputStream small("x");
    Urls urls;
    EXPECT_EQ(messageOfThrown<Exception>([&] {
                  urls.httpMultipartFormPost(server.url("/upload"), {{"f", "v"}},
                                             {{"small", "s", &small}, {"huge", "h", &huge}}, nullptr);
              }),
              "Item too long to be posted");
    EXPECT_EQ(server.requestCount(), 0u);
    // Exactly the largest length is taken (and then sent).
    PatternInputStream largest(0);
    urls.httpMultipartFormPost(server.url("/upload"), {}, {{"empty", "e", &largest}}, nullptr);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(UrlsTest, InterruptionStopsAStalledDownloadAndAStalledUpload) {
    HttpFixtureServer server;
    server.stall("/slow");
    Urls urls;
    std::string received;
    MemoryOutputStream out(&received);
    std::string failure =
        interruptedTransfer(server, [&] { urls.httpGet(server.url("/slow"), &out, nullptr, BODY_LIMIT); });
    EXPECT_TRUE(failure == STREAM_PROBLEM + "Thread was interrupted" || failure == STREAM_PROBLEM) << failure;

    // The server reads nothing of the body: the upload stalls once the buffers are full.
    server.stall("/slow-upload");
    PatternInputStream endless(1ull << 30);
    failure = interruptedTransfer(server, [&] {
        urls.httpMultipartFormPost(server.url("/slow-upload"), {}, {{"chunk", "c", &endless}}, nullptr);
    });
    EXPECT_TRUE(failure == STREAM_PROBLEM + "Thread was interrupted" || failure == STREAM_PROBLEM) << failure;
    EXPECT_LT(endless.position.load(), 1ull << 30);
}

// A server that sends a header line now and then never falls under the low-speed limit, so only a
// limit on the whole transfer ends it: the one set on the object.
TEST(UrlsTest, ATotalTimeLimitEndsATransferThatTheServerKeepsAliveWithATrickle) {
    struct Case {
        const char* what;
        std::string head;
        std::string piece;
    };
    const std::vector<Case> cases = {
        {"header lines", "HTTP/1.1 200 OK\r\n", "X-Trickle: 1\r\n"},
        {"body bytes", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", "z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Testing::RawHttpResponder raw;
        // A piece every 200 ms for a minute.
        raw.setTricklingReply(c.head, c.piece, std::chrono::milliseconds(200), std::chrono::seconds(60));
        Urls urls;
        urls.setTotalTimeoutMs(2000);
        std::string received;
        MemoryOutputStream out(&received);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(osErrorOf([&] { urls.httpGet(raw.url(), &out, nullptr, BODY_LIMIT); }),
                  CURLE_OPERATION_TIMEDOUT);
        // A bound for correctness with a wide margin for a loaded machine: the trickle would last
        // 60 s, and the low-speed limit never comes into play.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }
}

// Without a limit of its own every transfer still has a deadline, from the most it may carry: a
// download or an upload whose answer the server trickles ends with libcurl's time-out.
TEST(UrlsTest, EveryTransferHasADeadlineFromItsSizeThatATrickleCannotOutlast) {
    struct Reset {
        ~Reset() { Urls::setDefaultDeadlineForTests(0, 0); }
    } reset;
    // 1 s, and a second a MiB.
    Urls::setDefaultDeadlineForTests(1000, 1 << 20);
    PatternInputStream part(1000);
    const std::vector<std::pair<const char*, std::function<void(Urls&, const std::string&)>>> transfers = {
        {"a download of at most 1 MiB",
         [](Urls& urls, const std::string& url) { urls.httpGet(url, nullptr, nullptr, 1 << 20); }},
        {"an upload of 1000 bytes",
         [&](Urls& urls, const std::string& url) {
             urls.httpMultipartFormPost(url, {{"token", "t"}}, {{"chunk", "c", &part}}, nullptr);
         }},
    };
    for (const auto& entry : transfers) {
        SCOPED_TRACE(entry.first);
        const auto& transfer = entry.second;
        Testing::RawHttpResponder raw;
        // A byte every 200 ms for a minute: never under the low-speed limit.
        raw.setTricklingReply("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "z",
                              std::chrono::milliseconds(200), std::chrono::seconds(60));
        Urls urls;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(osErrorOf([&] { transfer(urls, raw.url()); }), CURLE_OPERATION_TIMEDOUT);
        // A bound for correctness with a wide margin for a loaded machine: the trickle would last 60 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }
    // The real defaults: a chunk file's download may take minutes on the slowest line, a body
    // without a bound an hour.
    Urls::setDefaultDeadlineForTests(0, 0);
    EXPECT_EQ(Urls::defaultDeadlineMs(3 << 20), Urls::DEADLINE_BASE_MS + 384000);
    EXPECT_EQ(Urls::defaultDeadlineMs(UINT64_MAX), Urls::UNSIZED_DEADLINE_MS);
}

TEST(UrlsTest, FailuresOfTheStreamAndTheProgressSinkNameTheirReason) {
    HttpFixtureServer server;
    server.serve("/file", patterned(100000, 4));
    Urls urls;
    FailingOutputStream failing;
    EXPECT_EQ(messageOfThrown<NetworkException>(
                  [&] { urls.httpGet(server.url("/file"), &failing, nullptr, BODY_LIMIT); }),
              STREAM_PROBLEM + "disk full");

    RecordingProgress progress;
    progress.failWith = "cancelled by the user";
    EXPECT_EQ(messageOfThrown<NetworkException>(
                  [&] { urls.httpGet(server.url("/file"), nullptr, &progress, BODY_LIMIT); }),
              STREAM_PROBLEM + "cancelled by the user");
}

TEST(UrlsTest, AnUnresolvableHostGivesLibcurlsTextAndCode) {
    Urls urls;
    try {
        urls.httpGet("http://corvane-test-host.invalid/file", nullptr, nullptr, BODY_LIMIT);
        FAIL() << "no failure";
    } catch (NetworkException& e) {
        EXPECT_EQ(e.getOSError(), CURLE_COULDNT_RESOLVE_HOST);
        EXPECT_EQ(e.getMessage().rfind("URL transfer failed. curl error=", 0), 0u) << e.getMessage();
        EXPECT_NE(e.getMessage().find("corvane-test-host.invalid"), std::string::npos) << e.getMessage();
    }
    // Only the web's schemes.
    EXPECT_EQ(osErrorOf([&] { urls.httpGet("file:///etc/passwd", nullptr, nullptr, BODY_LIMIT); }),
              CURLE_UNSUPPORTED_PROTOCOL);
}

TEST(UrlsTest, HttpsNeedsATrustedCertificate) {
    HttpFixtureServer server(HttpFixtureServer::Scheme::HTTPS);
    server.serve("/secure", "over tls");
    Urls urls;
    EXPECT_EQ(osErrorOf([&] { urls.httpGet(server.url("/secure"), nullptr, nullptr, BODY_LIMIT); }),
              CURLE_PEER_FAILED_VERIFICATION);

    urls.setCertificateAuthorityFile(FilePath(server.certificateAuthorityFile().string()));
    std::string received;
    MemoryOutputStream out(&received);
    urls.httpGet(server.url("/secure"), &out, nullptr, BODY_LIMIT);
    EXPECT_EQ(received, "over tls");

    // A pool's handles carry its CA file.
    UrlsPool pool(FilePath(server.certificateAuthorityFile().string()));
    {
        auto scope = pool.autoCheckout(false);
        received.clear();
        scope.item->httpGet(server.url("/secure"), &out, nullptr, BODY_LIMIT);
        EXPECT_EQ(received, "over tls");
    }
}

// A handle reads its CA file once and keeps the parsed authorities for its later connections (a
// push check every few seconds would otherwise parse a whole bundle each time): the server closes
// every connection, yet the handle goes on verifying once the file is gone, while a new handle
// reads the file again and cannot.
TEST(UrlsTest, AHandleKeepsTheAuthoritiesOfItsFileForItsLaterConnections) {
    HttpFixtureServer server(HttpFixtureServer::Scheme::HTTPS);
    server.serve("/secure", "over tls");
    Testing::TempDir dir;
    const std::filesystem::path file = dir.path() / "authorities.pem";
    std::filesystem::copy_file(server.certificateAuthorityFile(), file);
    Urls urls;
    urls.setCertificateAuthorityFile(FilePath(file.string()));
    std::string received;
    MemoryOutputStream out(&received);
    urls.httpGet(server.url("/secure"), &out, nullptr, BODY_LIMIT);
    std::filesystem::remove(file);
    for (int connection = 2; connection <= 3; ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        urls.httpGet(server.url("/secure"), &out, nullptr, BODY_LIMIT);
    }
    EXPECT_EQ(received, "over tlsover tlsover tls");

    Urls fresh;
    fresh.setCertificateAuthorityFile(FilePath(file.string()));
    EXPECT_EQ(osErrorOf([&] { fresh.httpGet(server.url("/secure"), nullptr, nullptr, BODY_LIMIT); }),
              CURLE_SSL_CACERT_BADFILE);
}

// A TLS server of plain OpenSSL on loopback that answers each of a given number of connections with
// one small HTTP answer and closes it, as the central server does, and records how each handshake
// went. It prefers the key exchanges in the order this computer's OpenSSL settings may put them
// (P-384 first), and issues session tickets.
class HandshakeRecorder {
public:
    struct Handshake {
        std::string group;
        bool resumed = false;
    };

    HandshakeRecorder(const Testing::TestCertificates& certificates, int connections) {
        const std::string pem = certificates.serverKeyAndCertificate("localhost", "DNS:localhost,IP:127.0.0.1");
        context = SSL_CTX_new(TLS_server_method());
        static const unsigned char sessionContext[] = "urls-test";
        if (!context || SSL_CTX_use_certificate_chain_file(context, pem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, pem.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_set1_groups_list(context, "P-384:P-521:P-256:X25519") != 1 ||
            SSL_CTX_set_session_id_context(context, sessionContext, sizeof sessionContext - 1) != 1)
            throw std::runtime_error("TLS test server: set-up failed");
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("TLS test server: cannot listen");
        port = ntohs(address.sin_port);
        server = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i)
                serveOne();
        });
    }
    ~HandshakeRecorder() {
        ::shutdown(listener, SHUT_RDWR);
        if (server.joinable())
            server.join();
        ::close(listener);
        SSL_CTX_free(context);
    }
    std::string url() const { return "https://localhost:" + std::to_string(port) + "/check"; }
    // Once the connections have all been served.
    std::vector<Handshake> handshakes() {
        server.join();
        server = std::thread();
        return recorded;
    }

private:
    void serveOne() {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0)
            return;
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(got));
            }
            const int group = SSL_get_negotiated_group(ssl);
            recorded.push_back({group ? OBJ_nid2sn(group) : "none", SSL_session_reused(ssl) == 1});
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(connection);
    }

    SSL_CTX* context = nullptr;
    int listener = -1;
    uint16_t port = 0;
    std::thread server;
    std::vector<Handshake> recorded;
};

// Push checks come every few seconds, each on a connection of its own: a handle offers the usual
// key exchange first (X25519), whatever order the computer's settings give, and resumes its TLS
// session on its later connections, while still refusing a server it cannot verify.
TEST(UrlsTest, AHandleOffersX25519FirstAndResumesItsSessionOnItsLaterConnections) {
    Testing::TestCertificates certificates;
    HandshakeRecorder server(certificates, 3);
    Urls urls;
    urls.setCertificateAuthorityFile(FilePath(certificates.caFile()));
    std::string received;
    MemoryOutputStream out(&received);
    for (int connection = 1; connection <= 3; ++connection)
        urls.httpGet(server.url(), &out, nullptr, BODY_LIMIT);
    EXPECT_EQ(received, "okokok");
    const std::vector<HandshakeRecorder::Handshake> handshakes = server.handshakes();
    ASSERT_EQ(handshakes.size(), 3u);
    for (size_t i = 0; i < handshakes.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        EXPECT_EQ(handshakes[i].group, "X25519");
        EXPECT_EQ(handshakes[i].resumed, i > 0);
    }

    // Verification is as before: a handle without the server's authority refuses it.
    Testing::TestCertificates other("Another CA");
    HandshakeRecorder stranger(certificates, 1);
    Urls untrusting;
    untrusting.setCertificateAuthorityFile(FilePath(other.caFile()));
    EXPECT_EQ(osErrorOf([&] { untrusting.httpGet(stranger.url(), nullptr, nullptr, BODY_LIMIT); }),
              CURLE_PEER_FAILED_VERIFICATION);
}

class EnvironmentProxy {
public:
    explicit EnvironmentProxy(const std::string& proxy) {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
            setenv(name, proxy.c_str(), 1);
        for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
    }
    ~EnvironmentProxy() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
            unsetenv(name);
    }
};

TEST(UrlsTest, TheUsersProxyDecidesAndTheEnvironmentsDoesNot) {
    HttpFixtureServer target;
    HttpFixtureServer proxy;
    target.serve("/file", "direct");
    proxy.serve(target.url("/file"), "via proxy");
    EnvironmentProxy environment(proxy.url(""));
    FakeUser user;

    // What libcurl would do on its own: take the environment's proxy.
    {
        CURL* raw = curl_easy_init();
        curl_easy_setopt(raw, CURLOPT_URL, target.url("/file").c_str());
        curl_easy_setopt(
            raw, CURLOPT_WRITEFUNCTION,
            +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
        ASSERT_EQ(curl_easy_perform(raw), CURLE_OK);
        curl_easy_cleanup(raw);
        ASSERT_EQ(proxy.requestCount(), 1u) << "libcurl did not take the environment's proxy";
    }

    Urls urls;
    std::string received;
    MemoryOutputStream out(&received);
    urls.httpGet(target.url("/file"), &out, nullptr, BODY_LIMIT);
    EXPECT_EQ(received, "direct");
    EXPECT_EQ(proxy.requestCount(), 1u);
    EXPECT_EQ(user.askedFor, std::vector<std::string>{target.url("/file")});

    user.proxyPort = proxy.port();
    received.clear();
    urls.httpGet(target.url("/file"), &out, nullptr, BODY_LIMIT);
    EXPECT_EQ(received, "via proxy");
    ASSERT_EQ(proxy.requestCount(), 2u);
    EXPECT_EQ(proxy.requests()[1].target, target.url("/file"));
    EXPECT_EQ(target.requestCount(), 1u);
}

TEST(UrlsTest, AfterAFailureTheNextTransferIsClean) {
    HttpFixtureServer server;
    server.serve("/file", "plain body");
    server.serve("/refused", "", 500);
    Urls urls;
    MemoryInputStream part("part bytes");
    EXPECT_EQ(osErrorOf([&] {
                  urls.httpMultipartFormPost(server.url("/refused"), {{"old", "field"}},
                                             {{"old-file", "o", &part}}, nullptr);
              }),
              500);
    FailingOutputStream failing;
    EXPECT_EQ(messageOfThrown<NetworkException>(
                  [&] { urls.httpGet(server.url("/file"), &failing, nullptr, BODY_LIMIT); }),
              STREAM_PROBLEM + "disk full");

    std::string received;
    MemoryOutputStream out(&received);
    urls.httpGet(server.url("/file"), &out, nullptr, BODY_LIMIT);
    EXPECT_EQ(received, "plain body");
    urls.httpMultipartFormPost(server.url("/upload"), {{"new", "value"}}, {}, nullptr);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].body, "");
    EXPECT_TRUE(requests[2].parts.empty());
    ASSERT_EQ(requests[3].parts.size(), 1u);
    EXPECT_EQ(requests[3].parts[0].name, "new");
    EXPECT_EQ(requests[3].parts[0].bytes, "value");
}

TEST(UrlsTest, ThePoolKeepsOneHandleAndMakesMoreOnDemand) {
    HttpFixtureServer server;
    server.serve("/file", "pooled");
    Testing::FakeClock clock;
    UrlsPool pool;
    EXPECT_EQ(pool.getItemCount(), 0u);
    Urls* first = pool.checkout();
    Urls* second = pool.checkout();
    EXPECT_NE(first, second);
    EXPECT_EQ(pool.getItemCount(), 2u);
    std::string received;
    MemoryOutputStream out(&received);
    first->httpGet(server.url("/file"), &out, nullptr, BODY_LIMIT);
    second->httpGet(server.url("/file"), &out, nullptr, BODY_LIMIT);
    EXPECT_EQ(received, "pooledpooled");
    pool.checkin(first);
    pool.checkin(second);
    EXPECT_EQ(pool.getItemCount(), 2u);
    // Above the soft limit of one, a handle unused for more than 10000 ms goes at the next upkeep.
    clock.advanceMs(10000);
    pool.checkin(pool.checkout());
    EXPECT_EQ(pool.getItemCount(), 2u);
    clock.advanceMs(10001);
    Urls* kept = pool.checkout();
    EXPECT_EQ(pool.getItemCount(), 1u);
    pool.checkin(kept);
}

} // namespace
} // namespace Velmora
