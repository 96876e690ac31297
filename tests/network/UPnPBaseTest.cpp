// The mapper's own rules, with the router faked behind its four router operations: the status
// after each outcome, the rule file, and which recorded rules a registration removes. The real
// router is tested in the lab (network/lab).

#include "network/UPnP.h"
#include "platform/Exceptions.h"
#include "support/TempDir.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

class FakeRouterMapper : public UPnPBase {
public:
    using UPnPBase::UPnPBase;
    ~FakeRouterMapper() override = default;

    bool routerPresent = true;
    std::string address = "192.168.1.20";
    std::set<uint32_t> refused;
    std::vector<std::string> calls;

protected:
    std::string findDevices(int) override {
        calls.push_back("find");
        if (!routerPresent)
            THROW_EXCEPTION(UPnPException(false, "Error UPNP1: Failed to find valid UPnP IGD device"));
        return address;
    }
    void removePortMapping(const std::string& ip, uint32_t port) override {
        calls.push_back("remove " + ip + ":" + std::to_string(port));
    }
    void addPortMapping(uint32_t port) override {
        calls.push_back("add " + std::to_string(port));
        if (refused.count(port))
            THROW_EXCEPTION(UPnPException(true, "refused " + std::to_string(port)));
    }
    void freeDevices() override { calls.push_back("free"); }
};

class UPnPBaseTest : public ::testing::Test {
protected:
    std::string record() const {
        const fs::path file = folder.path() / "upnprule.dat";
        return fs::exists(file) ? Testing::TempDir::read(file) : "(none)";
    }
    // The registration's failure text, empty when it mapped everything.
    static std::string registration(FakeRouterMapper& mapper, const std::vector<uint32_t>& ports) {
        try {
            mapper.registerPorts(ports, 10);
            return "";
        } catch (UPnPException& e) {
            return e.getMessage();
        }
    }
    Testing::TempDir folder;
    FakeRouterMapper mapper{FilePath(folder.str() + "/upnprule.dat")};
};

TEST_F(UPnPBaseTest, EachOutcomeSetsItsStatusAndRecord) {
    struct Case {
        const char* name;
        bool router;
        std::set<uint32_t> refused;
        std::string failure;
        int32_t code;
        std::string record;
    };
    const std::vector<Case> cases = {
        {"no router",
         false,
         {},
         "Error UPNP1: Failed to find valid UPnP IGD device",
         PortMapper::NOT_TRIED,
         "(none)"},
        {"all mapped", true, {}, "", PortMapper::ALL_MAPPED, "192.168.1.20:6600,6601"},
        {"one refused", true, {6600}, "refused 6600; ", PortMapper::SOME_FAILED, "192.168.1.20:6601"},
        {"all refused", true, {6600, 6601}, "refused 6600; refused 6601; ", PortMapper::ALL_FAILED, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.write("upnprule.dat", "192.168.1.20:6600,6601");
        if (!c.router)
            fs::remove(folder.path() / "upnprule.dat");
        mapper.routerPresent = c.router;
        mapper.refused = c.refused;
        EXPECT_EQ(registration(mapper, {6600, 6601}), c.failure);
        std::string text = "unset";
        EXPECT_EQ(mapper.getStatus(&text), c.code);
        EXPECT_EQ(text, c.failure);
        EXPECT_EQ(record(), c.record);
    }
}

TEST_F(UPnPBaseTest, ARegistrationRemovesTheRecordedRulesThatAreNoLongerRight) {
    // Another address: every recorded port goes first, in the file's order.
    folder.write("upnprule.dat", "10.0.0.5:6601,6600,80");
    EXPECT_EQ(registration(mapper, {6600}), "");
    EXPECT_EQ(mapper.calls, (std::vector<std::string>{"find", "remove 10.0.0.5:6601", "remove 10.0.0.5:6600",
                                                      "remove 10.0.0.5:80", "add 6600"}));
    // The same address: only the port no longer wanted; the router found before is let go first.
    folder.write("upnprule.dat", "192.168.1.20:6601,6600");
    mapper.calls.clear();
    EXPECT_EQ(registration(mapper, {6600}), "");
    EXPECT_EQ(mapper.calls,
              (std::vector<std::string>{"free", "find", "remove 192.168.1.20:6601", "add 6600"}));
    EXPECT_EQ(record(), "192.168.1.20:6600");
    // The erasure removes what is recorded and the record; the status stays.
    mapper.calls.clear();
    mapper.removePreviousMappings();
    EXPECT_EQ(mapper.calls, (std::vector<std::string>{"remove 192.168.1.20:6600"}));
    EXPECT_EQ(record(), "(none)");
    std::string text;
    EXPECT_EQ(mapper.getStatus(&text), PortMapper::ALL_MAPPED);
}

} // namespace
} // namespace Velmora
