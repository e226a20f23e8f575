#include "runtime/thread_arena.h"

#include <time.h>

#include <cstdlib>
#include <limits>
#include <new>

#include "runtime/thread_context.h"

CSysThreadArena::CSysThreadArena(std::uint64_t startMs) : lastTrimMs_(startMs) {}

CSysThreadArena::~CSysThreadArena() {
    Empty();
}

std::uint64_t CSysThreadArena::NowMs() {
    // Read before every callback, against an age of an hour: the coarse clock (a few ms
    // of resolution, no hardware counter read) is plenty.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

bool CSysThreadArena::NewBlock(std::size_t size) {
    // malloc returns memory aligned for any fundamental type (16 bytes on x86-64), which
    // is the alignment pieces are handed out with.
    static_assert(alignof(std::max_align_t) >= kAlignment);
    char* p = static_cast<char*>(std::malloc(size));
    if (!p) return false;
    block_ = p;
    blockSize_ = size;
    total_ += size;
    used_ = 0;
    return true;
}

void* CSysThreadArena::AllocInNewBlock(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
    std::size_t size = RoundUp(n) > kMinBlockSize ? RoundUp(n) : kMinBlockSize;
    char* full = block_;
    std::size_t fullSize = blockSize_;
    if (!NewBlock(size)) return nullptr;  // the arena stays as it was
    if (full) retired_.push_back({full, fullSize});
    used_ = n;
    return block_;
}

void CSysThreadArena::Empty() {
    for (const Block& b : retired_) std::free(b.address);
    retired_.clear();
    std::free(block_);
    block_ = nullptr;
    blockSize_ = 0;
    used_ = 0;
    total_ = 0;
}

void CSysThreadArena::Reset(std::uint64_t nowMs) {
    if (total_ == 0) return;
    if (nowMs - lastTrimMs_ >= kTrimAgeMs || total_ > kTrimSize) {
        Empty();
        lastTrimMs_ = nowMs;
        return;
    }
    if (!retired_.empty()) {
        // The last callback needed more than one block: settle on one block that holds
        // all of it, so the next callback of the same size needs no heap call.
        std::size_t size = RoundUp(total_) > kMinBlockSize ? RoundUp(total_) : kMinBlockSize;
        Empty();
        NewBlock(size);  // on failure the arena is simply empty
    }
    used_ = 0;
}

bool CSysThreadArena::Contains(const void* p) const {
    auto a = reinterpret_cast<std::uintptr_t>(p);
    auto inside = [a](const char* start, std::size_t size) {
        auto s = reinterpret_cast<std::uintptr_t>(start);
        return start && a >= s && a - s < size;
    };
    if (inside(block_, blockSize_)) return true;
    for (const Block& b : retired_)
        if (inside(b.address, b.size)) return true;
    return false;
}

namespace KezRuntime {

template <class Copy>
void* ThreadArenaAlloc(std::size_t n) {
    auto* ctx = GetThreadContext<Copy>();
    return ctx ? ctx->arena.Alloc(n) : nullptr;
}

template <class Copy>
void ResetThreadArena() {
    if (auto* ctx = GetThreadContext<Copy>()) ctx->arena.Reset();
}

template void* ThreadArenaAlloc<CopyGlobal>(std::size_t);
template void* ThreadArenaAlloc<CopyWebRTC>(std::size_t);
template void ResetThreadArena<CopyGlobal>();
template void ResetThreadArena<CopyWebRTC>();

namespace {

// A piece of the calling thread's arena for an owner at `owner`, or null when the
// owner's place says heap (or the thread is no dispatcher of this copy).
template <class Copy>
char* ArenaPieceFor(CSysThreadContextT<Copy>* ctx, const void* owner, std::size_t bytes) {
    bool arenaOwner = ctx->IsOnStack(owner) || (Copy::kArenaOwnersUseArena && ctx->arena.Contains(owner));
    return arenaOwner ? static_cast<char*>(ctx->arena.Alloc(bytes)) : nullptr;
}

}  // namespace
}  // namespace KezRuntime

void* CallingThreadArenaAlloc(std::size_t n) {
    using namespace KezRuntime;
    if (auto* g = GetThreadContext<CopyGlobal>()) return g->arena.Alloc(n);
    if (auto* w = GetThreadContext<CopyWebRTC>()) return w->arena.Alloc(n);
    return nullptr;
}

void* AllocStringBuffer(const void* owner, std::size_t size) {
    using namespace KezRuntime;
    if (size > std::numeric_limits<std::size_t>::max() - kStringBufferHeader) throw std::bad_alloc();
    std::size_t bytes = kStringBufferHeader + size;
    // A thread is a dispatcher of at most one copy; its copy decides.
    char* piece = nullptr;
    if (auto* g = GetThreadContext<CopyGlobal>())
        piece = ArenaPieceFor(g, owner, bytes);
    else if (auto* w = GetThreadContext<CopyWebRTC>())
        piece = ArenaPieceFor(w, owner, bytes);
    unsigned char ownerByte = kOwnerArena;
    if (!piece) {
        piece = static_cast<char*>(std::malloc(bytes));
        if (!piece) throw std::bad_alloc();
        ownerByte = kOwnerHeap;
    }
    piece[kStringBufferHeader - 1] = static_cast<char>(ownerByte);
    return piece + kStringBufferHeader;
}

void FreeStringBuffer(void* text) {
    if (!text) return;
    char* t = static_cast<char*>(text);
    if (static_cast<unsigned char>(t[-1]) == KezRuntime::kOwnerHeap)
        std::free(t - KezRuntime::kStringBufferHeader);
}
