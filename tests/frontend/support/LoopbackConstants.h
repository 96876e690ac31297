#pragma once
// The settings of an installation under test whose every reach stays on loopback: the central
// server is the stand-in on the port (its CA file given), the chat server refuses, the program's
// own server takes a free port, and nothing is asked of the central server at start.

#include "frontend/support/StepDriver.h"

#include <cstdint>
#include <string>

namespace Velmora::Testing {

// The elements, to go inside "<constants>" with any others the test adds.
inline std::string loopbackConstants(uint16_t standInPort, const std::string& caFile) {
    return "<SUPERNODE_ADDRESS>127.0.0.1:" + std::to_string(standInPort) +
           "</SUPERNODE_ADDRESS><SUPERNODE_PUSH_ADDRESS></SUPERNODE_PUSH_ADDRESS>"
           "<SSL_CERT_PEM_FILE>" +
           caFile +
           "</SSL_CERT_PEM_FILE>"
           "<CHAT_SERVER_ADDRESS>127.0.0.1:1</CHAT_SERVER_ADDRESS>"
           "<STARTUP_HANDSHAKE_SUPERNODE>0</STARTUP_HANDSHAKE_SUPERNODE>"
           "<STARTUP_RDHP_ADDRESS_REG>0</STARTUP_RDHP_ADDRESS_REG>"
           "<STARTUP_SEND_REC_MAIL>0</STARTUP_SEND_REC_MAIL>"
           "<TCP_DEFAULT_SERVER_PORT>" +
           std::to_string(freeTcpPort()) + "</TCP_DEFAULT_SERVER_PORT>";
}

} // namespace Velmora::Testing
