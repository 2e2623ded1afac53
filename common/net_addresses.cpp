/*
 * Lists the machine's IPv4 addresses from getifaddrs as LF-ended lines, leaving out loopback and
 * link-local ones; on failure it returns the errno text.
 */
#include "common/net_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>

#include "common/paths.h"

namespace corvid::common {

Result<std::string> ipv4_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return make_error(os_error_text(errno));
    std::string lines;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // Interfaces with no address, or with a non-IPv4 family, are passed over.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        const std::string_view address(text);
        // Loopback (127.x) and link-local (169.254.x) addresses are dropped.
        if (address.starts_with("127.") || address.starts_with("169.254.")) continue;
        lines.append(address);
        lines.push_back('\n');
    }
    ::freeifaddrs(list);
    return lines;
}

}  // namespace corvid::common
