// The task allocator keeps a table of its live blocks, so that the library can ask for the
// size of what a plug-in handed over and a stray pointer is never freed.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/com_api.h"

namespace {

class BlockTable {
 public:
  void* Allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);  // a 0-byte block is still a unique block
    if (block == nullptr) return nullptr;
    std::lock_guard lock(mutex_);
    if (!Insert(block, size)) {
      std::free(block);
      return nullptr;
    }
    allocations_.fetch_add(1, std::memory_order_relaxed);
    return block;
  }

  // nullptr when block is no live block or memory ran out; the block then stays as it was.
  // size is not 0.
  void* Reallocate(void* block, std::size_t size) {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(block);
    if (it == blocks_.end()) return nullptr;
    void* moved = std::realloc(block, size);
    if (moved == nullptr) return nullptr;
    // The block's own table entry is reused, so updating it needs no memory.
    auto entry = blocks_.extract(it);
    entry.key() = moved;
    entry.mapped() = size;
    blocks_.insert(std::move(entry));
    return moved;
  }

  // Counted as a CoTaskMemFree call.
  void Free(void* block) {
    freeCalls_.fetch_add(1, std::memory_order_relaxed);
    if (block == nullptr) {
      nullFreeCalls_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Release(block);
  }

  // Does nothing for a pointer that is no live block.
  void Release(void* block) {
    std::lock_guard lock(mutex_);
    if (blocks_.erase(block) == 0) return;
    std::free(block);
    liveBlocks_.fetch_sub(1, std::memory_order_relaxed);
  }

  std::size_t Size(const void* block) {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(const_cast<void*>(block));
    return it == blocks_.end() ? 0 : it->second;
  }

  CoTaskMemStats Stats() const {
    return {allocations_.load(std::memory_order_relaxed),
            freeCalls_.load(std::memory_order_relaxed),
            nullFreeCalls_.load(std::memory_order_relaxed),
            liveBlocks_.load(std::memory_order_relaxed)};
  }

 private:
  // [lock held]
  bool Insert(void* block, std::size_t size) {
    try {
      blocks_.emplace(block, size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    liveBlocks_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  std::mutex mutex_;
  std::unordered_map<void*, std::size_t> blocks_;  // (lock) live block -> its size
  std::atomic<std::uint64_t> allocations_{0};
  std::atomic<std::uint64_t> freeCalls_{0};
  std::atomic<std::uint64_t> nullFreeCalls_{0};
  std::atomic<std::uint64_t> liveBlocks_{0};
};

BlockTable& Blocks() {
  static BlockTable* table = new BlockTable;  // never destroyed: servers free during exit
  return *table;
}

}  // namespace

extern "C" {

void* CoTaskMemAlloc(std::size_t size) { return Blocks().Allocate(size); }

void* CoTaskMemRealloc(void* block, std::size_t size) {
  if (block == nullptr) return CoTaskMemAlloc(size);
  if (size == 0) {
    // As on Windows: reallocating to nothing frees the block.
    Blocks().Release(block);
    return nullptr;
  }
  return Blocks().Reallocate(block, size);
}

void CoTaskMemFree(void* block) { Blocks().Free(block); }

std::size_t CoTaskMemSize(const void* block) { return block == nullptr ? 0 : Blocks().Size(block); }

void CoTaskMemGetStats(CoTaskMemStats* stats) {
  if (stats != nullptr) *stats = Blocks().Stats();
}

}  // extern "C"
