/*
 * Answers which local addresses to advertise and whether a URL's host is exempt from the proxy.
 * The address source is shared state behind sourceLock, while the exemption is read from the
 * environment at each call. Both the URL and the no_proxy entries go through lower and hostPartOf,
 * so that they compare in the same form.
 */
#include "supernode/LocalAddresses.h"

#include "platform/Mutex.h"
#include "platform/Sockets.h"

#include <cctype>
#include <cstdlib>

namespace Velmora {

namespace {
Mutex& sourceLock() {
    static Mutex mutex;
    return mutex;
}
std::function<std::vector<std::string>()> addressSource;

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Cuts the authority out of the URL, then drops the user part and the port: "me@host:8443/a" gives
// "host". A missing scheme is accepted.
std::string urlHost(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (size_t at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    return hostPartOf(authority);
}
} // namespace

std::vector<std::string> getAdvertisedLocalAddresses() {
    std::function<std::vector<std::string>()> source;
    {
        // Only the copy is made under the lock; the source runs after it is released, so it may
        // itself call setAdvertisedLocalAddresses.
        FunctionMutexLock guard(sourceLock());
        source = addressSource;
    }
    if (source)
        return source();
    std::vector<std::string> addresses = Platform::getLocalIPAddresses();
    // A machine with only loopback (a laptop offline, a container) still has buddies on it: two
    // installations there reach each other on 127.0.0.1, which is what they are told then.
    if (addresses.empty())
        addresses.push_back(LOOPBACK_ADDRESS);
    return addresses;
}

void setAdvertisedLocalAddresses(std::function<std::vector<std::string>()> source) {
    FunctionMutexLock guard(sourceLock());
    addressSource = std::move(source);
}

std::string hostPartOf(const std::string& hostAndPort) {
    // A bracketed address without its closing bracket yields everything after the opening one.
    if (!hostAndPort.empty() && hostAndPort[0] == '[') {
        size_t close = hostAndPort.find(']');
        return close == std::string::npos ? hostAndPort.substr(1) : hostAndPort.substr(1, close - 1);
    }
    size_t colon = hostAndPort.find(':');
    if (colon == std::string::npos || hostAndPort.find(':', colon + 1) != std::string::npos)
        return hostAndPort; // no port, or a bare IPv6 address
    return hostAndPort.substr(0, colon);
}

bool isNoProxyHost(const std::string& url) {
    const char* value = std::getenv("no_proxy");
    // The lower-case variable wins; an empty one counts as unset.
    if (!value || !*value)
        value = std::getenv("NO_PROXY");
    if (!value || !*value)
        return false;
    const std::string host = lower(urlHost(url));
    std::string list = value;
    size_t position = 0;
    while (position <= list.size()) {
        size_t comma = list.find(',', position);
        std::string entry =
            list.substr(position, comma == std::string::npos ? std::string::npos : comma - position);
        // One past the end finishes the loop after the last entry; a trailing comma just adds an
        // empty entry, which is skipped.
        position = comma == std::string::npos ? list.size() + 1 : comma + 1;
        size_t first = entry.find_first_not_of(" \t");
        size_t last = entry.find_last_not_of(" \t");
        if (first == std::string::npos)
            continue;
        entry = lower(entry.substr(first, last - first + 1));
        if (entry == "*")
            return true;
        // A port in the entry is ignored, and a leading dot too, so ".lan" also matches the host
        // "lan" itself.
        entry = hostPartOf(entry);
        if (!entry.empty() && entry[0] == '.')
            entry = entry.substr(1);
        // The dot test keeps matches to whole labels: "lan" matches "nas.lan" but not "mylan".
        if (host == entry || (host.size() > entry.size() &&
                              host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                              host[host.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

} // namespace Velmora
