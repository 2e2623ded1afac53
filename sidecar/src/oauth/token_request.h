#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

#include "common/result.h"
#include "oauth/oauth_client.h"

namespace corvid::sidecar::oauth {

// How long a token request may take, answer included.
inline constexpr std::chrono::milliseconds token_request_limit{10000};
// A token endpoint's answer is a few hundred bytes: a longer one than this
// is no answer.
inline constexpr std::size_t max_token_reply_bytes = 1u << 20;

// POSTs the form (with the client's credentials) to the configuration's
// token endpoint and reads the answer: the token, or the error text
// ("token endpoint: …"). Runs on `executor`, through the sidecar's
// upstream client.
boost::asio::awaitable<Result<Token>> request_token(boost::asio::any_io_executor executor, const Config& config,
                                                    Form form, std::chrono::milliseconds limit = token_request_limit);

}  // namespace corvid::sidecar::oauth
