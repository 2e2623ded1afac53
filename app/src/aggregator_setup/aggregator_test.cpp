#include "aggregator_setup/aggregator.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/testing/test_http_server.h"
#include "common/testing/test_support.h"

namespace corvid::aggregator_setup {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One call of the fake docker, from its log.
struct DockerCall {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const DockerCall&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DockerCall& c) {
    return os << nlohmann::json(c.args).dump() << " in " << c.cwd;
}

// A scripted answer of the fake docker to one kind of call.
struct Scripted {
    std::string out;
    std::string err;
    int code = 0;
};

// Sets a variable of the real environment (the spawned docker inherits it)
// for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The application data folder under a temporary folder and the fake docker
// first on PATH, its log and scripted answers in the temporary folder too.
class FakeDockerTest : public ::testing::Test {
protected:
    FakeDockerTest()
        : appdata_("APPDATA", (tmp_ / "appdata").string()),
          path_("PATH", fs::path(CORVID_FAKE_DOCKER).parent_path().string() + ":" + real_path()),
          log_("FAKE_DOCKER_LOG", (tmp_ / "docker-log.jsonl").string()),
          script_dir_("FAKE_DOCKER_DIR", (tmp_ / "docker").string()) {
        fs::create_directories(tmp_ / "docker");
        fs::create_directories(tmp_ / "appdata");
    }

    ~FakeDockerTest() override {
        // A stand-in left running by a failed test.
        const fs::path pid_file = tmp_ / "docker" / "standin.pid";
        if (fs::exists(pid_file)) {
            const int pid = std::atoi(read_file(pid_file).c_str());
            if (pid > 0) ::kill(pid, SIGTERM);
        }
    }

    static std::string real_path() {
        const char* p = std::getenv("PATH");
        return p ? p : "/usr/bin:/bin";
    }

    void script(const std::string& name, const Scripted& s) {
        write_file(tmp_ / "docker" / (name + ".out"), s.out);
        write_file(tmp_ / "docker" / (name + ".err"), s.err);
        write_file(tmp_ / "docker" / (name + ".code"), std::to_string(s.code));
    }

    std::vector<DockerCall> calls() const {
        std::vector<DockerCall> out;
        const std::string log = read_file(tmp_ / "docker-log.jsonl");
        std::size_t at = 0;
        while (at < log.size()) {
            const auto lf = log.find('\n', at);
            const auto line = nlohmann::json::parse(log.substr(at, lf - at));
            out.push_back({line["args"].get<std::vector<std::string>>(), line["cwd"].get<std::string>()});
            at = lf == std::string::npos ? log.size() : lf + 1;
        }
        return out;
    }

    fs::path agg_dir() const { return tmp_ / "appdata" / "dev.corvid.app" / "aggregator"; }
    fs::path compose_path() const { return agg_dir() / "docker-compose.yml"; }
    DockerCall in_dir(std::vector<std::string> args) const { return {std::move(args), agg_dir().string()}; }
    static DockerCall in_none(std::vector<std::string> args) { return {std::move(args), fs::current_path().string()}; }

