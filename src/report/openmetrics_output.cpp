#include "report/openmetrics_output.h"

#include <ostream>

#include "cachemgr/manager_connection.h"
#include "report/proxy_metrics.h"

namespace reqwatch {

void writeOpenMetricsSample(const std::vector<ProxySample>& proxies, Options& options,
                            std::ostream& out, std::optional<double> sampleSeconds) {
    std::vector<ProxyMetrics> metrics;
    metrics.reserve(proxies.size());
    for (const auto& proxy : proxies) {
        if (proxy.connections != nullptr) {
            metrics.push_back(measureProxy(
                proxy.summary, *proxy.connections, *proxy.ledger, options,
                options.hostnameLookups ? &options.resolver : nullptr, proxy.steadyMilliseconds));
        } else {
            metrics.push_back(failedProxy(endpointText(proxy.summary.host, proxy.summary.port),
                                          proxy.failure, *proxy.ledger));
            if (proxy.summary.time != 0) {
                metrics.back().lastSuccessSeconds = static_cast<double>(proxy.summary.time);
            }
        }
        metrics.back().fetchSeconds = proxy.fetchSeconds;
    }
    std::vector<const ProxyMetrics*> pointers;
    for (const auto& proxy : metrics) {
        pointers.push_back(&proxy);
    }
    std::string text;
    appendExposition(text, pointers, ExpositionFormat::OpenMetrics, {sampleSeconds});
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace reqwatch
