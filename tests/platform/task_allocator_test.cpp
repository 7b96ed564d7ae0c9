/*
 * Exercises the task allocator through its public functions, mostly by comparing counter snapshots
 * taken before and after a few calls. Counters are judged by their differences, so what earlier
 * tests left in them does not matter. CoTaskMemSize serves as the probe for a live block: it
 * answers the requested size for the exact start address and 0 for freed, inner and foreign
 * pointers. The later tests apply the same rules to impossible sizes, to large blocks that are
 * reused, and to several threads working at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/com_api.h"

namespace {

CoTaskMemStats Stats() {
  CoTaskMemStats stats{};
  CoTaskMemGetStats(&stats);
  return stats;
}

TEST(TaskAllocator, BlocksKnowTheirSize) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{4096}}) {
    void* block = CoTaskMemAlloc(size);
    // A request for 0 bytes must give a block too, so null from CoTaskMemAlloc means failure even
    // for that size.
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(CoTaskMemSize(block), size);
    std::memset(block, 0xAB, size);
    CoTaskMemFree(block);
    // The old address is only looked up here, not read through. For size 0 this check cannot tell
    // live from freed, as both answer 0; the other three sizes do that.
    EXPECT_EQ(CoTaskMemSize(block), 0u) << "a freed block is no block";
  }
}

TEST(TaskAllocator, EmptyBlocksAreDistinct) {
  void* first = CoTaskMemAlloc(0);
  void* second = CoTaskMemAlloc(0);
  // Both blocks are still live at this point. After a free, the second could rightly get the
  // address of the first.
  EXPECT_NE(first, second);
  CoTaskMemFree(first);
  CoTaskMemFree(second);
}

TEST(TaskAllocator, ForeignPointersHaveNoSizeAndAreNotFreed) {
  char* block = static_cast<char*>(CoTaskMemAlloc(16));
  void* foreign = std::malloc(16);
  int onStack = 0;
  // Taken after block was allocated, so that block counts in both snapshots and liveBlocks must
  // come out equal.
  const CoTaskMemStats before = Stats();

  for (void* pointer : {foreign, static_cast<void*>(&onStack), static_cast<void*>(block + 1)}) {
    EXPECT_EQ(CoTaskMemSize(pointer), 0u);
    CoTaskMemFree(pointer);
  }

  const CoTaskMemStats after = Stats();
  // A refused free still counts as a call: three foreign pointers add 3 here while liveBlocks
  // stays put.
  EXPECT_EQ(after.freeCalls - before.freeCalls, 3u);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
  // Freeing block + 1 must not have released the block around it.
  EXPECT_EQ(CoTaskMemSize(block), 16u);
  std::free(foreign);  // still ours: the allocator left it alone
  CoTaskMemFree(block);
}

TEST(TaskAllocator, StatsCountAllocationsAndFrees) {
  const CoTaskMemStats before = Stats();
  void* first = CoTaskMemAlloc(8);
  void* second = CoTaskMemAlloc(8);
  EXPECT_EQ(Stats().liveBlocks - before.liveBlocks, 2u);
  CoTaskMemFree(first);
  CoTaskMemFree(second);
  CoTaskMemFree(nullptr);

  const CoTaskMemStats after = Stats();
  EXPECT_EQ(after.allocations - before.allocations, 2u);
  // Two real frees and the null one make 3; the null one is counted in nullFreeCalls as well.
  EXPECT_EQ(after.freeCalls - before.freeCalls, 3u);
  EXPECT_EQ(after.nullFreeCalls - before.nullFreeCalls, 1u);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
}

TEST(TaskAllocator, ReallocKeepsContentsAndTracksTheNewSize) {
  auto* block = static_cast<char*>(CoTaskMemAlloc(4));
  // The four bytes include the terminating zero, which lets the grown block be compared as a
  // string.
  std::memcpy(block, "abc", 4);
  auto* grown = static_cast<char*>(CoTaskMemRealloc(block, 1 << 16));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "abc");
  EXPECT_EQ(CoTaskMemSize(grown), std::size_t{1} << 16);
  CoTaskMemFree(grown);
}

TEST(TaskAllocator, ReallocOfNullAllocatesAndToZeroFrees) {
  const CoTaskMemStats before = Stats();
  void* block = CoTaskMemRealloc(nullptr, 8);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(CoTaskMemSize(block), 8u);
  // Null is the success result here. A failed call would return null too but leave the block at 8
  // bytes, so the next two checks tell the cases apart.
  EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr);
  EXPECT_EQ(CoTaskMemSize(block), 0u);
  EXPECT_EQ(Stats().liveBlocks, before.liveBlocks);
}

// Sizes beyond any address space fail, also those whose rounding up would wrap around, and a
// block that was to grow to one stays as it was.
TEST(TaskAllocator, ImpossibleSizesFailAndLeaveTheBlock) {
  const CoTaskMemStats before = Stats();
  void* block = CoTaskMemAlloc(16);
  for (const std::size_t size :
       {SIZE_MAX, SIZE_MAX - 100, SIZE_MAX / 2 + 1, std::size_t{1} << 60}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(CoTaskMemAlloc(size), nullptr);
    // The result is not stored in block: on failure the caller still owns the old block and has to
    // free it.
    EXPECT_EQ(CoTaskMemRealloc(block, size), nullptr);
    EXPECT_EQ(CoTaskMemSize(block), 16u);
  }
  CoTaskMemFree(block);
  EXPECT_EQ(Stats().liveBlocks, before.liveBlocks);
}

TEST(TaskAllocator, ReallocRefusesForeignPointers) {
  int onStack = 0;
  // A refused pointer must not be treated like null, which would allocate 8 new bytes.
  EXPECT_EQ(CoTaskMemRealloc(&onStack, 8), nullptr);
}

TEST(TaskAllocator, ManyThreadsAllocateAndFreeAtOnce) {
  const CoTaskMemStats before = Stats();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      std::vector<void*> blocks;
      for (std::size_t i = 1; i <= 200; ++i) blocks.push_back(CoTaskMemAlloc(i));
      // Sizes started at 1, so blocks[i] was asked for with i + 1 bytes. As the sizes within a
      // thread all differ, mixed-up table entries show as a wrong size.
      for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(CoTaskMemSize(blocks[i]), i + 1);
      for (void* block : blocks) CoTaskMemFree(block);
    });
  }
  for (auto& thread : threads) thread.join();
  const CoTaskMemStats after = Stats();
  // 8 threads with 200 blocks each make 1600. The threads are joined first, so no counter is still
  // moving.
  EXPECT_EQ(after.allocations - before.allocations, 1600u);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
}

// Large blocks are kept for reuse once freed; the table still knows only the live ones.
constexpr std::size_t kLarge = std::size_t{8} << 20;

TEST(TaskAllocator, AFreedLargeBlockIsNoBlockAndItsReuseIsANewOne) {
  const CoTaskMemStats before = Stats();
  auto* freed = static_cast<char*>(CoTaskMemAlloc(kLarge));
  ASSERT_NE(freed, nullptr);
  std::memset(freed, 0x5A, kLarge);
  CoTaskMemFree(freed);

  // The start of the freed block and an address one 4096-byte step inside it must both be unknown
  // to the size query, to reallocation and to free.
  for (void* pointer : {static_cast<void*>(freed), static_cast<void*>(freed + 4096)}) {
    EXPECT_EQ(CoTaskMemSize(pointer), 0u);
    EXPECT_EQ(CoTaskMemRealloc(pointer, 16), nullptr);
    CoTaskMemFree(pointer);
  }
  EXPECT_EQ(Stats().liveBlocks, before.liveBlocks);

  // About the same size, as the next tick's reply: a live block of its own size.
  const std::size_t size = kLarge - 1000;
  auto* reused = static_cast<char*>(CoTaskMemAlloc(size));
  ASSERT_NE(reused, nullptr);
  // The size must be the 8387608 bytes asked for, not the 8388608 of the block freed before.
  // Whether the address is the same is left open.
  EXPECT_EQ(CoTaskMemSize(reused), size);
  EXPECT_EQ(CoTaskMemSize(reused + 8), 0u) << "a pointer inside a block is no block";
  std::memset(reused, 0x11, size);
  CoTaskMemFree(reused);

  const CoTaskMemStats after = Stats();
  EXPECT_EQ(after.allocations - before.allocations, 2u);
  // One free of the first block, two refused ones in the loop and one of the reused block make 4.
  // The refused reallocations add nothing to allocations.
  EXPECT_EQ(after.freeCalls - before.freeCalls, 4u);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
}

// Growing and shrinking across the size from which blocks are mapped keeps the contents.
TEST(TaskAllocator, ReallocAcrossLargeSizesKeepsContents) {
  const std::size_t steps[] = {16, 3 << 20, 5 << 20, (5 << 20) - 4096, 5 << 19, 100, 7};
  auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(8));
  for (std::size_t i = 0; i < 8; ++i) block[i] = static_cast<unsigned char>(i + 1);
  std::size_t size = 8;
  const CoTaskMemStats before = Stats();
  for (const std::size_t next : steps) {
    SCOPED_TRACE(next);
    auto* moved = static_cast<unsigned char*>(CoTaskMemRealloc(block, next));
    ASSERT_NE(moved, nullptr);
    // Only bytes that existed before and fit afterwards can be compared. The last step, from 100
    // to 7, checks seven of the eight markers.
    for (std::size_t i = 0; i < std::min<std::size_t>({size, next, 8}); ++i) {
      EXPECT_EQ(moved[i], i + 1);
    }
    EXPECT_EQ(CoTaskMemSize(moved), next);
    // Overwrites all but the eight marker bytes, so the whole new size is written to. For 7 bytes
    // the length is 0.
    std::memset(moved + std::min<std::size_t>(next, 8), 0xEE,
                next - std::min<std::size_t>(next, 8));
    block = moved;
    size = next;
  }
  const CoTaskMemStats after = Stats();
  EXPECT_EQ(after.allocations, before.allocations) << "a reallocation is no new allocation";
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
  CoTaskMemFree(block);
}

// As a plug-in's worker and the host: one thread fills large blocks, another frees them.
TEST(TaskAllocator, LargeBlocksPassBetweenThreads) {
  const CoTaskMemStats before = Stats();
  constexpr int kBlocks = 64;
  std::vector<std::thread> pairs;
  for (int t = 0; t < 4; ++t) {
    pairs.emplace_back([t] {
      std::mutex mutex;
      std::condition_variable handed;
      std::vector<char*> queue;
      std::thread host([&] {
        for (int received = 0; received < kBlocks; ++received) {
          std::unique_lock lock(mutex);
          // The time limit turns a block that never arrives into a failure instead of a hang. The
          // assertion leaves only this lambda, so the join below still returns.
          ASSERT_TRUE(
              handed.wait_for(lock, std::chrono::seconds(30), [&] { return !queue.empty(); }));
          char* block = queue.back();
          queue.pop_back();
          // Unlocked before the allocator is called, so that one thread can free while the other
          // allocates.
          lock.unlock();
          const std::size_t size = CoTaskMemSize(block);
          EXPECT_GE(size, std::size_t{1} << 20);
          // The filling thread wrote its number t up to the last byte, so a wrong size or a block
          // of another pair is likely to show here.
          EXPECT_EQ(block[size - 1], static_cast<char>(t));
          CoTaskMemFree(block);
        }
      });
      for (int i = 0; i < kBlocks; ++i) {
        const std::size_t size = (std::size_t{1} << 20) + static_cast<std::size_t>(i % 7) * 40000;
        auto* block = static_cast<char*>(CoTaskMemAlloc(size));
        if (block == nullptr) {
          ADD_FAILURE() << "out of memory";
          break;
        }
        // Filled before it is queued; the mutex then makes these writes visible to the host
        // thread.
        std::memset(block, t, size);
        std::lock_guard lock(mutex);
        queue.push_back(block);
        handed.notify_one();
      }
      // The host thread uses the mutex, the condition variable and the queue of this lambda by
      // reference, so it must end before they do.
      host.join();
    });
  }
  for (auto& pair : pairs) pair.join();
  const CoTaskMemStats after = Stats();
  EXPECT_EQ(after.allocations - before.allocations, 4u * kBlocks);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
}

}  // namespace
