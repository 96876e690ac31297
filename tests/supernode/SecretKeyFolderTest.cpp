// The folder that holds the secret key is the user's alone, however it comes to be made: also when
// the configuration folder above it is missing too, and whatever the umask lets through.

#include "supernode/SecretStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace Velmora;
using namespace Velmora::Testing;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous); }

private:
    mode_t previous;
};

} // namespace

TEST(SecretKeyFolder, IsMadePrivateWhetherOrNotTheConfigurationFolderExists) {
    struct Case {
        mode_t umask;
        bool configFolderExists; // $XDG_CONFIG_HOME itself
    };
    const std::vector<Case> cases = {{0000, false}, {0022, false}, {0002, false},
                                     {0000, true},  {0022, true},  {0077, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.umask) + (c.configFolderExists ? " with" : " without") +
                     " the configuration folder");
        TempDir scratch;
        const std::string configHome = scratch.str() + "/config";
        if (c.configFolderExists) {
            ASSERT_EQ(::mkdir(configHome.c_str(), 0755), 0);
        }
        const std::string folder = configHome + "/Corvane";
        {
            UmaskScope mask(c.umask);
            SecretStore store(FilePath(folder + "/secret.key"));
            std::string plain;
            ASSERT_TRUE(store.unprotect(store.protect("value", "name"), "name", plain));
            EXPECT_EQ(plain, "value");
        }
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(folder + "/secret.key"), 0600u);
    }
}
