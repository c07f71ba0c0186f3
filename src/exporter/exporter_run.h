// reqwatch as a Prometheus exporter (--listen): serves the metrics of the
// proxies of -h over HTTP until SIGINT or SIGTERM, then finishes the
// scrapes in flight and ends with status 0.
#pragma once

#include <iosfwd>

#include "app/options.h"

namespace reqwatch {

// Status 1 when it cannot listen (a bad address, a port in use).
int runExporter(Options& options, std::ostream& err);

}  // namespace reqwatch
