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

// Submit to start on an idle pool. The governor thread's event loop dispatches, or, when
// `pumped`, the blocked governor thread dispatches itself as stage waits do.
void task_dispatch_latency(benchmark::State& state, bool pumped) {
    TransferResources governor(TransferResourceLimits{}, [] { return roomy_sample(); });
    QObject context;
    auto owner = governor.register_owner(&context, 1);
    std::atomic<std::int64_t> started_ns{0};
    const auto turn = [&] {
        if (!pumped) {
            QCoreApplication::processEvents();
        }
    };
    for (auto _ : state) {
        started_ns.store(0);
        const auto submitted = std::chrono::steady_clock::now();
        governor.submit_cpu(
            owner,
            [&started_ns](const std::atomic<bool>&) {
                started_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
            },
            {});
        if (pumped) {
            governor.run_pending_completions();
        }
        while (started_ns.load() == 0) {
            turn();
        }
        const auto started = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(started_ns.load()));
        state.SetIterationTime(std::chrono::duration<double>(started - submitted).count());
        while (!owner->idle()) {
            turn();
        }
    }
    QCoreApplication::processEvents();
}

void BM_TaskDispatchLatencyEventLoop(benchmark::State& state) { task_dispatch_latency(state, false); }
BENCHMARK(BM_TaskDispatchLatencyEventLoop)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TaskDispatchLatencyPumped(benchmark::State& state) { task_dispatch_latency(state, true); }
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
