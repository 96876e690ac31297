#pragma once
// A certificate authority and server certificates made at test time with the openssl tool, in a
// temporary folder of their own: nothing fixed is checked in and nothing outlives the test.

#include "support/TempDir.h"

#include <string>
#include <vector>

namespace Velmora::Testing {

class TestCertificates {
public:
    // A new CA named after the given text.
    explicit TestCertificates(const std::string& caName = "Corvane Test CA");

    // The CA's certificate, for a client's CA file.
    std::string caFile() const;
    // A server certificate signed by this CA for the given subject alternative names
    // ("DNS:localhost,IP:127.0.0.1"), written with its private key into one PEM file.
    std::string serverKeyAndCertificate(const std::string& name, const std::string& alternativeNames) const;

private:
    void run(const std::vector<std::string>& arguments) const;

    TempDir folder;
};

} // namespace Velmora::Testing