    TempDir tmp_;
    EnvVar appdata_;
    EnvVar path_;
    EnvVar log_;
    EnvVar script_dir_;
};

DeployConfig config_of(const std::string& json_text) {
    const auto value = nlohmann::json::parse(json_text);
    json::ValueReader reader(value);
    return read_deploy_config(reader);
}

std::string file_of(std::string_view pw, std::string_view image, std::uint16_t port, std::string_view key) {
    return compose_file(pw, image, port, key);
}

// ---------------------------------------------------------------------------
// Deployment against the fake docker.

struct DeployCase {
    std::string name;
    std::optional<std::string> earlier_file;
    std::string config;
    std::map<std::string, Scripted> scripted;
    // The reply: the API key, or the error text.
    std::optional<std::string> api_key;
    std::string error;
    // The file afterwards (none: no file).
    std::optional<std::string> file;
    std::vector<std::vector<std::string>> calls;  // all in the aggregator folder
    std::vector<std::string> file_holds;
};

const std::string default_img(default_image());
const std::vector<std::string> up = {"compose", "up", "-d"};
const std::vector<std::string> down = {"compose", "down"};
const std::string refused_key = "invalid api_key: only letters, digits and . _ ~ - are allowed";

const DeployCase deploy_cases[] = {
    {"FirstDeployment",
     std::nullopt,
     R"({"port":8800,"api_key":"key1","pg_password":"pw1"})",
     {},
     "key1",
     "",
     file_of("pw1", default_img, 8800, "key1"),
     {up},
     {"      PORT: \"8800\"\n", "      - \"8800:8800\"\n"}},
    {"SecondKeepsEarlierPasswordAndKey",
     file_of("pw1", "img:1", 8080, "key1"),
     R"({"port":9000,"api_key":"key2","pg_password":"pw2","image":"img:2"})",
     {},
     "key1",
     "",
     file_of("pw1", "img:2", 9000, "key1"),
     {up},
     {}},
    {"EmptyEarlierKeyWinsQuotesStripped",
     "      POSTGRES_PASSWORD: \"\"pw0\"\"\r\n      MCP_API_KEY: \"\"\r\n",
     R"({"port":8800,"api_key":"key2","pg_password":"pw2"})",
     {},
     "",
     "",
     file_of("pw0", default_img, 8800, ""),
     {up},
     {}},
    {"EarlierFileWithoutKeyLine",
     "      POSTGRES_PASSWORD: \"pw0\"\n",
     R"({"port":8800,"api_key":"key2","pg_password":"pw2"})",
     {},
     "key2",
     "",
     file_of("pw0", default_img, 8800, "key2"),
     {up},
     {}},
    {"ImageNull",
     std::nullopt,
     R"({"port":1,"api_key":"k","pg_password":"p","image":null})",
     {},
     "k",
     "",
     file_of("p", default_img, 1, "k"),
     {up},
     {}},
    {"ImageText",
     std::nullopt,
     R"({"port":1,"api_key":"k","pg_password":"p","image":"ghcr.io/x/agg@sha256:ab"})",
     {},
     "k",
     "",
     file_of("p", "ghcr.io/x/agg@sha256:ab", 1, "k"),
     {up},
     {}},
    {"ImageEmptyWrittenAsItIs",
     std::nullopt,
     R"({"port":1,"api_key":"k","pg_password":"p","image":""})",
     {},
     "k",
     "",
     file_of("p", "", 1, "k"),
     {up},
     {"    image: \n"}},
    {"UpFailsThenDown",
     std::nullopt,
     R"({"port":8800,"api_key":"k","pg_password":"p"})",
     {{"compose-up", {"", "boom", 1}}, {"compose-down", {"", "also failed", 1}}},
     std::nullopt,
     "docker compose up failed:\nboom",
     file_of("p", default_img, 8800, "k"),
     {up, down},
     {}},
    {"RefusesKeyThatAddsLines",
     std::nullopt,
     R"({"port":8800,"api_key":"x\"\n    privileged: true\n#","pg_password":"p"})",
     {},
     std::nullopt,
     refused_key,
     std::nullopt,
     {},
     {}},
    {"RefusesSuchKeyFoundInEarlierFile",
     "      MCP_API_KEY: \"x\"privileged\"\n",
     R"({"port":8800,"api_key":"k","pg_password":"p"})",
     {},
     std::nullopt,
     refused_key,
     "      MCP_API_KEY: \"x\"privileged\"\n",
     {},
     {}},
    {"RefusesPassword",
     std::nullopt,
     R"({"port":8800,"api_key":"k","pg_password":"a@b:c"})",
     {},
     std::nullopt,
     "invalid pg_password: only letters, digits and . _ ~ - are allowed",
     std::nullopt,
     {},
     {}},
    {"RefusesImage",
     std::nullopt,
     R"({"port":8800,"api_key":"k","pg_password":"p","image":"img\n  privileged"})",
     {},
     std::nullopt,
     "invalid image reference",
     std::nullopt,
     {},
     {}},
    {"GivenBadKeyUnusedWhenEarlierKeyWins",
     "      MCP_API_KEY: \"old\"\n",
     R"({"port":8800,"api_key":"x\"y","pg_password":"p"})",
     {},
     "old",
     "",
     file_of("p", default_img, 8800, "old"),
     {up},
     {}},
};

class DeployTest : public FakeDockerTest, public ::testing::WithParamInterface<DeployCase> {};

TEST_P(DeployTest, ChoosesWritesAndRuns) {
    const auto& c = GetParam();
    if (c.earlier_file) {
        fs::create_directories(agg_dir());
        write_file(compose_path(), *c.earlier_file);
    }
    for (const auto& [name, s] : c.scripted) script(name, s);

    const auto result = aggregator_deploy(config_of(c.config));

    if (c.api_key) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->api_key, *c.api_key);
        EXPECT_EQ(result->log, " Container aggregator-aggregator-1  Started\n");
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    if (c.file) {
        EXPECT_EQ(read_file(compose_path()), *c.file);
        for (const auto& line : c.file_holds) EXPECT_NE(c.file->find(line), std::string::npos) << line;
    } else {
        EXPECT_FALSE(fs::exists(compose_path()));
        EXPECT_FALSE(fs::exists(agg_dir())) << "a refused deployment makes nothing";
    }
    std::vector<DockerCall> expected;
    for (const auto& args : c.calls) expected.push_back(in_dir(args));
    EXPECT_EQ(calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Aggregator, DeployTest, ::testing::ValuesIn(deploy_cases),
                         [](const auto& info) { return info.param.name; });

