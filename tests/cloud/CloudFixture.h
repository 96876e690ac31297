#pragma once
// The cloud location against the in-memory stand-in of the store over loopback HTTPS, with a test
// CA: the test database and archive (for real chunks), the user's password as the user record
// would give it, and a work manager for the parallel runs.

#include "../locations/LocationFixtures.h"
#include "../locations/LocationTestSupport.h"
#include "cloud/NirvanixLocation.h"
#include "platform/Settings.h"
#include "runtime/WorkManager.h"
#include "standins/CloudStoreStandIn.h"
#include "supernode/LocalUser.h"
#include "supernode/WebStoreCredentials.h"
#include "support/TestCertificates.h"

#include <memory>
#include <string>

namespace Velmora::Testing {

class FixedWebStorePassword : public WebStoreCredentials {
public:
    std::string getWebStorePassword() const override { return password; }
    std::string password = "cloud-secret-pw";
};

class CloudFixture {
public:
    static constexpr const char* APP_KEY = "0f8fad5b-d9cb-469f-a165-70867728950e";

    CloudFixture()
        : serverPem(certificates.serverKeyAndCertificate("cloud", "DNS:localhost,IP:127.0.0.1")),
          store(StandIns::CloudStoreStandIn::Tls{serverPem, ""},
                {APP_KEY, getLocalUser().getUniqueID().toString(), credentials.password}),
          manager(nullptr, 10) {
        SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
        NIRVANIX_APP_KEY = APP_KEY;
        NIRVANIX_SSL_LOGIN_ENDPOINT = "https://" + store.host() + "/ws/Authentication.asmx";
        location = std::make_unique<NirvanixLocation>(&credentials, &manager, false);
    }
    ~CloudFixture() {
        location.reset();
        manager.destroyAllWork();
    }

    ArchivedChunks chunks; // first: the test database sets the default settings
    UniqueStrings names;
    TestCertificates certificates;
    std::string serverPem;
    FixedWebStorePassword credentials;
    StandIns::CloudStoreStandIn store;
    WorkManager manager;
    std::unique_ptr<NirvanixLocation> location;
};

} // namespace Velmora::Testing
