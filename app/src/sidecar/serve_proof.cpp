#include "sidecar/serve_proof.h"

#include <strings.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "common/listener_proof.h"
#include "common/sidecar_protocol.h"
#include "sidecar/sidecar_api.h"

namespace corvid::supervisor {

namespace {

common::HttpRequest proof_request(std::uint16_t port, std::chrono::milliseconds timeout) {
    common::HttpRequest probe;
    probe.url = sidecar_url(port, sidecar_protocol::route::token_proof);
    probe.headers.emplace_back(std::string(sidecar_protocol::token_challenge_header), common::new_proof_challenge());
    probe.max_response_bytes = 4096;
    probe.timeout = timeout;
    return probe;
}

// "http://127.0.0.1:8765/…" → 8765; none for any other address.
std::optional<std::uint16_t> local_port_of(const std::string& url) {
    const std::string_view head = "http://127.0.0.1:";
    if (url.rfind(head, 0) != 0) return std::nullopt;
    std::uint32_t port = 0;
    std::size_t i = head.size(), digits = 0;
    for (; i < url.size() && url[i] >= '0' && url[i] <= '9' && digits < 6; ++i, ++digits)
        port = port * 10 + static_cast<std::uint32_t>(url[i] - '0');
    if (digits == 0 || port == 0 || port > 65535 || (i < url.size() && url[i] != '/')) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// Connections on which serve proved itself, kept for the requests after
// (each forwarded command would otherwise pay a connection and a proof).
// They are kept for one serve: its port and its token, which each spawn
// and each rotation has of its own, so a request under a new token or to a
// new port never goes over an earlier one's connection. A connection is
// taken by one request at a time; a request that finds none idle opens its
// own, which is kept after it too (up to `most_idle`).
class ProvenConnections {
public:
    std::unique_ptr<common::HttpConnection> take(std::uint16_t port, const std::string& token) {
        std::vector<std::unique_ptr<common::HttpConnection>> earlier;
        {
            std::lock_guard lock(mutex_);
            keep_for(port, token, earlier);
            if (!idle_.empty()) {
                auto kept = std::move(idle_.back());
                idle_.pop_back();
                return kept;
            }
        }
        auto fresh = std::make_unique<common::HttpConnection>();
        fresh->set_check(serve_token_check(port, token));
        return fresh;
    }

    // A connection whose request is done (one that failed has closed
    // itself: its next request opens and proves a new one).
    void give_back(std::uint16_t port, const std::string& token, std::unique_ptr<common::HttpConnection> connection) {
        std::lock_guard lock(mutex_);
        if (port != port_ || token != token_ || idle_.size() >= most_idle) return;
        idle_.push_back(std::move(connection));
    }

    // The connection on which a new serve (or a new token) was just
    // proven: it carries the first request under that token, which then
    // pays no connection and no proof of its own. The connections kept for
    // an earlier serve or token go.
    void adopt(std::uint16_t port, const std::string& token, std::unique_ptr<common::HttpConnection> connection) {
        std::vector<std::unique_ptr<common::HttpConnection>> earlier;
        std::lock_guard lock(mutex_);
        keep_for(port, token, earlier);
        if (idle_.size() < most_idle) idle_.push_back(std::move(connection));
    }

    void forget() {
        std::vector<std::unique_ptr<common::HttpConnection>> earlier;
        std::lock_guard lock(mutex_);
        earlier.swap(idle_);
        token_.clear();
        port_ = 0;
    }

private:
    // Under the mutex: the connections kept from now on are this serve's;
    // an earlier one's are handed to `earlier`, closed once it is let go.
    void keep_for(std::uint16_t port, const std::string& token,
                  std::vector<std::unique_ptr<common::HttpConnection>>& earlier) {
        if (port == port_ && token == token_) return;
        earlier.swap(idle_);
        port_ = port;
        token_ = token;
    }

    static constexpr std::size_t most_idle = 4;
    std::mutex mutex_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::vector<std::unique_ptr<common::HttpConnection>> idle_;
};

ProvenConnections& proven_connections() {
    static ProvenConnections kept;
    return kept;
}

}  // namespace

std::string not_our_serve_text(std::uint16_t port) {
    return fmt::format("port {} is held by a program that is not Corvid's serve", port);
}

common::ConnectionCheck serve_token_check(std::uint16_t port, std::string token) {
    common::ConnectionCheck check;
    const std::chrono::milliseconds probe_timeout{5000};
    check.probe = [port, probe_timeout](const common::ConnectionEnds&) {
        return std::optional<common::HttpRequest>(proof_request(port, probe_timeout));
    };
    check.verdict = [port, token = std::move(token)](const common::ConnectionEnds& ends,
                                                     const common::HttpRequest* probe,
                                                     const common::HttpResult* answer) -> std::string {
        const std::string refusal = not_our_serve_text(port);
        if (!probe || !answer) return refusal;
        if (!answer->replied()) return answer->error.empty() ? refusal : answer->error;
        auto body = nlohmann::json::parse(answer->body, nullptr, false);
        auto proof = body.is_object() ? body.find("proof") : body.end();
        if (!answer->success() || proof == body.end() || !proof->is_string()) return refusal;
        const std::string& challenge = probe->headers.back().second;
        const bool ours =
            common::listener_proof_matches(proof->get_ref<const std::string&>(), common::proof_label::token, token,
                                           challenge, common::end_text(ends.local_address, ends.local_port),
                                           common::end_text(ends.remote_address, ends.remote_port));
        return ours ? std::string() : refusal;
    };
    return check;
}

common::HttpResult send_to_serve(const common::HttpRequest& request) {
    const std::string* token = nullptr;
    for (const auto& [name, value] : request.headers) {
        if (strcasecmp(name.c_str(), std::string(sidecar_protocol::auth_header).c_str()) == 0) token = &value;
    }
    if (!token) return common::http_send(request);
    auto port = local_port_of(request.url);
    if (!port) {
        common::HttpResult refused;
        refused.outcome = common::HttpResult::Outcome::ClientError;
        refused.error = "the token goes to serve on 127.0.0.1 only";
        return refused;
    }
    auto connection = proven_connections().take(*port, *token);
    common::HttpResult result = connection->send(request);
    proven_connections().give_back(*port, *token, std::move(connection));
    return result;
}

void forget_serve_connections() { proven_connections().forget(); }

ServeProof prove_serve(std::uint16_t port, const std::string& token, std::chrono::milliseconds timeout) {
    // Whether a listener took the connection at all (it may answer nothing).
    auto answered = std::make_shared<bool>(false);
    common::ConnectionCheck check = serve_token_check(port, token);
    check.verdict = [answered, judge = check.verdict](const common::ConnectionEnds& ends,
                                                      const common::HttpRequest* probe,
                                                      const common::HttpResult* answer) {
        *answered = ends.local_port != 0 || (answer && answer->replied());
        return judge(ends, probe, answer);
    };
    auto connection = std::make_unique<common::HttpConnection>();
    connection->set_check(std::move(check));
    // Over the proven connection, once more: no token is needed for it.
    common::HttpResult again = connection->send(proof_request(port, timeout));
    if (!again.success()) return *answered ? ServeProof::refused : ServeProof::nobody;
    // Kept for the requests to this serve under this token (a connection
    // that replaces it later is checked as send_to_serve's are).
    connection->set_check(serve_token_check(port, token));
    proven_connections().adopt(port, token, std::move(connection));
    return ServeProof::proven;
}

}  // namespace corvid::supervisor
