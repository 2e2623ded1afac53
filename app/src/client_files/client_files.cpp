#include "client_files/client_files.h"

#include <map>
#include <memory>

#include "common/atomic_write.h"

namespace corvid::client_files {

std::unique_lock<std::mutex> lock_config_file(const std::filesystem::path& path) {
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    std::filesystem::path key = std::filesystem::weakly_canonical(common::resolve_write_target(path), ec);
    if (ec) key = path;
    std::mutex* m;
    {
        std::lock_guard guard(table_mutex);
        auto& slot = locks[key.string()];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    return std::unique_lock(*m);
}

std::string pretty_json(const nlohmann::json& document) {
    // nlohmann's default object keeps its members sorted by key, and its
    // dump(2) is exactly the form the clients' files are rewritten in.
    return document.dump(2);
}

}  // namespace corvid::client_files
