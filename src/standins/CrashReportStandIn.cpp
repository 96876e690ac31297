/*
 * Keeps each file part that a crash report posts over loopback HTTPS in memory, until a test
 * copies them out with uploads(). The constructor binds the port and starts the listening thread,
 * so uploadUrl() can be used as soon as it returns.
 */
#include "standins/CrashReportStandIn.h"

#include <httplib.h>
#include <stdexcept>

namespace Velmora::StandIns {

CrashReportStandIn::CrashReportStandIn(const std::string& keyAndCertificate)
    : server(std::make_unique<httplib::SSLServer>(keyAndCertificate.c_str(), keyAndCertificate.c_str())) {
    if (!server->is_valid())
        throw std::runtime_error("the crash report stand-in could not set up TLS");
    server->Post("/crashreport/upload.asp",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     // The server runs handlers on its own threads, so adding here and copying in
                     // uploads() share this lock.
                     std::lock_guard<std::mutex> guard(lock);
                     for (const auto& [field, file] : request.files)
                         received.push_back(Upload{field, file.filename, file.content});
                     response.status = 200;
                     response.set_content("OK", "text/plain");
                 });
    boundPort = static_cast<uint16_t>(server->bind_to_any_port("127.0.0.1"));
    if (boundPort == 0)
        throw std::runtime_error("the crash report stand-in could not bind");
    listener = std::thread([this] { server->listen_after_bind(); });
    // Without this wait the destructor could call stop() before the listener runs, and then join a
    // thread that goes on listening.
    while (!server->is_running())
        std::this_thread::yield();
}

CrashReportStandIn::~CrashReportStandIn() {
    server->stop();
    if (listener.joinable())
        listener.join();
}

std::string CrashReportStandIn::uploadUrl() const {
    return "https://127.0.0.1:" + std::to_string(boundPort) + "/crashreport/upload.asp";
}

std::vector<CrashReportStandIn::Upload> CrashReportStandIn::uploads() const {
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

} // namespace Velmora::StandIns
