#pragma once
// A proxy wired to a raw HTTP responder on loopback: each test hands the body content of a reply
// and calls an operation. What the reader creates lives in the proxy's context until the fixture
// ends, so the test can look at it.

#include "support/RawHttpResponder.h"
#include "webservices/CorvaneSOAPProxy.h"

#include <gtest/gtest.h>
#include <string>

namespace Velmora::Testing {

class SoapReplyFixture : public ::testing::Test {
protected:
    SoapReplyFixture() {
        proxy.allowPlainHttpToLoopback();
        proxy.setEndpoint(server.url());
    }

    // Calls an authenticated operation whose reply's body holds the given content.
    template <class Response>
    int call(int (SuperNodeSOAPProxy::*operation)(cv__RequiresAuthentication*, Response&),
             const std::string& content, Response& response) {
        server.setSoapReply(content);
        cv__RequiresAuthentication request;
        return (proxy.*operation)(&request, response);
    }

    // The same with a whole HTTP body of the test's own.
    template <class Response>
    int callWithBody(int (SuperNodeSOAPProxy::*operation)(cv__RequiresAuthentication*, Response&),
                     const std::string& body, Response& response) {
        server.setReply(body);
        cv__RequiresAuthentication request;
        return (proxy.*operation)(&request, response);
    }

    RawHttpResponder server;
    CorvaneSOAPProxy proxy;
};

} // namespace Velmora::Testing
