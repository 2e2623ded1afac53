#pragma once

// The sinks a capture process reports to, each with a bounded queue of its
// own on a thread of its own (see BatchSender).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "sinks/record_sink.h"

namespace corvid::sidecar {

// POST http://127.0.0.1:P/inject {"traces":[…]} to a running serve, with
// the capture secret when there is one (serve then takes replay data).
std::unique_ptr<RecordSink> serve_sink(unsigned short port, std::string capture_secret, std::size_t capacity,
                                       std::chrono::milliseconds gather);

// Writes records to the store at `db` on a writer of the capture's own;
// none (and a line on standard error) when the store cannot be opened.
std::unique_ptr<RecordSink> store_sink(const std::filesystem::path& db, std::size_t capacity,
                                       std::chrono::milliseconds gather);

// POST U/api/traces {"traces":[…]} with `X-API-Key`, without our private keys.
std::unique_ptr<RecordSink> aggregator_sink(const std::string& base_url, std::string api_key, std::size_t capacity,
                                            std::chrono::milliseconds gather);

}  // namespace corvid::sidecar
