#include "common/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "common/text.h"

namespace corvid::platform {

void log_line(std::string_view prefix, std::string_view message) {
    std::string line = utf8_lossy(prefix);
    line += utf8_lossy(message);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';

    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace corvid::platform
