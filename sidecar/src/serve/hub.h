#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace corvid::sidecar::serve {

// One text message of the live feed, shared by every client it goes to.
using Frame = std::shared_ptr<const std::string>;

// A live-feed client as the hub sees it.
class FeedClient {
public:
    virtual ~FeedClient() = default;
    // Queues the frames; never blocks. May end the client (it then leaves).
    virtual void send(const std::vector<Frame>& frames) = 0;
};

// The clients of the live feed. Lives on the network thread.
class Hub {
public:
    void join(FeedClient* c) { clients_.insert(c); }
    void leave(FeedClient* c) { clients_.erase(c); }
    std::size_t size() const { return clients_.size(); }

    void broadcast(const Frame& frame) { broadcast(std::vector<Frame>{frame}); }
    void broadcast(const std::vector<Frame>& frames) {
        // A send may end a client, which leaves the set: walk a copy.
        std::vector<FeedClient*> now(clients_.begin(), clients_.end());
        for (auto* c : now) {
            if (clients_.count(c)) c->send(frames);
        }
    }

private:
    std::set<FeedClient*> clients_;
};

}  // namespace corvid::sidecar::serve
