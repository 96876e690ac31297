#pragma once
// A network of the calling process's own with only the loopback interface, up: a machine that is
// not on any network. Root makes a network namespace; another user a user namespace with it, where
// the kernel allows that. Call it in a forked child, or in a test process that starts nothing
// that needs the machine's network afterwards.

#include <string>

namespace Velmora::Testing {

// True when the process now sees only loopback; otherwise false with the reason in why.
bool enterLoopbackOnlyNetwork(std::string& why);

} // namespace Velmora::Testing
