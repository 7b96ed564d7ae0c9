// The task allocator keeps a table of its live blocks, so that the library can ask for the
// size of what a plug-in handed over and a stray pointer is never freed.
//
// The table is split into shards by pointer, each under its own lock, so that threads that
// allocate and free at once rarely meet. Large blocks are mapped on their own, on huge pages
// where the kernel gives them, and a freed one is kept for the next request of its size: a
// data plug-in hands over a block of the same size every tick, which would otherwise be
// faulted in afresh each time.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/com_api.h"

namespace {

// Blocks from this size on are mapped and kept for reuse.
constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Larger requests fail before any size is rounded: no address space holds them.
constexpr std::size_t kLargestBlock = std::size_t{1} << 48;
// What the freed large blocks may hold together, and how many of them there may be.
constexpr std::size_t kCacheBytes = std::size_t{256} << 20;
constexpr std::size_t kCacheEntries = 16;

// Sizes are rounded up to a quarter step of their power of two, so that a block of about the
// same size fits again and no more than a quarter of a mapping goes unused.
std::size_t MappingSize(std::size_t size) {
  const std::size_t step = std::bit_floor(size) / 4;
  return (size + step - 1) / step * step;
}

// On a 2 MiB boundary, so that the kernel can back the block with huge pages.
void* MapLarge(std::size_t length) {
  const std::size_t reserved = length + kHugePage;
  void* mapped =
      mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (begin + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > begin) munmap(mapped, aligned - begin);
  const std::uintptr_t end = begin + reserved;
  if (end > aligned + length) {
    munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  }
  void* block = reinterpret_cast<void*>(aligned);
  madvise(block, length, MADV_HUGEPAGE);  // a hint: without huge pages the block still works
  return block;
}

// Freed large blocks, newest last. Blocks beyond the bound go back to the system, oldest
// first, outside the lock.
class LargeBlockCache {
 public:
  // A kept mapping of exactly this length, or null.
  void* Take(std::size_t length) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = m_count; i-- > 0;) {
      if (m_entries[i].length != length) continue;
      void* block = m_entries[i].block;
      std::memmove(&m_entries[i], &m_entries[i + 1], (m_count - i - 1) * sizeof(Entry));
      --m_count;
      m_bytes -= length;
      return block;
    }
    return nullptr;
  }

  void Put(void* block, std::size_t length) {
    std::array<Entry, kCacheEntries + 1> evicted{};
    std::size_t evictedCount = 0;
    {
      std::lock_guard lock(m_mutex);
      if (length <= kCacheBytes) {
        if (m_count == kCacheEntries) evicted[evictedCount++] = PopOldest();
        m_entries[m_count++] = {block, length};
        m_bytes += length;
      } else {
        evicted[evictedCount++] = {block, length};
      }
      while (m_bytes > kCacheBytes) evicted[evictedCount++] = PopOldest();
    }
    for (std::size_t i = 0; i < evictedCount; ++i) munmap(evicted[i].block, evicted[i].length);
  }

 private:
  struct Entry {
    void* block;
    std::size_t length;
  };

  // [lock held, not empty]
  Entry PopOldest() {
    const Entry oldest = m_entries[0];
    std::memmove(&m_entries[0], &m_entries[1], (m_count - 1) * sizeof(Entry));
    --m_count;
    m_bytes -= oldest.length;
    return oldest;
  }

  std::mutex m_mutex;
  std::array<Entry, kCacheEntries> m_entries{};  // (lock)
  std::size_t m_count = 0;                       // (lock)
  std::size_t m_bytes = 0;                       // (lock)
};

struct BlockInfo {
  std::size_t size;
  std::size_t mapping;  // the length of its own mapping; 0 for a block of malloc
};

// One part of the table of live blocks, with the counters of the calls that it answered.
struct alignas(64) Shard {
  std::mutex mutex;
  std::unordered_map<void*, BlockInfo> blocks;  // (mutex) live block -> its size
  std::uint64_t allocations = 0;                // (mutex)
  std::uint64_t freeCalls = 0;                  // (mutex) of pointers other than null
  std::uint64_t nullFreeCalls = 0;              // (mutex) of the threads that count here
  std::uint64_t liveBlocks = 0;                 // (mutex)
};

class BlockTable {
 public:
  void* Allocate(std::size_t size) { return Place(size, kCounted); }

