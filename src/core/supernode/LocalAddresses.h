#pragma once
// The machine's IPv4 addresses as the central-server client and the user record see them: the
// platform's list (its up, non-loopback addresses, or 127.0.0.1 alone when there is none), unless
// a test set a list of its own (instances on one machine advertise 127.0.0.x addresses). Also the
// host part of a "host[:port]" setting.

#include <functional>
#include <string>
#include <vector>

namespace Velmora {

inline constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";

std::vector<std::string> getAdvertisedLocalAddresses();
// An empty function restores the platform's list.
void setAdvertisedLocalAddresses(std::function<std::vector<std::string>()> source);

// "host:443" -> "host", "[::1]:443" -> "::1", "host" -> "host".
std::string hostPartOf(const std::string& hostAndPort);
// True when the host of the URL is named by no_proxy / NO_PROXY ("*", a name, or a domain that
// the host ends in).
bool isNoProxyHost(const std::string& url);

} // namespace Velmora
