#include "net/peer_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvid::sidecar::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An end as the kernel prints it: each 32-bit word of the address (in
// network order in memory) as the number it is in this machine's order,
// "%08X", then ":%04X" and the port.
std::string table_key(const tcp::endpoint& end) {
    std::string key;
    auto words = [&](const unsigned char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 4) {
            std::uint32_t word = 0;
            std::memcpy(&word, bytes + i, 4);
            fmt::format_to(std::back_inserter(key), "{:08X}", word);
        }
    };
    if (end.address().is_v4()) {
        auto b = end.address().to_v4().to_bytes();
        words(b.data(), b.size());
    } else {
        auto b = end.address().to_v6().to_bytes();
        words(b.data(), b.size());
    }
    fmt::format_to(std::back_inserter(key), ":{:04X}", end.port());
    return key;
}

// The uid on `line` when it is the pair's, the socket not in TIME_WAIT.
// A line: "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode …".
std::optional<Uid> match_line(std::string_view line, std::string_view own, std::string_view other) {
    std::array<std::string_view, 8> fields;
    std::size_t n = 0;
    for (std::size_t at = 0; n < fields.size();) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) break;
        auto end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        fields[n++] = line.substr(at, end - at);
        at = end;
        if (n == 3 && (fields[1] != own || fields[2] != other)) return std::nullopt;
    }
    if (n < fields.size() || fields[3] == "06") return std::nullopt;
    Uid uid = 0;
    auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || end != fields[7].data() + fields[7].size()) return std::nullopt;
    return uid;
}

// The table at `path`, looked through line by line as it is read and left
// at the pair's line: the kernel writes the table as it is read, so the
// rest of it is never made.
std::optional<Uid> scan_file(const char* path, std::string_view own, std::string_view other) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<Uid> found;
    std::string held;
    std::array<char, 65536> buf;
    for (;;) {
        ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
        // A line cut by the read waits for its end.
        if (!held.empty()) {
            auto nl = chunk.find('\n');
            held.append(chunk.substr(0, nl));
            if (nl == std::string_view::npos) continue;
            if ((found = match_line(held, own, other))) break;
            held.clear();
            chunk.remove_prefix(nl + 1);
        }
        for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
            if ((found = match_line(chunk.substr(0, nl), own, other))) break;
            chunk.remove_prefix(nl + 1);
        }
        if (found) break;
        held.assign(chunk);
    }
    ::close(fd);
    return found;
}

// A file descriptor closed when it goes.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// What the kernel said of one address pair over netlink.
enum class Said {
    found,    // a socket holds it: `uid`
    absent,   // no socket holds it (or one in TIME_WAIT, which belongs to nobody)
    refused,  // netlink or its TCP half is not to be had in this process
    failed,   // this one question went wrong (no memory, no descriptor left)
};
struct Answer {
    Said said;
    Uid uid = 0;
};

bool is_refusal(int error) {
    return error == EPERM || error == EACCES || error == EPROTONOSUPPORT || error == EAFNOSUPPORT ||
           error == EOPNOTSUPP || error == ENOSYS;
}

// The address of `end` as inet_diag_sockid holds it: network order, IPv4 in
// the first word.
void put_address(const tcp::endpoint& end, __be32 (&to)[4]) {
    if (end.address().is_v4()) {
        auto b = end.address().to_v4().to_bytes();
        std::memcpy(to, b.data(), b.size());
    } else {
        auto b = end.address().to_v6().to_bytes();
        std::memcpy(to, b.data(), b.size());
    }
}

// An end of the socket the kernel described, a v4-mapped address as the
// IPv4 one it stands for.
tcp::endpoint end_of(unsigned char family, const __be32 (&address)[4], __be16 port) {
    asio::ip::address a;
    if (family == AF_INET) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), address, b.size());
        a = asio::ip::address_v4(b);
    } else {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), address, b.size());
        asio::ip::address_v6 six(b);
        if (six.is_v4_mapped())
            a = asio::ip::make_address_v4(asio::ip::v4_mapped, six);
        else
            a = six;
    }
    return {a, ntohs(port)};
}

// Whether two ends are one: address and port, an IPv6 address's scope
// (which the kernel's description has no room for) aside.
bool same_end(const tcp::endpoint& a, const tcp::endpoint& b) {
    if (a.port() != b.port() || a.address().is_v4() != b.address().is_v4()) return false;
    if (a.address().is_v4()) return a.address() == b.address();
    return a.address().to_v6().to_bytes() == b.address().to_v6().to_bytes();
}

