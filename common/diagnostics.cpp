/*
 * Builds the whole line before taking the lock, so the mutex covers only the write to standard
 * error.
 */
#include "common/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "common/atomic_write.h"
#include "common/text.h"

namespace corvid::common {

void log_line(std::string_view prefix, std::string_view message) {
    std::string line = utf8_lossy(prefix);
    line += utf8_lossy(message);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';

    // A function-local static, so it exists from the first call on; the lock spans the whole
    // write_all, which may take several writes for one line.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    (void)write_all(STDERR_FILENO, line);
}

}  // namespace corvid::common
