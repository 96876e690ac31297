#pragma once
// A stand-in for the maker's crash-report upload host: one loopback HTTPS port that takes
// multipart posts of "/crashreport/upload.asp" and keeps every uploaded file part in memory.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace Velmora::StandIns {

class CrashReportStandIn {
public:
    struct Upload {
        std::string field;    // the form field's name
        std::string fileName; // as the part's header gives it
        std::string bytes;
    };

    // The PEM file holds the key and the certificate.
    explicit CrashReportStandIn(const std::string& keyAndCertificate);
    ~CrashReportStandIn();
    CrashReportStandIn(const CrashReportStandIn&) = delete;
    CrashReportStandIn& operator=(const CrashReportStandIn&) = delete;

    uint16_t port() const { return boundPort; }
    // "https://127.0.0.1:<port>/crashreport/upload.asp"
    std::string uploadUrl() const;
    std::vector<Upload> uploads() const;

private:
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    uint16_t boundPort = 0;
    mutable std::mutex lock;
    std::vector<Upload> received;
};

} // namespace Velmora::StandIns