// One question to the kernel: the TCP socket whose own end is `own` and
// whose other end is `other` (both of one family, v4-mapped ones already
// made IPv4). The kernel looks the pair up as it does for an arriving
// packet, so an IPv4 pair is found in an IPv6 socket too; when no connected
// socket has it, that lookup may give a listener on `own`, which the
// reply's own pair tells apart.
struct Question {
    nlmsghdr head;
    inet_diag_req_v2 req;
};
static_assert(sizeof(Question) == NLMSG_ALIGN(sizeof(Question)), "questions are sent back to back");

Question question(std::uint32_t seq, const tcp::endpoint& own, const tcp::endpoint& other) {
    Question ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.head.nlmsg_seq = seq;
    ask.req.sdiag_family = own.address().is_v4() ? AF_INET : AF_INET6;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0U;
    ask.req.id.idiag_sport = htons(own.port());
    ask.req.id.idiag_dport = htons(other.port());
    put_address(own, ask.req.id.idiag_src);
    put_address(other, ask.req.id.idiag_dst);
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return ask;
}

// The kernel's reply `h` to the question of the pair `own`, `other`; none
// when it is no reply to speak of (an acknowledgement).
std::optional<Answer> reply(const nlmsghdr* h, const tcp::endpoint& own, const tcp::endpoint& other) {
    if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Answer{Said::failed};
        int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (error == 0) return std::nullopt;
        if (error == ENOENT) return Answer{Said::absent};
        return Answer{is_refusal(error) ? Said::refused : Said::failed};
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->idiag_family != AF_INET && m->idiag_family != AF_INET6) return std::nullopt;
    if (!same_end(end_of(m->idiag_family, m->id.idiag_src, m->id.idiag_sport), own) ||
        !same_end(end_of(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport), other))
        return Answer{Said::absent};
    // A socket in TIME_WAIT belongs to nobody any more, and the lookup may
    // give a listener or a connection request (the states after CLOSING) on
    // `own`: none of them is the peer's socket.
    if (m->idiag_state == TCP_TIME_WAIT || m->idiag_state == TCP_LISTEN || m->idiag_state > TCP_CLOSING)
        return Answer{Said::absent};
    return Answer{Said::found, m->idiag_uid};
}

// The questions of `pairs` (own, other), asked in one send with the
// sequence numbers from `seq`: answers[i] for pairs[i], `failed` for one
// the kernel did not answer (its reply lost to a full receive buffer).
void ask_kernel_on(int fd, std::uint32_t seq, std::span<const std::pair<tcp::endpoint, tcp::endpoint>> pairs,
                   std::span<Answer> answers) {
    std::vector<Question> asks;
    asks.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        asks.push_back(question(seq + static_cast<std::uint32_t>(i), pairs[i].first, pairs[i].second));
        answers[i] = {Said::failed};
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, asks.data(), asks.size() * sizeof(Question), 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        for (auto& a : answers) a = {is_refusal(errno) ? Said::refused : Said::failed};
        return;
    }

    // The kernel answers while it takes the questions, so every answer is
    // there when sendto returns: never wait for one. Each answer is a
    // datagram of its own, taken many at a time. An answer to an earlier
    // question left on the kept socket is passed over.
    constexpr std::size_t room = 1024, at_once = 64;
    alignas(nlmsghdr) std::array<char, room * at_once> buf;  // left unset: each read fills its part
    std::array<iovec, at_once> parts;
    std::array<mmsghdr, at_once> messages;
    std::size_t open = pairs.size();
    for (std::size_t reads = 0; open > 0 && reads < 4 + pairs.size(); ++reads) {
        const std::size_t want = std::min(at_once, open + 1);
        for (std::size_t i = 0; i < want; ++i) {
            parts[i] = {buf.data() + i * room, room};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int got;
        do {
            got = ::recvmmsg(fd, messages.data(), static_cast<unsigned int>(want), MSG_DONTWAIT, nullptr);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            if (is_refusal(errno))
                for (auto& a : answers)
                    if (a.said == Said::failed) a = {Said::refused};
            return;
        }
        for (int i = 0; i < got; ++i) {
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
            auto len = messages[i].msg_len;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data() + i * room); NLMSG_OK(h, len);
                 h = NLMSG_NEXT(h, len)) {
                std::uint32_t at = h->nlmsg_seq - seq;
                if (at >= pairs.size() || answers[at].said != Said::failed) continue;
                if (auto a = reply(h, pairs[at].first, pairs[at].second)) {
                    answers[at] = *a;
                    --open;
                }
            }
        }
    }
}

