#pragma once
// Per-thread bump memory of a dispatcher thread, and the owned buffers of the string
// types.
//
// Memory taken from a thread's arena is never freed piece by piece: the thread loop
// resets the arena before each dispatched callback, so a piece lives until the next
// callback of the same thread starts. Pieces must not leave the callback or the thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/runtime_copy.h"

class CSysThreadArena {
  public:
    static constexpr std::size_t kMinBlockSize = 65536;
    // Every piece starts on this boundary, so structures with pointers and 64-bit
    // fields can live in the arena.
    static constexpr std::size_t kAlignment = 16;
    // The arena is emptied at the first reset after this long since it was last emptied
    // by a trim...
    static constexpr std::uint64_t kTrimAgeMs = 3600000;
    // ...or as soon as it holds more than this.
    static constexpr std::size_t kTrimSize = 0x40000000;

    // `startMs`: the monotonic millisecond count taken as the last trim time.
    explicit CSysThreadArena(std::uint64_t startMs);
    ~CSysThreadArena();
    CSysThreadArena(const CSysThreadArena&) = delete;
    CSysThreadArena& operator=(const CSysThreadArena&) = delete;

    // `n` bytes starting on a 16-byte boundary; null only when the heap refuses a new
    // block (or `n` is absurdly large).
    void* Alloc(std::size_t n) {
        std::size_t start = RoundUp(used_);
        if (block_ && start <= blockSize_ && n <= blockSize_ - start) {
            used_ = start + n;
            return block_ + start;
        }
        return AllocInNewBlock(n);
    }

    // Called by the thread loop before each dispatched callback. Compacts the blocks of
    // a callback that needed more than one into a single block of their total size, and
    // gives everything back when the trim is due. An arena that holds nothing has nothing
    // to compact or trim, so it skips the clock read (it runs before every item).
    void Reset() {
        if (total_ != 0) Reset(NowMs());
    }
    void Reset(std::uint64_t nowMs);

    // True when `p` lies inside the current block or a retired one.
    bool Contains(const void* p) const;

    std::size_t BlockSize() const { return blockSize_; }
    std::size_t Used() const { return used_; }
    std::size_t Total() const { return total_; }
    std::size_t RetiredCount() const { return retired_.size(); }
    bool HasBlock() const { return block_ != nullptr; }
    std::uint64_t LastTrimMs() const { return lastTrimMs_; }

    // The monotonic millisecond clock the arena trims by.
    static std::uint64_t NowMs();

    static constexpr std::size_t RoundUp(std::size_t n) { return (n + kAlignment - 1) & ~(kAlignment - 1); }

  private:
    struct Block {
        char* address;
        std::size_t size;
    };
    void* AllocInNewBlock(std::size_t n);
    void Empty();
    bool NewBlock(std::size_t size);

    char* block_ = nullptr;
    std::size_t blockSize_ = 0;
    std::size_t used_ = 0;
    std::size_t total_ = 0;
    std::uint64_t lastTrimMs_;
    std::vector<Block> retired_;  // blocks that filled up during the current callback
};

namespace KezRuntime {

// Takes `n` bytes from the calling thread's arena; null when the calling thread has no
// dispatcher context of this copy.
template <class Copy>
void* ThreadArenaAlloc(std::size_t n);

// Resets the calling thread's arena (see CSysThreadArena::Reset); the thread loop calls
// it before every dispatched callback. Does nothing on a thread without a context.
template <class Copy>
void ResetThreadArena();

// Size of the header in front of an owned buffer's text; its last byte is the owner
// byte. The header keeps the text on the arena's 16-byte boundary, so UTF-16 texts and
// sample buffers are aligned for their element type.
inline constexpr std::size_t kStringBufferHeader = 16;
inline constexpr unsigned char kOwnerArena = 0;
inline constexpr unsigned char kOwnerHeap = 1;

}  // namespace KezRuntime

// Takes `n` bytes from the arena of whichever copy the calling thread is a dispatcher of
// (a thread belongs to at most one); null on a thread of neither.
void* CallingThreadArenaAlloc(std::size_t n);

// The global copy.
inline void* ThreadArenaAlloc(std::size_t n) {
    return KezRuntime::ThreadArenaAlloc<KezRuntime::CopyGlobal>(n);
}

namespace KezSystemWebRTC {
inline void* ThreadArenaAlloc(std::size_t n) {
    return KezRuntime::ThreadArenaAlloc<KezRuntime::CopyWebRTC>(n);
}
}  // namespace KezSystemWebRTC

// A buffer for `size` bytes of text (terminator included) filled by the string (or frame)
// object at `owner`. It comes from the calling thread's arena when the owner lives on the
// calling dispatcher thread's stack (or, on a thread of the global copy, inside one of its
// arena blocks), from the heap otherwise. The byte before the returned address says which.
// Never null: heap exhaustion throws std::bad_alloc.
void* AllocStringBuffer(const void* owner, std::size_t size);

// Frees a heap buffer; an arena buffer is left to its arena. Null is ignored.
void FreeStringBuffer(void* text);

// True when the buffer at `text` came from an arena.
inline bool IsArenaStringBuffer(const void* text) {
    return static_cast<const unsigned char*>(text)[-1] == KezRuntime::kOwnerArena;
}
