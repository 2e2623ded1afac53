// The token against another OS user on serve's port, end to end: the real
// corvid-sidecar under the real supervisor, and a stranger (nobody, through
// setpriv or runuser) that holds the port before the start, or wins it when
// serve crashes. The stranger logs every byte it is sent and answers every
// request with a made-up proof. It must never see a token or a captured
// text, and once it lets go and serve has the port, no token of an earlier
// spawn works.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

#include "common/http_client.h"
#include "common/listener_proof.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/sidecar_protocol.h"
#include "common/testing/other_user.h"
#include "common/testing/test_support.h"
#include "sidecar/serve_proof.h"
#include "sidecar/sidecar_api.h"
#include "sidecar/supervisor.h"
#include "sidecar/token.h"

namespace corvid::supervisor {
namespace {

using namespace std::chrono_literals;

// Holds 127.0.0.1:<port> (trying every millisecond until it has it), writes each
// chunk it receives as "bytes <hex>" and answers each with a made-up proof;
// lets the port go once it has been asked for a proof `release_after` times.
constexpr const char* stranger_script = R"JS(
const net = require("net");
const port = Number(process.argv[1]), releaseAfter = Number(process.argv[2]);
const body = JSON.stringify({ ok: true, proof: "0".repeat(64) });
const answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + body.length + "\r\n\r\n" + body;
const open = new Set();
let asked = 0;
const server = net.createServer((c) => {
  open.add(c);
  c.on("close", () => open.delete(c));
  c.on("error", () => {});
  c.on("data", (d) => {
    process.stdout.write("bytes " + d.toString("hex") + "\n");
    c.write(answer);
    if (d.toString("latin1").includes("/token-proof") && ++asked === releaseAfter) {
      server.close();
      for (const o of open) o.destroy();
      process.stdout.write("released\n");
      setTimeout(() => process.exit(0), 200);
    }
  });
});
server.on("error", () => setTimeout(() => { server.close(); server.listen(port, "127.0.0.1"); }, 1));
server.on("listening", () => process.stdout.write("holding\n"));
server.listen(port, "127.0.0.1");
)JS";

std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The stranger's process and what it logged.
class Stranger {
public:
    Stranger(const std::vector<std::string>& as_nobody, std::uint16_t port, int release_after) {
        common::Command cmd;
        cmd.program = as_nobody.front();
        cmd.args.assign(as_nobody.begin() + 1, as_nobody.end());
        cmd.args.insert(cmd.args.end(),
                        {"node", "-e", stranger_script, std::to_string(port), std::to_string(release_after)});
        cmd.cwd = "/";
        auto spawned = common::spawn(cmd);
        EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
        if (!spawned) return;
        child_ = std::move(spawned->child);
        reader_ = std::thread([this, events = spawned->events] {
            while (auto ev = events->recv()) {
                std::lock_guard lock(mutex_);
                if (ev->kind == common::ProcessEvent::Kind::Stdout) {
                    if (ev->text.rfind("bytes ", 0) == 0) received_ += unhex(ev->text.substr(6));
                    if (ev->text == "holding") holding_ = true;
                    if (ev->text == "released") released_ = true;
                }
                if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
            }
        });
    }
    ~Stranger() {
        if (child_) (void)child_->kill();
        if (reader_.joinable()) reader_.join();
    }
    bool holding() const {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    bool released() const {
        std::lock_guard lock(mutex_);
        return released_;
    }
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    std::unique_ptr<common::Child> child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    bool holding_ = false, released_ = false;
    std::string received_;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

long status_with(std::uint16_t port, std::string_view method, std::string_view path, const std::string& token,
                 std::optional<std::string> body = std::nullopt) {
    common::HttpRequest r;
    r.method = std::string(method);
    r.url = sidecar_url(port, path);
    with_auth_header(r, token);
    if (body) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = std::move(body);
    }
    r.timeout = 10s;
    // Sent as anyone who holds the token would: without asking for a proof.
    return common::http_send(r).status;
}

class StrangerOnThePort : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        auto words = corvid::testing::as_nobody(why);
        if (!words) GTEST_SKIP() << "no second user to play the stranger: " << why;
        if (!std::filesystem::exists("/usr/bin/node") && !std::filesystem::exists("/usr/local/bin/node"))
            GTEST_SKIP() << "node is not installed";
        nobody_ = *words;
        install_token_key(std::string(64, '7'));
        common::set_executable_dir_override(std::filesystem::path(CORVID_SIDECAR_BIN).parent_path());
        sidecar_stop_requested.store(false);
        sidecar_restart_count.store(0);
        context_.log = [this](std::string_view prefix, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(prefix) + std::string(message));
        };
        context_.emit = [this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard lock(mutex_);
            events_.emplace_back(name, payload);
        };
        context_.loop = loop_.get_executor();
        context_.timings.max_restarts = 10;
        loop_thread_ = std::thread([this] { loop_.run(); });
        port_ = corvid::testing::free_loopback_port();
        settings_.ws_port = port_;
        settings_.db_path = (dir_ / "traces.db").string();
    }
    void TearDown() override {
        stop_sidecar(*context_.handle);
        (void)wait_for_monitor_idle(5s);
        work_.reset();
        loop_.stop();
        if (loop_thread_.joinable()) loop_thread_.join();
    }

    std::size_t count(const std::string& event) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e.first == event;
        return n;
    }
    bool proven_with(const std::string& token) {
        auto s = context_.auth->snapshot();
        return s.proven && s.token == token;
    }
    // A record with `text` in it, stored by serve and sent on its feed.
    void capture(const std::string& text) {
        nlohmann::json rec = {
            {"session_id", "s"},    {"ts", 1.0},     {"direction", "client->server"},  {"transport", "stdio"},
            {"method", "ping"},     {"msg_id", "1"}, {"params_json", json_text(text)}, {"result_json", nullptr},
            {"error_json", nullptr}};
        const std::string token = context_.auth->snapshot().token;
        EXPECT_EQ(status_with(port_, "POST", sidecar_protocol::route::inject_batch, token,
                              nlohmann::json{{"traces", {rec}}}.dump()),
                  200);
    }
    static std::string json_text(const std::string& text) { return nlohmann::json{{"secret", text}}.dump(); }

    void expect_nothing_leaked(const Stranger& stranger, const std::vector<std::string>& tokens,
                               const std::string& captured) {
        const std::string seen = stranger.received();
        EXPECT_NE(seen.find("/token-proof"), std::string::npos) << seen;
        for (const auto& t : tokens) EXPECT_EQ(seen.find(t), std::string::npos) << "a token reached the stranger";
        EXPECT_EQ(seen.find(captured), std::string::npos) << "captured text reached the stranger";
        EXPECT_EQ(seen.find(sidecar_protocol::auth_header), std::string::npos) << seen;
    }

    std::vector<std::string> nobody_;
    corvid::testing::TempDir dir_;
    SidecarContext context_;
    SidecarSettings settings_;
    std::uint16_t port_ = 0;
    boost::asio::io_context loop_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(loop_)};
    std::thread loop_thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

