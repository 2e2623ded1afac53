/*
 * Counts a listener's connections and the memory held for unauthenticated request bodies. admit
 * links a ConnectionSlot into order_ (oldest first) and counts it in per_peer_. The slot's
 * destructor, or make_room when it evicts the slot, removes it through forget. A BodyReservation
 * returns its bytes to bodies_ when it is destroyed or assigned over.
 */
#include "net/connections.h"

#include <sys/socket.h>

#include <algorithm>

namespace corvid::sidecar::net {

ConnectionSlot::ConnectionSlot(std::shared_ptr<Connections> owner, boost::asio::ip::address peer,
                               std::function<void()> close)
    : owner_(std::move(owner)), peer_(std::move(peer)), close_(std::move(close)) {}

ConnectionSlot::~ConnectionSlot() {
    // counted_ is false once make_room has evicted this slot, so its place in order_ is not erased
    // twice.
    if (counted_) owner_->forget(*this);
}

BodyReservation& BodyReservation::operator=(BodyReservation&& o) noexcept {
    if (this != &o) {
        if (owner_) owner_->bodies_ -= bytes_;
        owner_ = std::move(o.owner_);
        bytes_ = o.bytes_;
        o.bytes_ = 0;
    }
    return *this;
}

BodyReservation::~BodyReservation() {
    if (owner_) owner_->bodies_ -= bytes_;
}

void Connections::forget(ConnectionSlot& slot) {
    order_.erase(slot.place_);
    // A peer whose count drops to zero is erased, so per_peer_ holds only peers with live slots.
    if (auto it = per_peer_.find(slot.peer_); it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    slot.counted_ = false;
}

bool Connections::make_room(const boost::asio::ip::address* peer) {
    for (ConnectionSlot* slot : order_) {
        if (!slot->waiting_ || slot->authenticated_) continue;
        if (peer && slot->peer_ != *peer) continue;
        // close is moved out before forget, so the slot cannot call it a second time.
        auto close = std::move(slot->close_);
        forget(*slot);
        if (close) close();
        return true;
    }
    return false;
}

std::unique_ptr<ConnectionSlot> Connections::admit(const boost::asio::ip::address& peer, std::function<void()> close) {
    auto from_peer = per_peer_.find(peer);
    // With per_peer 3 and three slots from one peer, a fourth evicts that peer's oldest evictable
    // slot. That also frees a place toward total.
    if (from_peer != per_peer_.end() && from_peer->second >= limits_.per_peer && !make_room(&peer)) return nullptr;
    if (order_.size() >= limits_.total && !make_room(nullptr)) return nullptr;
    std::unique_ptr<ConnectionSlot> slot(new ConnectionSlot(shared_from_this(), peer, std::move(close)));
    slot->place_ = order_.insert(order_.end(), slot.get());
    ++per_peer_[peer];
    return slot;
}

std::optional<BodyReservation> Connections::reserve_body(std::size_t bytes) {
    // Comparing against the remaining budget avoids overflowing bodies_ + bytes. With a budget of
    // 100 and 60 held, a request for 41 is refused but one for 40 fits.
    if (bytes > limits_.unauthenticated_body_budget - bodies_) return std::nullopt;
    bodies_ += bytes;
    return BodyReservation(shared_from_this(), bytes);
}

std::size_t body_bound(std::optional<std::uint64_t> content_length, bool chunked, std::size_t limit) {
    if (content_length) return static_cast<std::size_t>(std::min<std::uint64_t>(*content_length, limit));
    return chunked ? limit : 0;
}

std::function<void()> shutdown_both(int native_handle) {
    return [native_handle] { ::shutdown(native_handle, SHUT_RDWR); };
}

}  // namespace corvid::sidecar::net
