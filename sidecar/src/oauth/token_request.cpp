/*
 * Sends an OAuth token request: it builds an HTTP/1.1 POST of the urlencoded form to the
 * configured token endpoint and sends it through the upstream client, bounded by a time limit and
 * a reply-size cap. It then hands the status and body to the codec, which reads them into a token.
 * Failures before any reply come back as text prefixed with "token endpoint: ".
 */
#include "oauth/token_request.h"

#include <boost/beast/http.hpp>

#include "net/upstream.h"
#include "net/upstream_client.h"
#include "oauth/codec.h"

namespace corvid::sidecar::oauth {

namespace http = boost::beast::http;

boost::asio::awaitable<Result<Token>> request_token(boost::asio::any_io_executor executor, const Config& config,
                                                    Form form, std::chrono::milliseconds limit) {
    auto up = net::parse_upstream(config.token_url);
    if (!up) co_return make_error("token endpoint: token_url is not an http or https URL");
    const std::string target =
        (up->path.empty() ? std::string("/") : up->path) + (up->query.empty() ? "" : "?" + up->query);
    auto basic = client_auth(config, form);
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.set(http::field::accept, "application/json");
    req.set(http::field::user_agent, "corvid-sidecar");
    if (basic) req.set(http::field::authorization, *basic);
    req.body() = form_body(form);
    // Sets Content-Length from the body just assigned, so the body must be in place first.
    req.prepare_payload();
    net::UpstreamClient client(executor, *up);
    auto reply = co_await client.send(std::move(req), limit, max_token_reply_bytes);
    if (!reply.replied) co_return make_error("token endpoint: " + reply.error);
    // The current time goes in so the codec can turn a relative expiry into an absolute one.
    co_return read_token_reply(reply.status, reply.body, unix_now(), config);
}

}  // namespace corvid::sidecar::oauth