  // nullptr when block is no live block or memory ran out; the block then stays as it was.
  // size is not 0.
  void* Reallocate(void* block, std::size_t size) {
    Shard& shard = ShardOf(block);
    std::unique_lock lock(shard.mutex);
    const auto it = shard.blocks.find(block);
    if (it == shard.blocks.end()) return nullptr;
    const BlockInfo info = it->second;
    if (info.mapping != 0 && size <= info.mapping && size >= kLargeBlock) {
      it->second.size = size;  // still fits its mapping
      return block;
    }
    if (info.mapping == 0 && size < kLargeBlock) return ReallocateSmall(shard, lock, it, size);
    // Between the two kinds of memory the contents move to a new block.
    lock.unlock();
    // Counted as one reallocation, as when the block stays.
    void* moved = Place(size, kUncounted);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(info.size, size));
    Remove(block, kUncounted);
    return moved;
  }

  // Counted as a CoTaskMemFree call.
  void Free(void* block) {
    if (block == nullptr) {
      // Counted where the calling thread usually counts, so that threads do not meet here.
      thread_local const char tPlace = 0;
      Shard& shard = ShardOf(&tPlace);
      std::lock_guard lock(shard.mutex);
      ++shard.nullFreeCalls;
      return;
    }
    Remove(block, kCounted);
  }

  // Does nothing for a pointer that is no live block.
  void Release(void* block) { Remove(block, kUncounted); }

  std::size_t Size(const void* block) {
    Shard& shard = ShardOf(block);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.blocks.find(const_cast<void*>(block));
    return it == shard.blocks.end() ? 0 : it->second.size;
  }

  CoTaskMemStats Stats() {
    CoTaskMemStats stats{};
    for (Shard& shard : m_shards) {
      std::lock_guard lock(shard.mutex);
      stats.allocations += shard.allocations;
      stats.freeCalls += shard.freeCalls + shard.nullFreeCalls;
      stats.nullFreeCalls += shard.nullFreeCalls;
      stats.liveBlocks += shard.liveBlocks;
    }
    return stats;
  }

 private:
  static constexpr int kShardBits = 6;

  Shard& ShardOf(const void* block) {
    // Blocks are at least 16 bytes apart; the multiplication spreads the remaining bits.
    const std::uint64_t key = reinterpret_cast<std::uintptr_t>(block) >> 4;
    return m_shards[(key * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
  }

  void* TakeMapping(std::size_t length) {
    void* block = m_cache.Take(length);
    return block != nullptr ? block : MapLarge(length);
  }

  void ReturnMemory(void* block, const BlockInfo& info) {
    if (info.mapping != 0) {
      m_cache.Put(block, info.mapping);
    } else {
      std::free(block);
    }
  }

  // Whether a call counts in the stats.
  static constexpr bool kCounted = true;
  static constexpr bool kUncounted = false;

  // A new live block.
  void* Place(std::size_t size, bool counted) {
    if (size > kLargestBlock) return nullptr;
    const BlockInfo info{size, size >= kLargeBlock ? MappingSize(size) : 0};
    void* block = info.mapping != 0 ? TakeMapping(info.mapping)
                                    : std::malloc(size == 0 ? 1 : size);  // still a unique block
    if (block == nullptr) return nullptr;
    Shard& shard = ShardOf(block);
    std::lock_guard lock(shard.mutex);
    try {
      shard.blocks.emplace(block, info);
    } catch (const std::bad_alloc&) {
      ReturnMemory(block, info);
      return nullptr;
    }
    ++shard.liveBlocks;
    if (counted) ++shard.allocations;
    return block;
  }

  // A pointer that is no live block is left alone.
  void Remove(void* block, bool counted) {
    Shard& shard = ShardOf(block);
    BlockInfo info{};
    {
      std::lock_guard lock(shard.mutex);
      if (counted) ++shard.freeCalls;
      const auto it = shard.blocks.find(block);
      if (it == shard.blocks.end()) return;
      info = it->second;
      shard.blocks.erase(it);
      --shard.liveBlocks;
    }
    ReturnMemory(block, info);
  }

  // The block's own table entry is reused, so updating it needs no memory; its new address
  // may belong to another shard, whose lock is taken only after the first one is let go.
  void* ReallocateSmall(Shard& shard, std::unique_lock<std::mutex>& lock,
                        std::unordered_map<void*, BlockInfo>::iterator it, std::size_t size) {
    void* moved = std::realloc(it->first, size);
    if (moved == nullptr) return nullptr;
    auto entry = shard.blocks.extract(it);
    --shard.liveBlocks;
    lock.unlock();
    entry.key() = moved;
    entry.mapped().size = size;
    Shard& target = ShardOf(moved);
    std::lock_guard targetLock(target.mutex);
    target.blocks.insert(std::move(entry));
    ++target.liveBlocks;
    return moved;
  }

  std::array<Shard, std::size_t{1} << kShardBits> m_shards;
  LargeBlockCache m_cache;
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
