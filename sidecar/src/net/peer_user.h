#pragma once

// Which OS user holds the other end of a loopback TCP connection. The other
// end's own socket is the one whose local address is the peer's and whose
// remote address is ours; the kernel names that socket's user when asked
// for it by its address pair over netlink (sock_diag), in microseconds
// however many sockets the machine holds. Where netlink is refused (a
// sandbox, a kernel without inet_diag) the user is read from the tables
// Linux keeps of every TCP socket of the network namespace, /proc/net/tcp
// (IPv4) and /proc/net/tcp6 (IPv6), which takes as long as those tables
// are: anyone on the machine can make them long.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <span>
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
// our end, `peer` theirs). An IPv4 pair is found whichever family the
// peer's socket is of (a dual-stack socket holds it v4-mapped), and a
// v4-mapped one too. None when no socket holds the pair (the peer has
// gone, or neither netlink nor /proc is there).
std::optional<Uid> peer_uid(const boost::asio::ip::tcp::endpoint& ours, const boost::asio::ip::tcp::endpoint& peer);

// What netlink alone tells of the peer's user, at once (microseconds, on
// the caller's thread, over a netlink socket the thread keeps): `known`
// false where only the tables could tell (netlink refused here), which
// async_peer_uid then reads off the caller's thread.
struct QuickPeerUid {
    bool known = false;
    std::optional<Uid> uid;
};
QuickPeerUid quick_peer_uid(const boost::asio::ip::tcp::endpoint& ours, const boost::asio::ip::tcp::endpoint& peer);

// quick_peer_uid of many connections at once: up to 64 questions go to the
// kernel in one send and their answers come back in one read. `out[i]`
// (of the same size) is for `ends[i]`.
struct PeerEnds {
    boost::asio::ip::tcp::endpoint ours, peer;
};
void quick_peer_uids(std::span<const PeerEnds> ends, std::span<QuickPeerUid> out);

// peer_uid for a caller on an I/O thread: where it has to read the tables,
// they are read on a thread of their own, and the answer comes back on the
// caller's executor.
boost::asio::awaitable<std::optional<Uid>> async_peer_uid(boost::asio::ip::tcp::endpoint ours,
                                                          boost::asio::ip::tcp::endpoint peer);

// How peer_uid finds the peer's socket in this process: netlink, or (where
// netlink is refused) the tables.
enum class PeerLookup { netlink, tables };
PeerLookup peer_lookup();

// For tests and benchmarks: peer_uid finds the socket only `way` (netlink
// with no fall-back to the tables; the tables as where netlink is
// refused), or, with none, as it finds the system.
void force_peer_lookup(std::optional<PeerLookup> way);

// This process's user, as its sockets are listed.
Uid own_uid();

}  // namespace corvid::sidecar::net
