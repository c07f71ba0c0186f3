/*
 * Compresses a whole reply in one deflate call into a buffer sized by deflateBound, so no output
 * loop is needed.
 */
#include "exporter/gzip_body.h"

#include <zlib.h>

#include <stdexcept>

namespace reqwatch {

std::string gzipCompress(std::string_view text) {
    z_stream stream{};
    // 15 bits of window, plus 16 for a gzip header and trailer.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("zlib could not start a gzip stream");
    }
    std::string out;
    out.resize(deflateBound(&stream, static_cast<uLong>(text.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // deflateBound gives enough room for a single Z_FINISH call to finish the stream; total_out is
    // read before deflateEnd frees the stream, and the buffer is cut to it.
    const int result = deflate(&stream, Z_FINISH);
    const auto written = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("zlib could not compress the reply");
    }
    out.resize(written);
    return out;
}

}  // namespace reqwatch
