#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvid::sidecar::net {
class UpstreamClient;
}

namespace corvid::sidecar::serve {

// What a replay of one captured HTTP request sends. It comes from our own
// proxies only and lives in memory only: the headers may hold credentials.
struct ReplayInfo {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The replay data a trusted record carries under its private key; none when
// it is not well formed.
std::optional<ReplayInfo> parse_replay(const nlohmann::json& j);

// The JSON-RPC answer to `id` in a reply body: JSON, or an event stream.
std::optional<nlohmann::json> find_answer(const std::string& body, const nlohmann::json& id);

// Keeps the replay data of the most recent captured requests and sends them
// again on request, as coroutines on the network thread, through one
// upstream client per origin.
class Replayer {
public:
    // `report` gets each outcome: {"trace_id","latency_ms","result_json","error_json"}.
    Replayer(boost::asio::any_io_executor executor, std::function<void(const nlohmann::json&)> report);
    ~Replayer();

    void remember(std::int64_t id, ReplayInfo info);
    const ReplayInfo* find(std::int64_t id) const;
    // Starts sending the request again; its outcome is reported when it comes.
    void start(std::int64_t id, const ReplayInfo& info);

private:
    boost::asio::any_io_executor executor_;
    std::function<void(const nlohmann::json&)> report_;
    std::map<std::int64_t, ReplayInfo> kept_;
    std::map<std::string, std::shared_ptr<net::UpstreamClient>> clients_;
};

}  // namespace corvid::sidecar::serve