TEST_F(FakeDockerTest, DeployWritesPrivateFileInPrivateFolder) {
    ASSERT_TRUE(aggregator_deploy(config_of(R"({"port":8800,"api_key":"k","pg_password":"p"})")));
    struct stat st {};
    ASSERT_EQ(::stat(compose_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600);
    ASSERT_EQ(::stat(agg_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700);
    // An earlier file of another mode is made private too.
    ::chmod(compose_path().c_str(), 0644);
    ASSERT_TRUE(aggregator_deploy(config_of(R"({"port":8800,"api_key":"k","pg_password":"p"})")));
    ASSERT_EQ(::stat(compose_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600);
}

TEST_F(FakeDockerTest, UnreadableEarlierFileIsNoErrorAndTheWriteDecides) {
    // A folder where the file should be: not read, and the write fails.
    fs::create_directories(compose_path());
    const auto result = aggregator_deploy(config_of(R"({"port":8800,"api_key":"k","pg_password":"p"})"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("(os error"), std::string::npos) << result.error();
    EXPECT_TRUE(calls().empty());
}

TEST_F(FakeDockerTest, EarlierFileNotUtf8IsIgnored) {
    fs::create_directories(agg_dir());
    write_file(compose_path(), "      MCP_API_KEY: \"old\xFF\"\n");
    const auto result = aggregator_deploy(config_of(R"({"port":8800,"api_key":"k","pg_password":"p"})"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->api_key, "k");
}

// ---------------------------------------------------------------------------
// The other docker commands.

TEST_F(FakeDockerTest, DownAnswersNullAndKeepsTheFile) {
    fs::create_directories(agg_dir());
    write_file(compose_path(), "x");
    EXPECT_TRUE(aggregator_down());
    EXPECT_TRUE(fs::exists(compose_path()));

    script("compose-down", {"half", " down", 1});
    const auto failed = aggregator_down();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "docker compose down failed:\nhalf down");
    EXPECT_TRUE(fs::exists(compose_path()));
    EXPECT_EQ(calls(), (std::vector<DockerCall>{in_dir(down), in_dir(down)}));
}

TEST_F(FakeDockerTest, ComposeRunningNeedsSuccessAndOutput) {
    const std::pair<Scripted, bool> cases[] = {
        {{" \n\t\n", "", 0}, false},        {{"", "", 0}, false},
        {{"3f2a9c81d4e7\n", "", 0}, true},  {{"", "3f2a9c81d4e7\n", 0}, true},
        {{"3f2a9c81d4e7\n", "", 1}, false},
    };
    for (const auto& [s, expected] : cases) {
        script("compose-ps", s);
        EXPECT_EQ(aggregator_compose_running(), expected) << nlohmann::json(s.out + s.err).dump() << " " << s.code;
    }
    EXPECT_EQ(calls().back(), in_dir({"compose", "ps", "-q"}));
}

TEST_F(FakeDockerTest, DockerStatus) {
    const std::vector<std::string> version = {"version", "--format", "{{.Server.Version}}"};
    struct Case {
        Scripted version;
        std::optional<Scripted> client;
        DockerStatus expected;
        std::vector<DockerCall> calls;
    };
    const Case cases[] = {
        {{"27.1.1\n", "", 0}, std::nullopt, {true, true, "27.1.1"}, {in_none(version)}},
        {{"", "Cannot connect to the Docker daemon", 1},
         Scripted{"Docker version 27.1.1, build 6312585\n", "", 0},
         {true, false, ""},
         {in_none(version), in_none({"--version"})}},
        {{"", "", 1}, Scripted{"", "", 127}, {false, false, ""}, {in_none(version), in_none({"--version"})}},
    };
    for (const auto& c : cases) {
        fs::remove(tmp_ / "docker-log.jsonl");
        script("version", c.version);
        if (c.client) script("client-version", *c.client);
        EXPECT_EQ(aggregator_docker_status(), c.expected);
        EXPECT_EQ(calls(), c.calls);
    }
    EXPECT_EQ(to_json(DockerStatus{true, false, ""}).dump(), R"({"installed":true,"running":false,"version":""})");
}

TEST_F(FakeDockerTest, NoDockerOnPath) {
    EnvVar no_docker("PATH", (tmp_ / "empty").string());
    const std::string not_found = "failed to run docker: No such file or directory (os error 2)";
    EXPECT_EQ(aggregator_docker_status(), (DockerStatus{false, false, ""}));
    const auto deployed = aggregator_deploy(config_of(R"({"port":8800,"api_key":"k","pg_password":"p"})"));
    ASSERT_FALSE(deployed);
    EXPECT_EQ(deployed.error(), not_found);
    const auto downed = aggregator_down();
    ASSERT_FALSE(downed);
    EXPECT_EQ(downed.error(), not_found);
    EXPECT_FALSE(aggregator_compose_running());
}

TEST_F(FakeDockerTest, RunDockerJoinsOutputsAndDecodesLossily) {
    script("other", {"out\xFF", "err\n", 3});
    const auto ran = run_docker({"info", "a b"});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_FALSE(ran->success);
    EXPECT_EQ(ran->output,
              "out\xEF\xBF\xBD"
              "err\n");
    EXPECT_EQ(calls(), (std::vector<DockerCall>{in_none({"info", "a b"})}));
}

TEST_F(FakeDockerTest, FolderCannotBeMade) {
    write_file(tmp_ / "appdata" / "dev.corvid.app", "a file in the folder's place");
    const auto deployed = aggregator_deploy(config_of(R"({"port":8800,"api_key":"k","pg_password":"p"})"));
    ASSERT_FALSE(deployed);
    EXPECT_NE(deployed.error().find("(os error"), std::string::npos) << deployed.error();
    EXPECT_FALSE(aggregator_down());
    EXPECT_FALSE(aggregator_compose_running());
    EXPECT_TRUE(calls().empty());
}

// ---------------------------------------------------------------------------
// The whole road with the stand-in that the fake docker starts.

TEST_F(FakeDockerTest, DeployStartsAnAggregatorThatAnswersUntilDown) {
    EnvVar standin("FAKE_DOCKER_AGGREGATOR", CORVID_FAKE_AGGREGATOR);
    EnvVar start_time("FAKE_DOCKER_START_MS", "300");
    const auto port = testing::free_loopback_port();
    const std::string url = "http://localhost:" + std::to_string(port);

    const auto deployed = aggregator_deploy(
        config_of(R"({"port":)" + std::to_string(port) + R"(,"api_key":"team-key","pg_password":"p"})"));
    ASSERT_TRUE(deployed) << deployed.error();

    bool healthy = false;
    for (const auto until = std::chrono::steady_clock::now() + 15s;
         !healthy && std::chrono::steady_clock::now() < until;) {
        healthy = aggregator_health(url);
        if (!healthy) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(healthy) << read_file(tmp_ / "docker" / "standin.log");
    EXPECT_TRUE(aggregator_compose_running());

    // It holds the deployment's key.
    common::HttpRequest get;
    get.url = url + "/api/traces?limit=5";
    EXPECT_EQ(common::http_send(get).status, 401);
    get.headers.emplace_back("X-API-Key", "team-key");
    const auto listed = common::http_send(get);
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(nlohmann::json::parse(listed.body).at("ok"), true);

    ASSERT_TRUE(aggregator_down());
    EXPECT_FALSE(aggregator_health(url));
    EXPECT_FALSE(aggregator_compose_running());
}

// ---------------------------------------------------------------------------
// Texts.

TEST(ComposeEnvValueTest, FindsTheFirstExactLine) {
    struct Case {
        std::string text;
        std::string key;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"a: 1\r\n  MCP_API_KEY: \"abc\"\r\nb: 2\r\n", "MCP_API_KEY", "abc"},
        {"MCP_API_KEY:\"abc\"\n", "MCP_API_KEY", std::nullopt},
        {"OLD_MCP_API_KEY: \"abc\"\n", "MCP_API_KEY", std::nullopt},
        {"MCP_API_KEY_2: \"abc\"\n", "MCP_API_KEY", std::nullopt},
        {"mcp_api_key: \"abc\"\n", "MCP_API_KEY", std::nullopt},
        {"MCP_API_KEY: \"first\"\nMCP_API_KEY: \"second\"\n", "MCP_API_KEY", "first"},
        {"  POSTGRES_PASSWORD:   \"\"pw\"\"  \n", "POSTGRES_PASSWORD", "pw"},
        {"MCP_API_KEY: \"\"\n", "MCP_API_KEY", ""},
        {"MCP_API_KEY: 'q'\n", "MCP_API_KEY", "'q'"},
        {"MCP_API_KEY: a\"b\"\"", "MCP_API_KEY", "a\"b"},
        {"MCP_API_KEY: ", "MCP_API_KEY", std::nullopt},  // trimmed, the space goes
        {"", "MCP_API_KEY", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(compose_env_value(c.text, c.key), c.expected) << c.text;
}

TEST(ComposeFileTest, MatchesTheGoldenFile) {
    const std::string golden = read_file(fs::path(CORVID_TESTDATA) / "docker-compose.golden.yml");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(compose_file("s3cret.pw-1", "registry.example.net/team/aggregator:1.2", 8800,
                           "0123456789abcdef0123456789abcdef"),
              golden);
}

// A call's JSON reaches the dispatcher parsed, where a key given twice is
// already one; the reader of the text refuses it.
TEST(DeployConfigTest, TextWithAKeyTwiceIsRefused) {
    json::TextReader reader(R"({"port":8080,"api_key":"k","api_key":"k2","pg_password":"p"})");
    try {
        (void)read_deploy_config(reader);
        ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("duplicate field `api_key`"), std::string::npos) << e.what();
    }
}

TEST(DeployResultTest, KeysInOrder) {
    EXPECT_EQ(to_json(DeployResult{"log", "k"}).dump(), R"({"log":"log","api_key":"k"})");
}

// ---------------------------------------------------------------------------
// Health.

TEST(HealthTest, AsksHealthOnceAndWantsTwoHundreds) {
    struct Case {
        std::string suffix;
        int status;
        bool expected;
    };
    const Case cases[] = {
        {"/", 204, true}, {"//", 204, true}, {"", 200, true}, {"/", 301, false}, {"/", 503, false},
    };
    for (const auto& c : cases) {
        testing::TestHttpServer server([&](const testing::RecordedRequest&) {
            auto r = testing::reply(c.status);
            if (c.status == 301) r.headers.emplace_back("Location", "/health");
            return r;
        });
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        EXPECT_EQ(aggregator_health(base + c.suffix), c.expected) << c.suffix << " " << c.status;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.suffix << " " << c.status;
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/health");
    }
}

TEST(HealthTest, GivesUpAfterFiveSeconds) {
    testing::TestHttpServer server([](const testing::RecordedRequest&) {
        auto r = testing::reply(200);
        r.delay = 8s;
        return r;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(aggregator_health("http://127.0.0.1:" + std::to_string(server.port())));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 7500ms);
}

TEST(HealthTest, OnlyHttpAndHttps) {
    testing::TestHttpServer server([](const testing::RecordedRequest&) { return testing::reply(200); });
    const std::string port = std::to_string(server.port());
    for (const std::string& url :
         std::vector<std::string>{"file:///etc", "ftp://127.0.0.1:" + port, "127.0.0.1:" + port, "", "//"})
        EXPECT_FALSE(aggregator_health(url)) << url;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(aggregator_health("HTTP://127.0.0.1:" + port));
    // The client itself refuses other protocols too.
    common::HttpRequest file;
    file.url = "file:///etc/hostname";
    EXPECT_FALSE(common::http_send(file).replied());
}

// ---------------------------------------------------------------------------
// LAN addresses.

TEST(LanIpsTest, TrimsDropsEmptyAndSortsStablyByRank) {
    EXPECT_EQ(lan_ips_from_output("10.0.0.5\r\n172.17.0.1\r\n\r\n192.168.1.4\r\n100.64.0.2\r\n192.168.56.1\r\n"),
              (std::vector<std::string>{"192.168.1.4", "192.168.56.1", "10.0.0.5", "100.64.0.2", "172.17.0.1"}));
    EXPECT_EQ(lan_ips_from_output("  8.8.8.8 \n\t\n10.1.1.1"), (std::vector<std::string>{"10.1.1.1", "8.8.8.8"}));
    EXPECT_TRUE(lan_ips_from_output("").empty());
    const std::pair<std::string, int> ranks[] = {
        {"192.168.0.1", 0}, {"10.0.0.1", 1}, {"100.64.0.2", 2}, {"1.2.3.4", 2}, {"172.16.0.1", 3}, {"192.169.0.1", 2},
    };
    for (const auto& [address, rank] : ranks) EXPECT_EQ(lan_ip_rank(address), rank) << address;
}

TEST(LanIpsTest, ThisMachineHasNoLoopbackOrLinkLocalAmongThem) {
    for (const auto& address : aggregator_lan_ips()) {
        EXPECT_FALSE(address.starts_with("127.")) << address;
        EXPECT_FALSE(address.starts_with("169.254.")) << address;
        EXPECT_EQ(address.find_first_not_of("0123456789."), std::string::npos) << address;
    }
}

}  // namespace
}  // namespace corvid::aggregator_setup
