// Scratch memory of one dispatched item for PCM work: the calling thread's arena when it has
// one, else heap blocks that the scratch object frees when it goes.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class CAudioScratch {
  public:
    CAudioScratch() = default;
    CAudioScratch(const CAudioScratch&) = delete;
    CAudioScratch& operator=(const CAudioScratch&) = delete;

    // The calling thread's arena (of whichever runtime copy it serves), or null.
    static void* ArenaAlloc(std::size_t bytes);
    // Never null (heap exhaustion throws); memory starts on a 16-byte boundary.
    void* Alloc(std::size_t bytes);
    void* AllocZeroed(std::size_t bytes);
    // Frees the heap blocks; arena memory goes with its dispatched item.
    void Release() { heap_.clear(); }

  private:
    struct Block {
        alignas(16) unsigned char bytes[16];
    };
    std::vector<std::unique_ptr<Block[]>> heap_;
};
