// The enumeration that the service's schema declares and no message uses, through the generated
// text codecs. (Derived requests made from the base by their xsi:type are covered by the stand-in's
// tests, which read every authenticated request that way.)

#include "webservices/CorvaneSOAPProxy.h"

#include <gtest/gtest.h>
#include <string>

using namespace Velmora;

TEST(Registry, ProxyConnectSettingWordsAndNumbers) {
    CorvaneSOAPProxy engine;
    struct Case {
        const char* text;
        int status;
        int value;
    };
    // The generated reader takes a number only within the table, strict mode or not; the writer
    // gives a value outside it as its number.
    const Case cases[] = {{"Off", SOAP_OK, 0},  {"ConnecteesOnly", SOAP_OK, 1}, {"Global", SOAP_OK, 2},
                          {"1", SOAP_OK, 1},    {"global", SOAP_TYPE, -1},      {"7", SOAP_TYPE, -1},
                          {"x7", SOAP_TYPE, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = static_cast<cv__ProxyConnectSetting>(-1);
        EXPECT_EQ(soap_s2cv__ProxyConnectSetting(&engine, c.text, &value), c.status);
        EXPECT_EQ(static_cast<int>(value), c.value);
        engine.error = SOAP_OK;
    }
    EXPECT_STREQ(soap_cv__ProxyConnectSetting2s(&engine, cv__ProxyConnectSetting::Global), "Global");
    EXPECT_STREQ(soap_cv__ProxyConnectSetting2s(&engine, static_cast<cv__ProxyConnectSetting>(7)), "7");
}
