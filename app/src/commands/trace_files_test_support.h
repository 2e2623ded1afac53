#pragma once

// The trace-file commands answered in the caller's thread: the dialog's
// answer and the work after it run there, and the outcome is returned.

#include <functional>
#include <optional>
#include <string>

#include "commands/trace_files.h"

namespace corvid::commands::testing {

inline void run_here(std::function<void()> task) { task(); }

inline Result<IpcJson> import_now(const SidecarApi& api, platform::FileDialogs& dialogs) {
    std::optional<Result<IpcJson>> outcome;
    import_trace(api, dialogs, run_here, [&](Result<IpcJson> r) { outcome.emplace(std::move(r)); });
    if (!outcome) return make_error("<no answer>");
    return std::move(*outcome);
}

inline Result<IpcJson> export_now(platform::FileDialogs& dialogs, const std::string& payload, ExportFormat format,
                                  const std::optional<std::string>& default_name) {
    std::optional<Result<IpcJson>> outcome;
    export_trace(dialogs, payload, format, default_name, run_here,
                 [&](Result<IpcJson> r) { outcome.emplace(std::move(r)); });
    if (!outcome) return make_error("<no answer>");
    return std::move(*outcome);
}

}  // namespace corvid::commands::testing
