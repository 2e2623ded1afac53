// scan [--no-http] [--folders F…] [--ws-port W]: the MCP servers of the AI
// clients' files, of project folders and of this machine's HTTP ports.
#include "client/scan.h"
#include "verbs/verb_support.h"
#include "verbs/verbs.h"

namespace corvid::sidecar {

int scan_verb(const Args& args) {
    static const std::initializer_list<const char*> members = {"config_servers", "folder_servers", "http_servers",
                                                               "total", "scan_ms"};
    auto flags = parse_flags(args, {{"no-http", false}, {"folders", true, true}, {"ws-port"}});
    if (!flags) return fail_one_shot(members, "scan: " + flags.error());
    ScanOptions options;
    options.http = !flags->has("no-http");
    options.folders = flags->list("folders");
    if (auto w = flags->get("ws-port")) {
        auto port = parse_port("ws-port", w);
        if (!port) return fail_one_shot(members, "scan: " + port.error());
        options.ws_port = *port;
    }
    options.probe_ports = probe_port_list();
    return answer(mcp_scan(options));
}

}  // namespace corvid::sidecar
