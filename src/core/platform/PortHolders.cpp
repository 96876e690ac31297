/*
 * Finds out which process holds a TCP or UDP port by reading the proc file system. findPortHolder
 * first looks for the port in the socket tables, which give the owner's uid and the socket's
 * inode, and then searches the processes' open descriptors for a link to that inode.
 * describePortHolder turns the result into words and says less when only the user is known.
 * Nothing is cached, so the answer describes the moment of the call.
 */
#include "platform/PortHolders.h"

#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace Velmora::Platform {

namespace {

// The rows of one socket table: "sl local rem st tx:rx tr:tm retrnsmt uid timeout inode ...".
// The port is the hexadecimal part after the colon of the local address.
bool findInTable(const std::string& file, PortProtocol protocol, uint32_t port, uint32_t& uid,
                 std::string& inode) {
    // A table that cannot be opened yields no lines and ends as not found.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, owner, timeout, node;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner >>
              timeout >> node))
            continue;
        // With the local address "0100007F:1F90" the part after the colon is 1F90, hexadecimal for
        // 8080. IPv6 rows differ only in the longer address before it.
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos)
            continue;
        unsigned long localPort = 0;
        try {
            localPort = std::stoul(local.substr(colon + 1), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        // A TCP port is held by the socket that listens on it (0A); a UDP port by any socket bound to it.
        if (localPort != port || (protocol == PortProtocol::TCP && state != "0A"))
            continue;
        try {
            uid = static_cast<uint32_t>(std::stoul(owner));
        } catch (const std::exception&) {
            continue;
        }
        inode = node;
        return true;
    }
    return false;
}

std::string userName(uint32_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_name)
        return result->pw_name;
    // A uid without an entry in the user database is shown as its number.
    return std::to_string(uid);
}

} // namespace

PortHolder findPortHolder(PortProtocol protocol, uint32_t port, const std::string& procRoot) {
    PortHolder holder;
    std::string inode;
    const std::string base = procRoot + "/net/" + (protocol == PortProtocol::TCP ? "tcp" : "udp");
    // The IPv6 table is searched second; a socket that serves both families through an IPv6
    // address is listed only there.
    if (!findInTable(base, protocol, port, holder.uid, inode) &&
        !findInTable(base + "6", protocol, port, holder.uid, inode))
        return holder;
    // From here on the port counts as held, even if the search below finds no process, because the
    // uid is already known from the table.
    holder.found = true;
    const std::string target = "socket:[" + inode + "]";
    DIR* processes = ::opendir(procRoot.c_str());
    if (!processes)
        return holder;
    while (dirent* process = ::readdir(processes)) {
        const std::string name = process->d_name;
        // Only folders named by digits alone are processes; proc holds much else.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fdFolder = procRoot + "/" + name + "/fd";
        DIR* descriptors = ::opendir(fdFolder.c_str());
        if (!descriptors)
            continue; // another user's process
        bool holds = false;
        while (dirent* descriptor = ::readdir(descriptors)) {
            if (descriptor->d_name[0] == '.')
                continue;
            char link[128];
            const ssize_t length =
                ::readlink((fdFolder + "/" + descriptor->d_name).c_str(), link, sizeof link - 1);
            // readlink adds no terminating zero, so the string is built from the length. A
            // descriptor that was closed meanwhile gives -1 and is passed over.
            if (length > 0 && std::string(link, static_cast<size_t>(length)) == target) {
                holds = true;
                break;
            }
        }
        ::closedir(descriptors);
        if (holds) {
            holder.pid = std::stoi(name);
            std::ifstream comm(procRoot + "/" + name + "/comm");
            std::getline(comm, holder.command);
            // Processes can share a socket, as after a fork; the first one met is reported.
            break;
        }
    }
    ::closedir(processes);
    return holder;
}

std::string describePortHolder(PortProtocol protocol, uint32_t port, const std::string& procRoot) {
    const PortHolder holder = findPortHolder(protocol, port, procRoot);
    if (!holder.found)
        return "";
    // The socket is in the table but no process could be matched to it, as happens when the
    // descriptors of another user's process cannot be read.
    if (holder.pid < 0)
        return "a program of user " + userName(holder.uid);
    // Gives for example "server (process 812, user daemon)"; an empty command name becomes "a
    // program".
    return (holder.command.empty() ? std::string("a program") : holder.command) + " (process " +
           std::to_string(holder.pid) + ", user " + userName(holder.uid) + ")";
}

} // namespace Velmora::Platform
