// Dispatcher runtime figures beside plain references measured in the same run: for
// posting, the fair plain queue (producers append under one lock and wake the consumer
// only when the queue goes from empty to non-empty; the consumer takes the whole batch
// with one swap and runs it outside the lock); a condition-variable ping-pong for waited
// round trips. Every figure is the median of several interleaved runs, printed with the
// spread of the ratio over the runs; the host queue is also set beside a queue that takes
// one item per lock, the plain design the host's window queue replaces.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_timing.h"
#include "platform/host_event_queue.h"
#include "runtime/dispatcher_thread.h"
#include "runtime/event_window.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

struct Percentiles {
    double p50us = 0, p99us = 0;
};

Percentiles Measure(std::vector<uint64_t>& ns) {
    Percentiles p;
    if (ns.empty()) return p;
    auto at = [&](double q) {
        std::size_t k = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1));
        std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
        return static_cast<double>(ns[k]) / 1000.0;
    };
    p.p50us = at(0.50);
    p.p99us = at(0.99);
    return p;
}

// Medians of the runs of each side and of their per-run ratios, and the ratio's spread.
void PrintRuns(const char* name, const std::vector<double>& ours, const std::vector<double>& reference,
               const char* unit, const char* refName) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i)
        ratios.push_back(reference[i] > 0 ? ours[i] / reference[i] : 0.0);
    std::printf("%s: %.2f %s\n", name, kezbench::SpreadOf(ours).median, unit);
    std::printf("%s_%s: %.2f %s\n", name, refName, kezbench::SpreadOf(reference).median, unit);
    std::printf("%s_ratio: %.3f ours/%s\n", name, kezbench::SpreadOf(ratios).median, refName);
    char label[96];
    std::snprintf(label, sizeof label, "%s_ratio", name);
    kezbench::PrintSpread(label, ratios, "ours/ref");
}

// ---- the references ----

class BatchQueue {
  public:
    using Item = std::pair<int32_t, uint64_t>;
    void Push(int32_t id, uint64_t value) {
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> g(m_);
            wasEmpty = q_.empty();
            q_.emplace_back(id, value);
        }
        // The consumer waits only on an empty queue, so only the first push after it took
        // a batch needs to wake it.
        if (wasEmpty) cv_.notify_one();
    }
    // Takes everything queued, waiting while nothing is; false once stopped and drained.
    bool PopAll(std::vector<Item>& batch) {
        batch.clear();
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return !q_.empty() || stop_; });
        if (q_.empty()) return false;
        batch.swap(q_);
        return true;
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Item> q_;
    bool stop_ = false;
};

// One item per lock and a wake-up per push: the plain queue of a window message loop.
class CvQueue {
  public:
    void Push(int32_t id, uint64_t value) {
        {
            std::lock_guard<std::mutex> g(m_);
            q_.emplace_back(id, value);
        }
        cv_.notify_one();
    }
    void Pop(int32_t& id, uint64_t& value) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return !q_.empty(); });
        id = q_.front().first;
        value = q_.front().second;
        q_.pop_front();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<int32_t, uint64_t>> q_;
};

// Runs `each` for every item the queue hands over until `expected` items ran.
template <class F>
void ConsumeBatches(BatchQueue& q, int64_t expected, F&& each) {
    std::vector<BatchQueue::Item> batch;
    for (int64_t n = 0; n < expected && q.PopAll(batch);)
        for (const auto& item : batch) {
            each(item);
            ++n;
        }
}

// One hop of a condition-variable ping-pong: a worker thread that answers each request
// after running `work` (which may be the next hop's round trip).
class CvHop {
  public:
    explicit CvHop(std::function<void()> work = {}) : work_(std::move(work)), thread_([this] { Serve(); }) {}
    ~CvHop() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void RoundTrip() {
        std::unique_lock<std::mutex> l(m_);
        request_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return !request_; });
    }

  private:
    void Serve() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [&] { return request_ || stop_; });
            if (stop_) return;
            if (work_) {
                l.unlock();
                work_();
                l.lock();
            }
            request_ = false;
            cv_.notify_all();
        }
    }
    std::function<void()> work_;
    std::mutex m_;
    std::condition_variable cv_;
    bool request_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// ---- ours ----

// Records each item's post-to-run latency; the value carries the post time. Signals
// once when `expected` items ran (a shared counter polled per item would cost more than
// the posting being measured).
class LatencyThread : public CKezThreadUILib {
  public:
    std::vector<uint64_t> latencies;
    int64_t expected = 0;
    std::promise<void> done;
    ~LatencyThread() override { StopThread(); }
    void OnThreadStart() override {}
    void OnThreadStop() override {}
    void OnThreadMessage(int32_t, void* pointer, uint64_t value) override {
        if (pointer) {
            (*static_cast<std::function<void()>*>(pointer))();
            return;
        }
        latencies.push_back(NowNs() - value);
        if (static_cast<int64_t>(latencies.size()) == expected) done.set_value();
    }
};

