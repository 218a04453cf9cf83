// Tasks per second through serial work queues on the work-item pool, against a plain
// mutex-and-condition-variable FIFO served by the same number of threads. Prints the ratio.
#include "core/module_state.h"
#include "core/work_item_pool.h"
#include "core/work_item_queue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The benchmark is a module of its own: its own trace source and live-object count.
QL_DEFINE_MODULE_STATE("pool_bench")

namespace
{
constexpr int kTasksPerIteration = 20000;

// The work is the count itself: the benchmark measures the cost of getting a task run.
class CCountTask : public zbLib::CTask
{
public:
    explicit CCountTask(std::atomic<int64_t>& done) : m_done(done) {}
    void Execute(HANDLE) override { m_done.fetch_add(1, std::memory_order_release); }

private:
    std::atomic<int64_t>& m_done;
};

void WaitCount(const std::atomic<int64_t>& done, int64_t target)
{
    while (done.load(std::memory_order_acquire) < target)
        std::this_thread::yield();
}

// Tasks per second of the last (reported) run of each benchmark.
std::map<std::string, double>& Rates()
{
    static std::map<std::string, double> rates;
    return rates;
}

void Record(benchmark::State& state, const std::string& name, int64_t tasks, std::chrono::nanoseconds elapsed)
{
    state.SetItemsProcessed(tasks);
    if (elapsed.count() > 0)
        Rates()[name] = static_cast<double>(tasks) * 1e9 / static_cast<double>(elapsed.count());
}

// The reference: one FIFO under one mutex, threads waiting on one condition variable.
class CPlainFifo
{
public:
    explicit CPlainFifo(int threads)
    {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { Serve(); });
    }
    ~CPlainFifo()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_ready.notify_all();
        for (auto& t : m_threads)
            t.join();
    }
    void Push(std::unique_ptr<zbLib::CTask> task)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_tasks.push_back(std::move(task));
        }
        m_ready.notify_one();
    }

private:
    void Serve()
    {
        for (;;)
        {
            std::unique_ptr<zbLib::CTask> task;
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_ready.wait(guard, [this] { return m_stop || !m_tasks.empty(); });
                if (m_tasks.empty())
                    return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task->Execute(nullptr);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::unique_ptr<zbLib::CTask>> m_tasks;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

void BM_PlainFifo(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    CPlainFifo fifo(threads);
    std::atomic<int64_t> done{0};
    int64_t target = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        for (int i = 0; i < kTasksPerIteration; ++i)
            fifo.Push(std::make_unique<CCountTask>(done));
        target += kTasksPerIteration;
        WaitCount(done, target);
    }
    Record(state, "fifo/" + std::to_string(threads), target, std::chrono::steady_clock::now() - start);
}

void BM_SerialQueues(benchmark::State& state)
{
    const int queueCount = static_cast<int>(state.range(0));
    rv::utils::CWorkItemPool pool;
    if (FAILED(pool.Create(queueCount, 60000)))
    {
        state.SkipWithError("pool not created");
        return;
    }
    std::vector<std::unique_ptr<rv::utils::CWorkItemQueue>> queues;
    for (int i = 0; i < queueCount; ++i)
    {
        queues.push_back(std::make_unique<rv::utils::CWorkItemQueue>());
        queues.back()->Initialize(&pool);
    }
    std::atomic<int64_t> done{0};
    int64_t target = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        for (int i = 0; i < kTasksPerIteration; ++i)
        {
            auto task = std::make_unique<CCountTask>(done);
            if (queues[i % queueCount]->Add(task.get(), 0, 1))
                task.release();
            else
                task->Execute(nullptr);
        }
        target += kTasksPerIteration;
        WaitCount(done, target);
    }
    Record(state, "queues/" + std::to_string(queueCount), target, std::chrono::steady_clock::now() - start);
    pool.Destroy(INFINITE);
}

BENCHMARK(BM_PlainFifo)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialQueues)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* n : {"1", "16"})
    {
        const auto fifo = Rates().find(std::string("fifo/") + n);
        const auto queues = Rates().find(std::string("queues/") + n);
        if (fifo == Rates().end() || queues == Rates().end() || fifo->second <= 0)
            continue;
        std::printf("%s serial queue(s) on the pool vs plain FIFO with %s thread(s): %.0f vs %.0f tasks/s, "
                    "ratio %.2f\n",
                    n, n, queues->second, fifo->second, queues->second / fifo->second);
    }
    return 0;
}
