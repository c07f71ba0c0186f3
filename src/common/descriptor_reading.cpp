/*
 * Reads a small file through its open descriptor into a string, bounded by a size.
 */
#include "common/descriptor_reading.h"

#include <unistd.h>

#include <cerrno>

namespace reqwatch {

int readBounded(int descriptor, std::string& text, std::size_t limit) {
    char buffer[4096];
    // The bound is checked before each read, so text can end up to one buffer, 4096 bytes, past
    // the limit.
    while (text.size() <= limit) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return errno;
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return 0;
}

}  // namespace reqwatch
