#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(CoTaskMemSize(block), size);
    std::memset(block, 0xAB, size);
    CoTaskMemFree(block);
    EXPECT_EQ(CoTaskMemSize(block), 0u) << "a freed block is no block";
  }
}

TEST(TaskAllocator, EmptyBlocksAreDistinct) {
  void* first = CoTaskMemAlloc(0);
  void* second = CoTaskMemAlloc(0);
  EXPECT_NE(first, second);
  CoTaskMemFree(first);
  CoTaskMemFree(second);
}

TEST(TaskAllocator, ForeignPointersHaveNoSizeAndAreNotFreed) {
  char* block = static_cast<char*>(CoTaskMemAlloc(16));
  void* foreign = std::malloc(16);
  int onStack = 0;
  const CoTaskMemStats before = Stats();

  for (void* pointer : {foreign, static_cast<void*>(&onStack), static_cast<void*>(block + 1)}) {
    EXPECT_EQ(CoTaskMemSize(pointer), 0u);
    CoTaskMemFree(pointer);
  }

  const CoTaskMemStats after = Stats();
  EXPECT_EQ(after.freeCalls - before.freeCalls, 3u);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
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
  EXPECT_EQ(after.freeCalls - before.freeCalls, 3u);
  EXPECT_EQ(after.nullFreeCalls - before.nullFreeCalls, 1u);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
}

TEST(TaskAllocator, ReallocKeepsContentsAndTracksTheNewSize) {
  auto* block = static_cast<char*>(CoTaskMemAlloc(4));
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
  EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr);
  EXPECT_EQ(CoTaskMemSize(block), 0u);
  EXPECT_EQ(Stats().liveBlocks, before.liveBlocks);
}

TEST(TaskAllocator, ReallocRefusesForeignPointers) {
  int onStack = 0;
  EXPECT_EQ(CoTaskMemRealloc(&onStack, 8), nullptr);
}

TEST(TaskAllocator, ManyThreadsAllocateAndFreeAtOnce) {
  const CoTaskMemStats before = Stats();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      std::vector<void*> blocks;
      for (std::size_t i = 1; i <= 200; ++i) blocks.push_back(CoTaskMemAlloc(i));
      for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(CoTaskMemSize(blocks[i]), i + 1);
      for (void* block : blocks) CoTaskMemFree(block);
    });
  }
  for (auto& thread : threads) thread.join();
  const CoTaskMemStats after = Stats();
  EXPECT_EQ(after.allocations - before.allocations, 1600u);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
}

}  // namespace
