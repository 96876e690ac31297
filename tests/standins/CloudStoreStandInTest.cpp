// The cloud store's stand-in keeps its account's secrets: a log-in needs the key, user and
// password; an upload token serves one post; a download needs a live session token and the
// account's own user.

#include "standins/CloudStoreStandIn.h"

#include "platform/Exceptions.h"
#include "soapAuthenticationSoapProxy.h"
#include "streams/MemoryStreams.h"
#include "supernode/Urls.h"
#include "support/TestCertificates.h"
#include "webservices/SoapNamespaces.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

// Each test gets its own certificate authority, store and client. The members are declared in the
// order they depend on each other: the store's constructor already asks certificates for a server
// key, so certificates must stay above store.
class CloudStoreStandInTest : public testing::Test {
protected:
    CloudStoreStandInTest()
        : store({certificates.serverKeyAndCertificate("cloud", "IP:127.0.0.1"), ""}, {"key", "alice", "pw"}) {
        // Without this authority the client would not accept the store's certificate, which is
        // made for the test.
        urls.setCertificateAuthorityFile(FilePath(certificates.caFile()));
    }

    // Returns the session token, or an empty string when the call fails or the reply carries none.
    // A refused log-in is therefore an ordinary result for a test to compare.
    std::string login(const std::string& key, const std::string& user, const std::string& password) {
        AuthenticationSoapProxy proxy(SOAP_IO_DEFAULT);
        soap_set_namespaces(&proxy, soapNamespaces());
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(soap_ssl_client_context(&proxy, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION, nullptr, nullptr,
                                          certificates.caFile().c_str(), nullptr, nullptr),
                  SOAP_OK);
        const std::string endpoint = "https://" + store.host() + "/ws/Authentication.asmx";
        _nirvauth__Login request;
        request.soap_default(&proxy);
        // The request holds pointers to non-const strings, so these copies must live until the
        // call has returned.
        std::string k = key, u = user, p = password;
        request.appKey = &k;
        request.userName = &u;
        request.password = &p;
        _nirvauth__LoginResponse response;
        const int status = proxy.Login(endpoint.c_str(), nullptr, &request, response);
        // The token is copied here because destroy() below frees the objects that the proxy
        // allocated for the response.
        const std::string token = status == SOAP_OK && response.LoginResult ? *response.LoginResult : "";
        proxy.destroy();
        return token;
    }
    std::string get(const std::string& path) {
        std::string body;
        MemoryOutputStream out(&body);
        urls.httpGet("https://" + store.host() + path, &out, nullptr, 1048576);
        return body;
    }

    Testing::TestCertificates certificates;
    StandIns::CloudStoreStandIn store;
    Urls urls;
};

TEST_F(CloudStoreStandInTest, ALogInNeedsTheKeyTheUserAndThePassword) {
    EXPECT_FALSE(login("key", "alice", "pw").empty());
    EXPECT_TRUE(login("other", "alice", "pw").empty());
    EXPECT_TRUE(login("key", "bob", "pw").empty());
    EXPECT_TRUE(login("key", "alice", "wrong").empty());
    // The three refused log-ins opened no session: only the first one counts.
    EXPECT_EQ(store.sessionTokens().size(), 1u);
}

TEST_F(CloudStoreStandInTest, AnUploadTokenServesOnePostAndADownloadNeedsASessionOfTheUser) {
    // Starts as true so that the ASSERT_FALSE below proves newUploadToken wrote it.
    bool overQuota = true;
    const std::string token = store.newUploadToken(4, overQuota);
    ASSERT_FALSE(overQuota);
    MemoryInputStream first("data");
    const Urls::FormFields fields = {{"uploadToken", token}, {"destFolderPath", "BACKUPS"}};
    urls.httpMultipartFormPost("https://" + store.host() + "/Upload.ashx", fields,
                               {{"fileContent", "BACKUPS/f1", &first}}, nullptr);
    EXPECT_EQ(store.files().at("BACKUPS/f1").bytes, "data");
    MemoryInputStream again("more");
    EXPECT_THROW(urls.httpMultipartFormPost("https://" + store.host() + "/Upload.ashx", fields,
                                            {{"fileContent", "BACKUPS/f2", &again}}, nullptr),
                 NetworkException);
    EXPECT_EQ(store.files().count("BACKUPS/f2"), 0u);

    const std::string session = login("key", "alice", "pw");
    EXPECT_EQ(get("/" + session + "/CV/alice/BACKUPS/f1"), "data");
    EXPECT_THROW(get("/made-up/CV/alice/BACKUPS/f1"), NetworkException);
    EXPECT_THROW(get("/" + session + "/CV/bob/BACKUPS/f1"), NetworkException);

    // The store already holds the 4 bytes of "data"; 4 more would make 8, above the quota of 6.
    store.setQuota(6);
    store.newUploadToken(4, overQuota);
    EXPECT_TRUE(overQuota);
}

} // namespace
} // namespace Velmora
