// The speed history of one proxy: what a minute of samples costs in memory
// and what keeping one more sample costs in time, for 5 000 clients with one
// request each and with 20 (100 000 requests), one sample a second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cachemgr/records.h"

namespace {

struct Sample {
    std::vector<std::string> ids;
    reqwatch::ConnectionList clients;
};

Sample sampleOf(std::size_t clients, std::size_t requestsEach) {
    Sample sample;
    sample.ids.reserve(clients * requestsEach);
    for (std::size_t i = 0; i < clients * requestsEach; ++i) {
        sample.ids.push_back("0x55d0c1" + std::to_string(100000 + i));
    }
    sample.clients.resize(clients);
    for (std::size_t c = 0; c < clients; ++c) {
        auto& client = sample.clients[c];
        client.peer = "10." + std::to_string(c / 65536) + "." + std::to_string(c / 256 % 256) +
                      "." + std::to_string(c % 256);
        client.urls.resize(requestsEach);
        for (std::size_t r = 0; r < requestsEach; ++r) {
            auto& request = client.urls[r];
            request.id = sample.ids[c * requestsEach + r];
            request.elapsed = 100;
            request.size = 1000000;
        }
    }
    return sample;
}

void grow(Sample& sample, std::int64_t second) {
    for (auto& client : sample.clients) {
        client.currentSpeed = 0;
        for (auto& request : client.urls) {
            const std::int64_t growth = (second % 5 == 0) ? 250000 : 0;  // in bursts
            request.size += growth;
            request.elapsed += 1;
            client.currentSpeed += growth;
        }
    }
}

// A minute and a second of samples, then one more sample per iteration;
// the memory held after the minute is the counter.
void keepOneMoreSample(benchmark::State& run) {
    Sample sample =
        sampleOf(static_cast<std::size_t>(run.range(0)), static_cast<std::size_t>(run.range(1)));
    reqwatch::SpeedHistory history;
    std::int64_t second = 0;
    for (; second <= 60; ++second) {
        grow(sample, second);
        history.apply(sample.clients, second * 1000, 0, true);
    }
    for (auto _ : run) {
        run.PauseTiming();
        grow(sample, second);
        run.ResumeTiming();
        history.apply(sample.clients, second * 1000, 0, true);
        ++second;
    }
    run.counters["kept_samples"] = static_cast<double>(history.keptSamples());
    run.counters["history_MiB"] = static_cast<double>(history.memoryBytes()) / (1024.0 * 1024.0);
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations()) * run.range(0) *
                          run.range(1));
}

}  // namespace

BENCHMARK(keepOneMoreSample)->Args({5000, 1})->Args({5000, 20})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
