#pragma once

// The connections of one listener (serve's or the proxy's), on its network
// thread: at most `total` in all and `per_peer` from one address, and a
// budget for the bodies of unauthenticated requests held in memory. When a
// limit is reached, a new connection takes the place of the oldest one that
// is waiting for a request and has never shown a credential; with none
// such, the new one is closed. A client with the token therefore always
// gets a connection, however many half-sent requests are held open.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>

namespace corvid::sidecar::net {

struct ConnectionLimits {
    std::size_t total = 512;
    std::size_t per_peer = 256;
    // From the moment a request may start until its head has come.
    std::chrono::seconds header_time{10};
    std::size_t unauthenticated_body_budget = 64u << 20;
};

class Connections;

// One admitted connection. It leaves the count when it is destroyed, which
// must happen before its socket is closed.
class ConnectionSlot {
public:
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // Waiting for a request's head (only then can it make room for another).
    void set_waiting(bool waiting) { waiting_ = waiting; }
    // It showed a credential: it is never closed to make room.
    void set_authenticated() { authenticated_ = true; }
    bool authenticated() const { return authenticated_; }
    // The OS user at the other end, where the listener looked it up.
    void set_peer_user(unsigned int uid) { peer_user_ = uid; }
    std::optional<unsigned int> peer_user() const { return peer_user_; }
    Connections& connections() { return *owner_; }

private:
    friend class Connections;
    ConnectionSlot(std::shared_ptr<Connections> owner, boost::asio::ip::address peer, std::function<void()> close);

    std::shared_ptr<Connections> owner_;
    boost::asio::ip::address peer_;
    std::function<void()> close_;
    bool waiting_ = true;
    bool authenticated_ = false;
    bool counted_ = true;
    std::optional<unsigned int> peer_user_;
    std::list<ConnectionSlot*>::iterator place_;
};

// A share of the body budget, given back when destroyed.
class BodyReservation {
public:
    BodyReservation() = default;
    BodyReservation(std::shared_ptr<Connections> owner, std::size_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
    BodyReservation(BodyReservation&& o) noexcept : owner_(std::move(o.owner_)), bytes_(o.bytes_) { o.bytes_ = 0; }
    BodyReservation& operator=(BodyReservation&& o) noexcept;
    ~BodyReservation();

private:
    std::shared_ptr<Connections> owner_;
    std::size_t bytes_ = 0;
};

class Connections : public std::enable_shared_from_this<Connections> {
public:
    explicit Connections(ConnectionLimits limits = {}) : limits_(limits) {}

    const ConnectionLimits& limits() const { return limits_; }

    // A slot for a new connection from `peer`, making room if need be;
    // none when there is no room. `close` ends the connection (it is called
    // at most once, while the slot lives, to make room).
    std::unique_ptr<ConnectionSlot> admit(const boost::asio::ip::address& peer, std::function<void()> close);

    // `bytes` of the body budget, or none when the budget is spent.
    std::optional<BodyReservation> reserve_body(std::size_t bytes);

    std::size_t count() const { return order_.size(); }
    std::size_t bodies_held() const { return bodies_; }

private:
    friend class ConnectionSlot;
    friend class BodyReservation;
    // Closes the oldest waiting, unauthenticated connection (of `peer` when
    // given); whether there was one.
    bool make_room(const boost::asio::ip::address* peer);
    void forget(ConnectionSlot& slot);

    ConnectionLimits limits_;
    std::list<ConnectionSlot*> order_;  // oldest first
    std::map<boost::asio::ip::address, std::size_t> per_peer_;
    std::size_t bodies_ = 0;
};

// What a request's body can be, as its head tells: its Content-Length, up
// to `limit` for one sent in chunks, nothing for one with neither (GET,
// DELETE: a request has a body only when its head says so). What it
// reserves of the body budget.
std::size_t body_bound(std::optional<std::uint64_t> content_length, bool chunked, std::size_t limit);

// A `close` for admit(): shuts the socket down both ways, so that whatever
// waits on it ends; the socket itself is closed by its owner.
std::function<void()> shutdown_both(int native_handle);

}  // namespace corvid::sidecar::net