struct Figures {
    double itemsPerSecond;
    Percentiles latency;
};

// P producers post `total` items as fast as they can; items/s over the whole run.
Figures OursSaturated(int producers, int total) {
    LatencyThread t;
    t.latencies.reserve(static_cast<std::size_t>(total));
    const int64_t expected = static_cast<int64_t>(total / producers) * producers;
    t.expected = expected;
    t.StartThread("xBenchSaturated", 0, false);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < total / producers; ++i) t.PostMessageToThread(0, nullptr, NowNs());
        });
    t.done.get_future().wait();
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& th : threads) th.join();
    t.StopThread();
    return {static_cast<double>(expected) / elapsed, Measure(t.latencies)};
}

Figures ReferenceSaturated(int producers, int total) {
    BatchQueue q;
    std::vector<uint64_t> latencies;
    latencies.reserve(static_cast<std::size_t>(total));
    const int64_t expected = static_cast<int64_t>(total / producers) * producers;
    auto start = Clock::now();
    std::thread consumer([&] {
        ConsumeBatches(q, expected,
                       [&](const BatchQueue::Item& item) { latencies.push_back(NowNs() - item.second); });
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < total / producers; ++i) q.Push(0, NowNs());
        });
    for (auto& th : threads) th.join();
    consumer.join();
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(expected) / elapsed, Measure(latencies)};
}

// Paced posting: each producer posts one item every `gapUs`, so latency shows the cost
// of reaching an idle or lightly loaded thread rather than queueing.
void PacedProducers(int producers, int perProducer, int gapUs, const std::function<void()>& post) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < perProducer; ++i) {
                post();
                auto until = Clock::now() + std::chrono::microseconds(gapUs);
                while (Clock::now() < until) std::this_thread::yield();
            }
        });
    for (auto& th : threads) th.join();
}

Percentiles OursPaced(int producers, int perProducer, int gapUs) {
    LatencyThread t;
    t.expected = producers * perProducer;
    // Sized before the run: a vector growing on the consumer thread would be timed too.
    t.latencies.reserve(static_cast<std::size_t>(t.expected));
    t.StartThread("xBenchPaced", 0, false);
    PacedProducers(producers, perProducer, gapUs, [&] { t.PostMessageToThread(0, nullptr, NowNs()); });
    t.done.get_future().wait();
    t.StopThread();
    return Measure(t.latencies);
}

Percentiles ReferencePaced(int producers, int perProducer, int gapUs) {
    BatchQueue q;
    std::vector<uint64_t> latencies;
    latencies.reserve(static_cast<std::size_t>(producers) * static_cast<std::size_t>(perProducer));
    std::thread consumer([&] {
        ConsumeBatches(q, int64_t(producers) * perProducer,
                       [&](const BatchQueue::Item& item) { latencies.push_back(NowNs() - item.second); });
    });
    PacedProducers(producers, perProducer, gapUs, [&] { q.Push(0, NowNs()); });
    consumer.join();
    return Measure(latencies);
}

// Waited round trips through one or two dispatcher threads, in microseconds each.
double OursRoundTrip(int hops, int count) {
    LatencyThread first, second;
    first.StartThread("xBenchHop1", 0, false);
    second.StartThread("xBenchHop2", 0, false);
    std::function<void()> nothing = [] {};
    std::function<void()> forward = [&] { second.PostMessageToThread(1, &nothing, 0, true); };
    std::function<void()>* work = hops == 1 ? &nothing : &forward;
    for (int i = 0; i < count / 10; ++i) first.PostMessageToThread(1, work, 0, true);  // warm-up
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) first.PostMessageToThread(1, work, 0, true);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

double ReferenceRoundTrip(int hops, int count) {
    CvHop second;
    CvHop first(hops == 1 ? std::function<void()>{} : [&] { second.RoundTrip(); });
    for (int i = 0; i < count / 10; ++i) first.RoundTrip();
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) first.RoundTrip();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// Host queue: one producer posts events to a window whose thread pumps its queue.
class CountingEvents : public CKezRunnableEventUILib {
  public:
    int64_t delivered = 0;
    ~CountingEvents() override { DestroyEventWindow(); }
    void OnEvent(int32_t, void*, uint64_t) override { ++delivered; }
};

double OursHostQueue(int total, bool ordered) {
    std::atomic<CountingEvents*> window{nullptr};
    double rate = 0;
    std::thread host([&] {
        CountingEvents events;
        events.CreateEventWindow();
        auto queue = KezPlatform::HostEventQueue::ForCurrentThread();
        window = &events;
        auto start = Clock::now();
        while (events.delivered < total) {
            pollfd p{queue->Fd(), POLLIN, 0};
            ::poll(&p, 1, 100);
            queue->DispatchPending();
        }
        rate = total / std::chrono::duration<double>(Clock::now() - start).count();
        events.DestroyEventWindow();
        KezPlatform::HostEventQueue::CloseForCurrentThread();
    });
    while (!window.load()) std::this_thread::yield();
    CountingEvents* w = window;
    for (int i = 0; i < total; ++i) ordered ? w->PostEventQueued(1, nullptr, 0) : w->PostEvent(1, nullptr, 0);
    host.join();
    return rate;
}