// This thread's netlink socket, kept between questions: a listener asks
// once for every connection it accepts, and another user's flood of
// connections should cost it as little as it can.
struct KeptNetlink {
    int fd = -1;
    std::uint32_t seq = 0;
    ~KeptNetlink() { drop(); }
    void drop() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Asks the kernel the questions of `pairs` over this thread's kept socket.
void ask_kernel(std::span<const std::pair<tcp::endpoint, tcp::endpoint>> pairs, std::span<Answer> answers) {
    thread_local KeptNetlink kept;
    if (kept.fd < 0) {
        kept.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (kept.fd < 0) {
            for (auto& a : answers) a = {is_refusal(errno) ? Said::refused : Said::failed};
            return;
        }
    }
    ask_kernel_on(kept.fd, kept.seq + 1, pairs, answers);
    kept.seq += static_cast<std::uint32_t>(pairs.size());
    // Whatever went wrong may have left the socket out of step (an answer
    // unread): the next question gets a new one.
    for (const auto& a : answers) {
        if (a.said == Said::failed || a.said == Said::refused) {
            kept.drop();
            break;
        }
    }
}

Answer ask_kernel(const tcp::endpoint& own, const tcp::endpoint& other) {
    std::pair<tcp::endpoint, tcp::endpoint> pair{own, other};
    Answer a{Said::failed};
    ask_kernel({&pair, 1}, {&a, 1});
    return a;
}

tcp::endpoint mapped(const tcp::endpoint& e) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, e.address().to_v4()), e.port()};
}

tcp::endpoint unmapped(const tcp::endpoint& e) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()), e.port()};
}

bool is_mapped(const tcp::endpoint& e) { return e.address().is_v6() && e.address().to_v6().is_v4_mapped(); }

// The peer's socket in the tables: its own end is `peer`, its other end
// `ours`. An IPv4 pair is looked for in both forms (a dual-stack socket
// lists it v4-mapped in tcp6), and a v4-mapped one too.
std::optional<Uid> in_tables(const tcp::endpoint& ours, const tcp::endpoint& peer) {
    auto in = [](const char* path, const tcp::endpoint& own, const tcp::endpoint& other) {
        return scan_file(path, table_key(own), table_key(other));
    };
    if (ours.address().is_v4() && peer.address().is_v4()) {
        if (auto uid = in("/proc/net/tcp", peer, ours)) return uid;
        return in("/proc/net/tcp6", mapped(peer), mapped(ours));
    }
    if (is_mapped(ours) && is_mapped(peer)) {
        if (auto uid = in("/proc/net/tcp", unmapped(peer), unmapped(ours))) return uid;
    }
    return in("/proc/net/tcp6", peer, ours);
}

// The pair to ask the kernel for the peer's socket (its own end, its other
// end), v4-mapped pairs as IPv4 ones; none for a pair of two families,
// which no socket holds.
std::optional<std::pair<tcp::endpoint, tcp::endpoint>> peer_pair(const tcp::endpoint& ours, const tcp::endpoint& peer) {
    if (is_mapped(ours) && is_mapped(peer)) return std::pair{unmapped(peer), unmapped(ours)};
    if (ours.address().is_v4() != peer.address().is_v4()) return std::nullopt;
    return std::pair{peer, ours};
}

// The peer's socket asked of the kernel.
Answer ask_for_peer(const tcp::endpoint& ours, const tcp::endpoint& peer) {
    auto pair = peer_pair(ours, peer);
    if (!pair) return {Said::absent};
    return ask_kernel(pair->first, pair->second);
}

enum class Way { unknown, netlink, tables };
std::atomic<Way> found_way{Way::unknown};
std::atomic<Way> forced_way{Way::unknown};

