#pragma once

// Which OS user holds the other end of a loopback TCP connection. Linux
// lists every TCP socket of the network namespace, with the user that
// opened it, in /proc/net/tcp (IPv4) and /proc/net/tcp6 (IPv6); the other
// end's own socket is the line whose local address is the peer's and whose
// remote address is ours.

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

namespace corvid::sidecar::net {

using Uid = unsigned int;

// In the text of one such table, the uid of the socket whose own end is
// `own` and whose other end is `other`; none when no line has that pair (a
// socket in TIME_WAIT belongs to nobody and is passed over). `own` and
// `other` must be of the table's family: IPv4 for /proc/net/tcp, IPv6 (a
// v4-mapped address included) for /proc/net/tcp6.
std::optional<Uid> uid_in_table(std::string_view table, const boost::asio::ip::tcp::endpoint& own,
                                const boost::asio::ip::tcp::endpoint& other);

// The uid of the process at the other end of a connection we hold (`ours`
// our end, `peer` theirs), read from /proc/net/tcp and /proc/net/tcp6 and
// stopping at the line found. An IPv4 pair is looked for in both forms (a
// dual-stack socket lists it v4-mapped in tcp6), and a v4-mapped one too.
// None when neither table has it (the peer has gone, or /proc is not there).
std::optional<Uid> peer_uid(const boost::asio::ip::tcp::endpoint& ours, const boost::asio::ip::tcp::endpoint& peer);

// This process's user, as its sockets are listed.
Uid own_uid();

}  // namespace corvid::sidecar::net
