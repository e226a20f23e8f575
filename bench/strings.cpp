// Strings and the thread arena against the work they replace. Prints "name: value unit"
// lines, each beside its reference and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_timing.h"
#include "runtime/kez_string.h"
#include "runtime/thread_arena.h"
#include "runtime/thread_context.h"

namespace {

// Timed bodies store their totals here. A volatile write must happen, so the compiler cannot drop
// the loops that produced the value.
volatile std::uint64_t g_sink;

constexpr int kBestOf = 15;

// `ops` must equal the number of operations one call of `f` makes, since the result is per
// operation. That is why the bodies below loop exactly kOps times.
template <class F>
double NanosPerOp(std::uint64_t ops, F&& f) {
    return kezbench::NanosPerOp(ops, kBestOf, f);
}

using kezbench::PrintBeside;

// The formatting this string type used to do: a zero-filled 64000-byte work buffer on the
// stack, then a copy of the result into a buffer of its own.
__attribute__((format(printf, 1, 2), noinline)) char* FormatThroughWorkBuffer(const char* format, ...) {
    char work[64000];
    std::memset(work, 0, sizeof work);
    va_list args;
    va_start(args, format);
    std::vsnprintf(work, sizeof work, format, args);
    va_end(args);
    std::size_t n = std::strlen(work);
    // The text starts at out + 1, so the block holds one byte in front, n characters and the
    // terminator: n + 2. Callers read from s + 1 but must free s itself.
    char* out = static_cast<char*>(std::malloc(n + 2));
    std::memcpy(out + 1, work, n + 1);
    return out;
}

constexpr int kOps = 200000;

void FormatShort() {
    const double ours = NanosPerOp(kOps, [] {
        std::uint64_t n = 0;
        for (int i = 0; i < kOps; ++i) {
            CSysStringA s;
            s.Format("SIP/2.0/UDP %s:%d;branch=z9hG4bK%08x", "192.168.1.20", 5060, i);
            n += static_cast<std::uint64_t>(s.GetLength());
        }
        g_sink = n;
    });
    const double ref = NanosPerOp(kOps, [] {
        std::uint64_t n = 0;
        for (int i = 0; i < kOps; ++i) {
            char* s =
                FormatThroughWorkBuffer("SIP/2.0/UDP %s:%d;branch=z9hG4bK%08x", "192.168.1.20", 5060, i);
            n += std::strlen(s + 1);
            std::free(s);
        }
        g_sink = n;
    });
    PrintBeside("format_short_heap", ours, "64000-byte zero-filled work buffer", ref);
}

// One callback's temporaries: a few strings built and dropped.
__attribute__((noinline)) void CallbackWork(int i, std::uint64_t& n) {
    // All three strings die when this returns, so none of them is alive at the ResetThreadArena
    // call before the next callback.
    CSysStringA host("sip.example.com");
    CSysStringA uri = CSysStringA::ConcatTextString("sip:alice@", host);
    uri.Append(";transport=tcp");
    CSysStringA tag(i);
    uri += tag;
    n += static_cast<std::uint64_t>(uri.GetLength());
}

// The thread loop: the context is created in the frame above it, and the arena is reset
// before each callback.
__attribute__((noinline)) double RunCallbacks(bool reset) {
    return NanosPerOp(kOps, [&] {
        std::uint64_t n = 0;
        for (int i = 0; i < kOps; ++i) {
            // Asked for only between CreateThreadContext and FreeThreadContext in
            // CallbackTemporaries; the plain run has no such context and skips it.
            if (reset) KezRuntime::ResetThreadArena<KezRuntime::CopyGlobal>();
            CallbackWork(i, n);
        }
        g_sink = n;
    });
}

// The order matters: the heap run comes before the thread context exists and the std::string run
// after it is freed, so the arena run alone has the context in place.
void CallbackTemporaries() {
    const double plain = RunCallbacks(false);
    CreateThreadContext<KezRuntime::CopyGlobal>("xBenchThread");
    const double arena = RunCallbacks(true);
    FreeThreadContext<KezRuntime::CopyGlobal>();
    const double stdString = NanosPerOp(kOps, [] {
        std::uint64_t n = 0;
        for (int i = 0; i < kOps; ++i) {
            // Mirrors CallbackWork step by step. The host is 15 characters and the finished uri 40
            // to 45, depending on the digits of i.
            std::string host("sip.example.com");
            std::string uri = "sip:alice@" + host;
            uri.append(";transport=tcp");
            uri += std::to_string(i);
            n += uri.size();
        }
        g_sink = n;
    });
    PrintBeside("callback_strings_arena", arena, "same strings on the heap", plain);
    PrintBeside("callback_strings_arena", arena, "std::string", stdString);
}

void ArenaPieces() {
    CSysThreadArena arena(CSysThreadArena::NowMs());
    constexpr int kPieces = 1000;
    const double ours = NanosPerOp(kOps, [&] {
        std::uint64_t n = 0;
        // 200000 / 1000 gives 200 rounds of 1000 pieces, exactly kOps allocations. kPieces must
        // divide kOps or the per-operation figure is off.
        for (int round = 0; round < kOps / kPieces; ++round) {
            // Resetting here replaces the frees of the reference loop, and keeps one round's
            // demand to 1000 pieces of 48 bytes.
            arena.Reset();
            // The low address bit is summed just to make the pointer count as used.
            for (int i = 0; i < kPieces; ++i) n += reinterpret_cast<std::uintptr_t>(arena.Alloc(48)) & 1;
        }
        g_sink = n;
    });
    const double ref = NanosPerOp(kOps, [&] {
        std::uint64_t n = 0;
        // Holding 1000 live blocks before freeing them stops malloc from handing the same block
        // straight back, which would flatter the reference.
        void* pieces[kPieces];
        for (int round = 0; round < kOps / kPieces; ++round) {
            for (int i = 0; i < kPieces; ++i)
                n += reinterpret_cast<std::uintptr_t>(pieces[i] = std::malloc(48)) & 1;
            for (int i = 0; i < kPieces; ++i) std::free(pieces[i]);
        }
        g_sink = n;
    });
    PrintBeside("arena_piece_48", ours, "malloc + free", ref);
}

}  // namespace

int main() {
    FormatShort();
    CallbackTemporaries();
    ArenaPieces();
    return 0;
}
