#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

// Writes all of text to the descriptor, going on after partial writes and interruptions; false
// when a write fails.
inline bool writeAll(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
