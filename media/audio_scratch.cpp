/*
 * Takes PCM scratch memory from the calling thread's arena, falling back to heap blocks owned by
 * the object.
 */
#include "media/audio_scratch.h"

#include <cstring>

#include "runtime/thread_arena.h"

void* CAudioScratch::ArenaAlloc(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    // A thread is a dispatcher of at most one runtime copy.
    if (void* p = KezRuntime::ThreadArenaAlloc<KezRuntime::CopyGlobal>(bytes)) return p;
    return KezRuntime::ThreadArenaAlloc<KezRuntime::CopyWebRTC>(bytes);
}

void* CAudioScratch::Alloc(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (void* p = ArenaAlloc(bytes)) return p;
    // Rounds up to whole 16-byte blocks: 17 bytes take (17 + 15) / 16 = 2.
    heap_.push_back(std::make_unique<Block[]>((bytes + sizeof(Block) - 1) / sizeof(Block)));
    return heap_.back().get();
}

void* CAudioScratch::AllocZeroed(std::size_t bytes) {
    void* p = Alloc(bytes);
    std::memset(p, 0, bytes);
    return p;
}
