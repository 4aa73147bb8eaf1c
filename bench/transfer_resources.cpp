// Costs that sit on every chunk of every transfer: a memory reservation and its release, and
// the time from submitting a stage task to its start on an idle pool.
#include "native_client/transfer_resources.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace {

using namespace zorvan::native;

TransferHostMemory roomy_sample() {
    TransferHostMemory sample;
    sample.physical_total_bytes = 1ull << 40;
    sample.physical_available_bytes = 1ull << 40;
    sample.host_valid = true;
    return sample;
}

// Lives on the main thread, which is the governor thread; benchmark threads only use it.
TransferResources* shared_governor = nullptr;

void BM_ReserveRelease(benchmark::State& state) {
    TransferResources* governor = shared_governor;
    // Registered on this thread: the context lives here.
    QObject context;
    auto owner = governor->register_owner(&context, 256);
    std::int64_t refused = 0;
    for (auto _ : state) {
        auto reservation = governor->reserve(owner, 64 * 1024);
        if (!reservation) {
            ++refused;
        }
        benchmark::DoNotOptimize(reservation.get());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_ReserveRelease)->Threads(1)->Threads(16)->UseRealTime();

// Submit to start on an idle pool, with the governor thread's event loop doing the dispatch.
void BM_TaskDispatchLatencyEventLoop(benchmark::State& state) {
    TransferResources governor(TransferResourceLimits{}, [] { return roomy_sample(); });
    QObject context;
    auto owner = governor.register_owner(&context, 1);
    std::atomic<std::int64_t> started_ns{0};
    for (auto _ : state) {
        started_ns.store(0);
        const auto submitted = std::chrono::steady_clock::now();
        governor.submit_cpu(
            owner,
            [&started_ns](const std::atomic<bool>&) {
                started_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
            },
            {});
        while (started_ns.load() == 0) {
            QCoreApplication::processEvents();
        }
        const auto latency = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(started_ns.load())) -
                             submitted;
        state.SetIterationTime(std::chrono::duration<double>(latency).count());
        while (!owner->idle()) {
            QCoreApplication::processEvents();
        }
    }
}
BENCHMARK(BM_TaskDispatchLatencyEventLoop)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same when the governor thread is blocked and pumps the dispatcher itself, as stage waits do.
void BM_TaskDispatchLatencyPumped(benchmark::State& state) {
    TransferResources governor(TransferResourceLimits{}, [] { return roomy_sample(); });
    QObject context;
    auto owner = governor.register_owner(&context, 1);
    std::atomic<std::int64_t> started_ns{0};
    for (auto _ : state) {
        started_ns.store(0);
        const auto submitted = std::chrono::steady_clock::now();
        governor.submit_cpu(
            owner,
            [&started_ns](const std::atomic<bool>&) {
                started_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
            },
            {});
        governor.run_pending_completions();
        while (started_ns.load() == 0) {
        }
        const auto latency = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(started_ns.load())) -
                             submitted;
        state.SetIterationTime(std::chrono::duration<double>(latency).count());
        while (!owner->idle()) {
        }
    }
    QCoreApplication::processEvents();
}
BENCHMARK(BM_TaskDispatchLatencyPumped)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TransferResources governor(TransferResourceLimits{}, [] { return roomy_sample(); });
    shared_governor = &governor;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
