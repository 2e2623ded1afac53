#pragma once

// A child's events read on an event loop (the back end's service loop),
// with no thread waiting for them.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "common/process.h"

namespace corvid::supervisor {

using ChildEventHandler = std::function<void(std::optional<common::ProcessEvent>)>;

// Calls `deliver` on `loop` with each of the channel's events in order,
// then once with none when the channel has closed. The loop runs one
// handler at a time (one thread, or a strand).
inline void read_events_on(boost::asio::any_io_executor loop, std::shared_ptr<common::EventChannel> events,
                           ChildEventHandler deliver) {
    struct Reading {
        std::shared_ptr<common::EventChannel> events;  // dropped at the close
        ChildEventHandler deliver;
        bool done = false;
    };
    auto reading = std::make_shared<Reading>(Reading{events, std::move(deliver)});
    auto drain = [](const std::shared_ptr<Reading>& r) {
        if (r->done) return;
        bool closed = false;
        while (auto event = r->events->try_recv(&closed)) r->deliver(std::move(event));
        if (!closed) return;
        r->done = true;
        r->events.reset();
        r->deliver(std::nullopt);
    };
    // The channel keeps the reading until it has closed and is dropped.
    events->set_listener([loop, reading, drain] { boost::asio::post(loop, [reading, drain] { drain(reading); }); });
}

}  // namespace corvid::supervisor