TEST_F(StrangerOnThePort, OneListeningBeforeTheStartGetsNoTokenAndServeTakesThePortAfterIt) {
    Stranger stranger(nobody_, port_, 2);
    ASSERT_TRUE(wait_until([&] { return stranger.holding(); }));
    start_serve_supervision(context_, settings_);
    const std::string token = context_.auth->snapshot().token;
    // The stranger is asked to prove itself, cannot, and the page is told.
    ASSERT_TRUE(wait_until([&] { return count(sidecar_unproven_event) == 1; }));
    EXPECT_FALSE(context_.auth->snapshot().proven);
    EXPECT_EQ(get_sidecar_auth(context_)->at("token"), "");
    // It lets go; serve (still waiting for its port) takes it and proves itself.
    ASSERT_TRUE(wait_until([&] { return stranger.released(); }));
    ASSERT_TRUE(wait_until([&] { return proven_with(token); }));
    EXPECT_EQ(count(sidecar_ready_event), 1u);
    EXPECT_EQ(get_sidecar_auth(context_)->at("token"), token);
    const std::string captured = "text-only-serve-may-see-" + common::new_proof_challenge().substr(0, 16);
    capture(captured);
    EXPECT_EQ(status_with(port_, "GET", sidecar_protocol::route::sessions, token), 200);
    expect_nothing_leaked(stranger, {token}, captured);
}

TEST_F(StrangerOnThePort, OneWinningThePortAtACrashGetsNoTokenAndTheEarlierSpawnsTokenIsRefused) {
    start_serve_supervision(context_, settings_);
    const std::string first = context_.auth->snapshot().token;
    ASSERT_TRUE(wait_until([&] { return proven_with(first); }));
    const std::string captured = "text-only-serve-may-see-" + common::new_proof_challenge().substr(0, 16);
    capture(captured);

    // The stranger's bind loop runs while serve holds the port; serve is
    // killed, and the stranger wins the port before the respawn has it.
    Stranger stranger(nobody_, port_, 2);
    std::this_thread::sleep_for(300ms);  // its loop is running
    std::vector<std::string> spawned = {first};
    // Crashes until the stranger wins the race for the port (the respawn
    // may take it back first).
    for (int crash = 0; crash < 5 && !stranger.holding(); ++crash) {
        const std::string before = context_.auth->snapshot().token;
        auto child = context_.handle->take();
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->kill());
        ASSERT_TRUE(wait_until([&] {
            const auto now = context_.auth->snapshot();
            return stranger.holding() || (now.token != before && now.proven);
        }));
        if (!stranger.holding()) spawned.push_back(context_.auth->snapshot().token);
    }
    if (!stranger.holding()) GTEST_SKIP() << "the respawned serve took the port back each time";
    ASSERT_TRUE(wait_until([&] { return count(sidecar_unproven_event) >= 1; }));
    const std::string second = context_.auth->snapshot().token;
    for (const auto& earlier : spawned) EXPECT_NE(second, earlier);
    EXPECT_EQ(get_sidecar_auth(context_)->at("token"), "");

    ASSERT_TRUE(wait_until([&] { return stranger.released(); }));
    ASSERT_TRUE(wait_until([&] { return proven_with(second); }));
    EXPECT_EQ(get_sidecar_auth(context_)->at("token"), second);
    // Whatever the stranger learnt before, the first spawn's token is dead.
    for (const auto& earlier : spawned) {
        EXPECT_EQ(status_with(port_, "GET", sidecar_protocol::route::sessions, earlier), 403);
        EXPECT_EQ(status_with(port_, "POST", sidecar_protocol::route::rotate_token, earlier,
                              nlohmann::json{{"token", std::string(64, 'e')}}.dump()),
                  403);
    }
    EXPECT_EQ(status_with(port_, "GET", sidecar_protocol::route::sessions, second), 200);
    spawned.push_back(second);
    expect_nothing_leaked(stranger, spawned, captured);
}

}  // namespace
}  // namespace corvid::supervisor