// Whether netlink answers here, found by asking it for a connection made
// for the purpose: a kernel without the TCP half of inet_diag says "no such
// socket" to every question, which only a socket known to be there tells
// apart. Unknown when the connection could not be made.
Way try_netlink() {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0 || client.fd < 0) return Way::unknown;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener.fd, 1) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
        return Way::unknown;
    int rc;
    do {
        rc = ::connect(client.fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    } while (rc != 0 && errno == EINTR);
    sockaddr_in from{};
    size = sizeof from;
    if (rc != 0 || ::getsockname(client.fd, reinterpret_cast<sockaddr*>(&from), &size) != 0) return Way::unknown;
    auto end = [](const sockaddr_in& a) {
        return tcp::endpoint(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
    };
    Answer a = ask_kernel(end(from), end(at));
    if (a.said == Said::failed) return Way::unknown;
    return a.said == Said::found && a.uid == ::geteuid() ? Way::netlink : Way::tables;
}

Way way_here() {
    if (Way forced = forced_way.load(std::memory_order_relaxed); forced != Way::unknown) return forced;
    Way way = found_way.load(std::memory_order_acquire);
    if (way != Way::unknown) return way;
    way = try_netlink();
    if (way != Way::unknown) found_way.store(way, std::memory_order_release);
    return way;
}

QuickPeerUid quick_lookup(const tcp::endpoint& ours, const tcp::endpoint& peer) {
    if (way_here() == Way::tables) return {};
    Answer a = ask_for_peer(ours, peer);
    switch (a.said) {
        case Said::found: return {true, a.uid};
        case Said::absent: return {true, std::nullopt};
        case Said::refused: found_way.store(Way::tables, std::memory_order_release); break;
        case Said::failed: break;
    }
    // Forced to netlink, its failure is the answer.
    if (forced_way.load(std::memory_order_relaxed) == Way::netlink) return {true, std::nullopt};
    return {};
}

void quick_lookups(std::span<const PeerEnds> ends, std::span<QuickPeerUid> out) {
    for (auto& o : out) o = {};
    if (way_here() == Way::tables) return;
    constexpr std::size_t at_once = 64;
    std::array<std::pair<tcp::endpoint, tcp::endpoint>, at_once> pairs;
    std::array<std::size_t, at_once> of;
    std::array<Answer, at_once> answers;
    for (std::size_t from = 0; from < ends.size(); from += at_once) {
        std::size_t n = 0;
        for (std::size_t i = from; i < std::min(ends.size(), from + at_once); ++i) {
            if (auto pair = peer_pair(ends[i].ours, ends[i].peer)) {
                pairs[n] = *pair;
                of[n++] = i;
            } else {
                out[i] = {true, std::nullopt};
            }
        }
        if (n == 0) continue;
        ask_kernel(std::span(pairs.data(), n), std::span(answers.data(), n));
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = of[k];
            switch (answers[k].said) {
                case Said::found: out[i] = {true, answers[k].uid}; break;
                case Said::absent: out[i] = {true, std::nullopt}; break;
                // Asked alone, as any other lookup (the tables, where netlink
                // was refused).
                case Said::refused:
                case Said::failed: out[i] = quick_lookup(ends[i].ours, ends[i].peer); break;
            }
        }
    }
}

// The one thread that reads the tables for async_peer_uid.
asio::thread_pool& table_reader() {
    static asio::thread_pool pool(1);
    return pool;
}

}  // namespace

std::optional<Uid> uid_in_table(std::string_view table, const tcp::endpoint& own, const tcp::endpoint& other) {
    const std::string own_key = table_key(own), other_key = table_key(other);
    while (!table.empty()) {
        auto nl = table.find('\n');
        if (auto uid = match_line(table.substr(0, nl), own_key, other_key)) return uid;
        if (nl == std::string_view::npos) break;
        table.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

std::optional<Uid> peer_uid(const tcp::endpoint& ours, const tcp::endpoint& peer) {
    if (QuickPeerUid quick = quick_lookup(ours, peer); quick.known) return quick.uid;
    return in_tables(ours, peer);
}

asio::awaitable<std::optional<Uid>> async_peer_uid(tcp::endpoint ours, tcp::endpoint peer) {
    if (QuickPeerUid quick = quick_lookup(ours, peer); quick.known) co_return quick.uid;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Uid>)>(
        [ours, peer](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(table_reader(), [ours, peer, handler = std::move(handler), work = std::move(work)]() mutable {
                std::optional<Uid> uid = in_tables(ours, peer);
                asio::post(work.get_executor(),
                           [handler = std::move(handler), uid]() mutable { std::move(handler)(uid); });
            });
        },
        asio::use_awaitable);
}

QuickPeerUid quick_peer_uid(const tcp::endpoint& ours, const tcp::endpoint& peer) { return quick_lookup(ours, peer); }

void quick_peer_uids(std::span<const PeerEnds> ends, std::span<QuickPeerUid> out) { quick_lookups(ends, out); }

PeerLookup peer_lookup() { return way_here() == Way::tables ? PeerLookup::tables : PeerLookup::netlink; }

void force_peer_lookup(std::optional<PeerLookup> way) {
    Way forced = !way ? Way::unknown : *way == PeerLookup::netlink ? Way::netlink : Way::tables;
    forced_way.store(forced, std::memory_order_relaxed);
}

Uid own_uid() { return ::geteuid(); }

}  // namespace corvid::sidecar::net