double CvHostQueue(int total) {
    CvQueue q;
    auto start = Clock::now();
    std::thread host([&] {
        int32_t id;
        uint64_t value;
        for (int n = 0; n < total; ++n) q.Pop(id, value);
    });
    for (int i = 0; i < total; ++i) q.Push(1, 0);
    host.join();
    return total / std::chrono::duration<double>(Clock::now() - start).count();
}

double ReferenceHostQueue(int total) {
    BatchQueue q;
    int64_t delivered = 0;
    auto start = Clock::now();
    std::thread host([&] { ConsumeBatches(q, total, [&](const BatchQueue::Item&) { ++delivered; }); });
    for (int i = 0; i < total; ++i) q.Push(1, 0);
    host.join();
    return double(delivered) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // An argument picks sections: "post", "trip", "host" (all by default).
    auto wanted = [&](const char* section) { return argc < 2 || std::strstr(argv[1], section) != nullptr; };
    constexpr int kItems = 1000000;
    constexpr int kRuns = 5;
    std::printf("posting: %d items per run, median of %d interleaved runs\n", kItems, kRuns);
    for (int producers : {1, 4, 16}) {
        if (!wanted("post")) break;
        std::vector<double> rate[2], p50[2], p99[2];
        for (int r = 0; r < kRuns; ++r) {
            const Figures f[2] = {OursSaturated(producers, kItems), ReferenceSaturated(producers, kItems)};
            for (int side = 0; side < 2; ++side) {
                rate[side].push_back(f[side].itemsPerSecond);
                p50[side].push_back(f[side].latency.p50us);
                p99[side].push_back(f[side].latency.p99us);
            }
        }
        char name[64];
        std::snprintf(name, sizeof name, "post_rate_%dp", producers);
        PrintRuns(name, rate[0], rate[1], "items/s", "batchqueue");
        std::snprintf(name, sizeof name, "post_latency_saturated_%dp_p50", producers);
        PrintRuns(name, p50[0], p50[1], "us", "batchqueue");
        std::snprintf(name, sizeof name, "post_latency_saturated_%dp_p99", producers);
        PrintRuns(name, p99[0], p99[1], "us", "batchqueue");

        const int per = 20000 / producers;
        std::vector<double> pacedP50[2], pacedP99[2];
        for (int r = 0; r < 3; ++r) {
            const Percentiles p[2] = {OursPaced(producers, per, 20), ReferencePaced(producers, per, 20)};
            for (int side = 0; side < 2; ++side) {
                pacedP50[side].push_back(p[side].p50us);
                pacedP99[side].push_back(p[side].p99us);
            }
        }
        std::snprintf(name, sizeof name, "post_latency_paced_%dp_p50", producers);
        PrintRuns(name, pacedP50[0], pacedP50[1], "us", "batchqueue");
        std::snprintf(name, sizeof name, "post_latency_paced_%dp_p99", producers);
        PrintRuns(name, pacedP99[0], pacedP99[1], "us", "batchqueue");
    }

    constexpr int kTrips = 50000;
    for (int hops : {1, 2}) {
        if (!wanted("trip")) break;
        std::vector<double> ours, ref;
        for (int r = 0; r < kRuns; ++r) {
            ours.push_back(OursRoundTrip(hops, kTrips / 2));
            ref.push_back(ReferenceRoundTrip(hops, kTrips / 2));
        }
        char name[64];
        std::snprintf(name, sizeof name, "waited_round_trip_%dhop", hops);
        PrintRuns(name, ours, ref, "us", "cvpingpong");
    }

    if (!wanted("host")) return 0;
    std::vector<double> direct, ordered, batch, cv;
    for (int r = 0; r < kRuns; ++r) {
        direct.push_back(OursHostQueue(kItems, false));
        ordered.push_back(OursHostQueue(kItems, true));
        batch.push_back(ReferenceHostQueue(kItems));
        cv.push_back(CvHostQueue(kItems));
    }
    PrintRuns("host_queue_rate_post_event", direct, cv, "events/s", "cvqueue");
    PrintRuns("host_queue_rate_post_event_queued", ordered, cv, "events/s", "cvqueue");
    PrintRuns("host_queue_rate_post_event_vs_batch", direct, batch, "events/s", "batchqueue");
    PrintRuns("host_queue_rate_post_event_queued_vs_batch", ordered, batch, "events/s", "batchqueue");
    return 0;
}
