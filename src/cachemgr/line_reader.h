// Hands out the lines of a byte stream that arrives in blocks, under the line
// rules of line_bytes.h, copying a line only when it crosses blocks or has
// dropped bytes inside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cachemgr/line_bytes.h"

namespace reqwatch {

// The bytes a line may begin with for a reader to want it: true at a byte
// wanted.
using FirstBytes = std::array<bool, 256>;

class LineReader {
  public:
    explicit LineReader(std::size_t blockSize = 256 * 1024) : blockSize_(blockSize) {}

    // The next line; false at the end of the data, where a last line without
    // its newline is not a line. `read(buffer, capacity)` supplies the next
    // block and returns its size, 0 at the end. The view stays valid until
    // the next call.
    template <typename Read>
    bool next(std::string_view& line, Read&& read) {
        if (begin_ == end_ && !fill(read)) {
            return false;
        }
        if (const char* after =
                viewLineBytes(line, buffer_.data() + begin_, buffer_.data() + end_)) {
            begin_ = static_cast<std::size_t>(after - buffer_.data());
            return true;
        }
        scratch_.clear();
        for (;;) {
            const char* after =
                takeLineBytes(scratch_, buffer_.data() + begin_, buffer_.data() + end_);
            if (after != nullptr) {
                begin_ = static_cast<std::size_t>(after - buffer_.data());
                line = scratch_;
                return true;
            }
            begin_ = end_;
            if (!fill(read)) {
                return false;
            }
        }
    }

    // The next line that is not empty and whose first byte `wanted` holds:
    // what next() gives, with the lines in between passed over. A line passed
    // over costs only the search for its newline, as its first kept byte is
    // found without reading the rest.
    template <typename Read>
    bool next(std::string_view& line, Read&& read, const FirstBytes& wanted) {
        for (;;) {
            if (begin_ == end_ && !fill(read)) {
                return false;
            }
            const char* data = buffer_.data();
            const char* start = lineStart(data + begin_, data + end_);
            if (start == nullptr) {
                // Where the line begins is for the next block to tell.
                if (!next(line, read)) {
                    return false;
                }
                if (!line.empty() && wanted[static_cast<unsigned char>(line.front())]) {
                    return true;
                }
                continue;
            }
            if (*start != '\n' && wanted[static_cast<unsigned char>(*start)]) {
                if (const char* after = viewLineBytes(line, start, data + end_)) {
                    begin_ = static_cast<std::size_t>(after - data);
                    return true;
                }
                return next(line, read);  // the same first byte, in a copy
            }
            if (!passOver(start, read)) {
                return false;
            }
        }
    }

    // Forgets what is buffered, for a new stream.
    void reset() {
        begin_ = end_ = 0;
        ended_ = false;
    }

  private:
    // Moves past the newline of the line that goes on at `at`, reading
    // blocks as far as needed; false when the data ends first.
    template <typename Read>
    bool passOver(const char* at, Read& read) {
        for (;;) {
            const char* data = buffer_.data();
            const auto* newline = static_cast<const char*>(
                std::memchr(at, '\n', static_cast<std::size_t>(data + end_ - at)));
            if (newline != nullptr) {
                begin_ = static_cast<std::size_t>(newline + 1 - data);
                return true;
            }
            if (!fill(read)) {
                return false;
            }
            at = buffer_.data() + begin_;
        }
    }

    template <typename Read>
    bool fill(Read& read) {
        if (ended_) {
            return false;
        }
        if (buffer_.size() != blockSize_) {
            buffer_.resize(blockSize_);
        }
        const std::size_t count = read(buffer_.data(), buffer_.size());
        begin_ = 0;
        end_ = count;
        ended_ = count == 0;
        return count > 0;
    }

    const std::size_t blockSize_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
    std::string scratch_;  // a line that crosses blocks or has dropped bytes inside
};

}  // namespace reqwatch
