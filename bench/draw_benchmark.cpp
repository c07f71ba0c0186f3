// The drawing pass of the interactive screen on an in-memory surface of
// 200 x 60 cells, for a sample of 100 000 requests over 5 000 clients: after
// a new sample arrives, and after a key that only moves the selection; with
// host names from the resolver's cache (the second argument 1) or without;
// with a minute of speed trails (a sparkline on every client row) and five
// minutes of total speeds (the heading graph) (the third argument 1) or
// without.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "page_generator.h"
#include "sample_from_reply.h"
#include "screen/grid_surface.h"
#include "screen/screen.h"

namespace {

using reqwatch::ConnectionList;

const ConnectionList& sampleOf(std::size_t requests) {
    static std::map<std::size_t, ConnectionList> cache;
    auto found = cache.find(requests);
    if (found == cache.end()) {
        reqwatch::pagegen::PageShape shape;
        shape.requests = requests;
        shape.clients = requests / 20;
        shape.managerRequest = true;
        reqwatch::pagegen::PageGenerator generator(shape);
        reqwatch::SampleState state;
        reqwatch::pagegen::fetchFromReply(
            state, generator.reply(),
            static_cast<std::time_t>(generator.sample().nowMicros / 1000000));
        found = cache.emplace(requests, state.current).first;
    }
    return found->second;
}

// The sample with every client's speed trail filled in.
const ConnectionList& sampleWithTrailsOf(std::size_t requests) {
    static std::map<std::size_t, ConnectionList> cache;
    auto found = cache.find(requests);
    if (found == cache.end()) {
        ConnectionList sample = sampleOf(requests);
        std::uint32_t seed = 12345;
        for (auto& connection : sample) {
            for (auto& speed : connection.trail.speeds) {
                seed = seed * 1103515245u + 12345u;
                speed = static_cast<float>(seed >> 8 & 0xfffff);
            }
        }
        found = cache.emplace(requests, std::move(sample)).first;
    }
    return found->second;
}

const ConnectionList& sampleFor(const benchmark::State& run) {
    const auto requests = static_cast<std::size_t>(run.range(0));
    return run.range(2) != 0 ? sampleWithTrailsOf(requests) : sampleOf(requests);
}

struct Display {
    // Names from a cache that a resolver of the benchmark's own fills at
    // once, all of them in before the timing starts: no query leaves the
    // machine.
    Display(const ConnectionList& sample, bool names) : grid(200, 60), screen(options, grid) {
        options.hostnameLookups = names;
        options.resolver = reqwatch::HostResolver(
            [](const std::string& address) { return "host-" + address + ".example.org"; });
        if (names) {
            std::vector<std::string_view> peers;
            for (const auto& connection : sample) {
                peers.push_back(connection.peer);
            }
            options.resolver.awaitAnswers(
                peers, std::chrono::steady_clock::now() + std::chrono::seconds(30));
        }
    }
    Display(const ConnectionList& sample, const benchmark::State& run)
        : Display(sample, run.range(1) != 0) {
        if (run.range(2) != 0) {
            reqwatch::RecentSpeeds recent;
            for (std::int64_t second = 0; second <= 300; ++second) {
                recent.series.push_back({second * 1000, 1000000 + second % 17 * 40000});
            }
            screen.setRecentSpeeds(recent);
        }
    }
    reqwatch::Options options;
    reqwatch::GridSurface grid;
    reqwatch::Screen screen;
};

// A new sample: the hand-over, then the pass that filters, merges, sorts and
// builds every row.
void drawAfterNewSample(benchmark::State& run) {
    const ConnectionList& sample = sampleFor(run);
    Display display(sample, run);
    std::lock_guard<reqwatch::ErrorCheckingMutex> guard(display.screen.lock);
    for (auto _ : run) {
        run.PauseTiming();
        ConnectionList copy = sample;
        run.ResumeTiming();
        display.screen.setConnections(std::move(copy));
        display.screen.draw();
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations()) * run.range(0));
}

// DOWN and UP in turn on the same sample.
void drawAfterCursorKey(benchmark::State& run) {
    const ConnectionList& sample = sampleFor(run);
    Display display(sample, run);
    std::lock_guard<reqwatch::ErrorCheckingMutex> guard(display.screen.lock);
    display.screen.setConnections(sample);
    display.screen.draw();
    bool down = true;
    for (auto _ : run) {
        if (down) {
            ++display.screen.cursor;
            display.screen.lastMove = 1;
        } else {
            --display.screen.cursor;
            display.screen.lastMove = -1;
        }
        down = !down;
        display.screen.draw();
    }
}

}  // namespace

BENCHMARK(drawAfterNewSample)
    ->ArgsProduct({{10000, 100000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(drawAfterCursorKey)
    ->ArgsProduct({{10000, 100000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
