// The drawing pass of the interactive screen on an in-memory surface of
// 200 x 60 cells, for a sample of 100 000 requests over 5 000 clients: after
// a new sample arrives, and after a key that only moves the selection; with
// host names from the resolver's cache (the second argument 1) or without;
// with a minute of speed trails (a sparkline on every client row) and five
// minutes of total speeds (the heading graph) (the third argument 1) or
// without. And for fifty proxies of 2 000 requests over 100 clients each:
// after a new sample of one of them, and after a key that changes the
// display (brief on and off), against the same passes for one proxy of
// 100 000 requests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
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

// A key that changes how the rows look (b, brief on and off), one proxy.
void drawAfterDisplayKey(benchmark::State& run) {
    const ConnectionList& sample = sampleFor(run);
    Display display(sample, run);
    std::lock_guard<reqwatch::ErrorCheckingMutex> guard(display.screen.lock);
    display.screen.setConnections(sample);
    display.screen.draw();
    for (auto _ : run) {
        display.options.brief = !display.options.brief;
        display.screen.draw();
    }
}

// Fifty samples of 2 000 requests over 100 clients, each of a proxy of its
// own.
struct FleetSample {
    std::string name;
    reqwatch::SampleState state;
};
const std::vector<FleetSample>& fleet() {
    static const std::vector<FleetSample> samples = [] {
        std::vector<FleetSample> made(50);
        for (std::size_t i = 0; i < made.size(); ++i) {
            reqwatch::pagegen::PageShape shape;
            shape.requests = 2000;
            shape.clients = 100;
            shape.seed = 1000 + i;
            shape.managerRequest = true;
            reqwatch::pagegen::PageGenerator generator(shape);
            made[i].name = "127.0.0.1:" + std::to_string(30000 + i);
            reqwatch::pagegen::fetchFromReply(
                made[i].state, generator.reply(),
                static_cast<std::time_t>(generator.sample().nowMicros / 1000000));
        }
        return made;
    }();
    return samples;
}

struct FleetDisplay : Display {
    FleetDisplay() : Display({}, false) {
        std::string hosts;
        for (const auto& sample : fleet()) {
            hosts += (hosts.empty() ? "" : ",") + sample.name;
        }
        options.host = hosts;
        std::lock_guard<reqwatch::ErrorCheckingMutex> guard(screen.lock);
        for (std::size_t i = 0; i < fleet().size(); ++i) {
            give(i);
        }
        screen.draw();
    }
    // Proxy i's sample, as its refresh thread hands it over.
    void give(std::size_t i) {
        const FleetSample& sample = fleet()[i];
        screen.setProxySample(i, fleet().size(), sample.name, sample.state.current,
                              sample.state.totalAverageSpeed, sample.state.totalCurrentSpeed,
                              sample.state.requestCount);
    }
};

// A new sample of one proxy after another: the hand-over and the pass.
void drawFiftyProxiesAfterNewSample(benchmark::State& run) {
    FleetDisplay display;
    std::lock_guard<reqwatch::ErrorCheckingMutex> guard(display.screen.lock);
    std::size_t next = 0;
    for (auto _ : run) {
        display.give(next);
        next = (next + 1) % fleet().size();
        display.screen.draw();
    }
}

// The display key on the same fifty samples.
void drawFiftyProxiesAfterDisplayKey(benchmark::State& run) {
    FleetDisplay display;
    std::lock_guard<reqwatch::ErrorCheckingMutex> guard(display.screen.lock);
    for (auto _ : run) {
        display.options.brief = !display.options.brief;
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

BENCHMARK(drawAfterDisplayKey)->Args({100000, 0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(drawFiftyProxiesAfterNewSample)->Unit(benchmark::kMillisecond);
BENCHMARK(drawFiftyProxiesAfterDisplayKey)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
