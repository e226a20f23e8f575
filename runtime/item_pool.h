#pragma once
// Recycled memory for the small records that cross threads on every post (work items,
// event records). The poster allocates and the receiving thread frees, so plain
// new/delete moves every block from one thread's heap arena to another's and both
// threads end up fighting over the arena lock. Here each thread keeps a small cache;
// freed blocks travel back in batches through one shared list.
//
// Sanitizer builds allocate and free every block plainly: a recycled block hides a use
// after free from AddressSanitizer and makes ThreadSanitizer see one long-lived object
// instead of many short ones.

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEZ_BLOCK_POOL_PLAIN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KEZ_BLOCK_POOL_PLAIN 1
#endif
#endif
#ifndef KEZ_BLOCK_POOL_PLAIN
#define KEZ_BLOCK_POOL_PLAIN 0
#endif

namespace KezRuntime {

template <std::size_t Size>
class CKezBlockPool {
  public:
    // True when blocks are recycled (false in sanitizer builds).
    static constexpr bool kRecycles = !KEZ_BLOCK_POOL_PLAIN;

    static void* Allocate() {
        if constexpr (!kRecycles) return ::operator new(kBlock);
        Local& l = Cache();
        if (!tGone) {
            if (!l.alloc) l.alloc = Shared().TakeBatch();
            if (FreeNode* n = l.alloc) {
                l.alloc = n->next;
                // Recycled blocks were last written on the thread that freed them: fetch
                // the next one for writing now, so that filling it in on the next post
                // does not stall this thread's first read-modify-write after it.
                if (FreeNode* next = l.alloc) {
                    __builtin_prefetch(next, 1);
                    __builtin_prefetch(reinterpret_cast<const char*>(next) + kBlock - 1, 1);
                    if constexpr (kBlock > 64)
                        __builtin_prefetch(reinterpret_cast<const char*>(next) + 64, 1);
                }
                return n;
            }
        }
        return ::operator new(kBlock);
    }

    static void Free(void* p) {
        if (!p) return;
        if (!kRecycles || tGone) {  // or the thread's cache is already gone (thread exit)
            ::operator delete(p);
            return;
        }
        Local& l = Cache();
        auto* n = static_cast<FreeNode*>(p);
        n->next = l.freed;
        l.freed = n;
        if (++l.freedCount == kBatch) {
            Shared().GiveBatch(l.freed);
            l.freed = nullptr;
            l.freedCount = 0;
        }
    }

  private:
    struct FreeNode {
        FreeNode* next;
    };
    static constexpr std::size_t kBlock = Size < sizeof(FreeNode) ? sizeof(FreeNode) : Size;
    static constexpr std::size_t kBatch = 64;
    static constexpr std::size_t kMaxBatches = 1024;  // beyond this, freed blocks go back to the heap

    static void FreeList(FreeNode* n) {
        while (n) {
            FreeNode* next = n->next;
            ::operator delete(n);
            n = next;
        }
    }

    struct SharedList {
        std::mutex lock;
        std::vector<FreeNode*> batches;
        FreeNode* TakeBatch() {
            std::lock_guard<std::mutex> g(lock);
            if (batches.empty()) return nullptr;
            FreeNode* b = batches.back();
            batches.pop_back();
            return b;
        }
        void GiveBatch(FreeNode* b) {
            {
                std::lock_guard<std::mutex> g(lock);
                if (batches.size() < kMaxBatches) {
                    batches.push_back(b);
                    return;
                }
            }
            FreeList(b);
        }
    };

    struct Local {
        FreeNode* alloc = nullptr;
        FreeNode* freed = nullptr;
        std::size_t freedCount = 0;
        ~Local() {
            tGone = true;
            FreeList(alloc);
            FreeList(freed);
        }
    };

    // Never destroyed: threads may still return blocks while the process exits.
    static SharedList& Shared() {
        static SharedList* s = new SharedList;
        return *s;
    }
    static Local& Cache() {
        thread_local Local l;
        return l;
    }
    static inline thread_local bool tGone = false;
};

}  // namespace KezRuntime
