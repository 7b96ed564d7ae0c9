// The task allocator is Windows' own. The platform adds the size of a block, asked only of a
// pointer that the allocator owns, and counters kept by a malloc spy. The spy costs every
// task allocator call of the process a little; under Wine each free also searches the spied
// blocks.
#include <atomic>
#include <cstdint>

#include "platform/com_api.h"

namespace {

// Counts as the stand-in counts; which call a Post* method ends is kept per thread.
class CountingSpy final : public IMallocSpy {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMallocSpy)) {
      *object = static_cast<IMallocSpy*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Lives as long as the process.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override { return size; }
  void* STDMETHODCALLTYPE PostAlloc(void* block) override {
    if (block != nullptr) {
      ++allocations_;
      ++liveBlocks_;
    }
    return block;
  }
  void* STDMETHODCALLTYPE PreFree(void* block, BOOL spied) override {
    ++freeCalls_;
    if (block == nullptr) {
      ++nullFreeCalls_;
    } else if (spied) {
      --liveBlocks_;
    }
    return block;
  }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  // A reallocation of null allocates, one to size 0 frees; neither counts as a call of its own.
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* block, SIZE_T size, void** request,
                                      BOOL spied) override {
    t_reallocFrom = block;
    if (block != nullptr && size == 0 && spied) --liveBlocks_;
    *request = block;
    return size;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* block, BOOL) override {
    if (t_reallocFrom == nullptr && block != nullptr) {
      ++allocations_;
      ++liveBlocks_;
    }
    return block;
  }
  void* STDMETHODCALLTYPE PreGetSize(void* block, BOOL) override { return block; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T size, BOOL) override { return size; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* block, BOOL) override { return block; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}

  CoTaskMemStats Stats() const {
    return {allocations_.load(), freeCalls_.load(), nullFreeCalls_.load(),
            static_cast<std::uint64_t>(liveBlocks_.load())};
  }

 private:
  static thread_local void* t_reallocFrom;
  std::atomic<std::uint64_t> allocations_{0};
  std::atomic<std::uint64_t> freeCalls_{0};
  std::atomic<std::uint64_t> nullFreeCalls_{0};
  std::atomic<std::int64_t> liveBlocks_{0};
};

thread_local void* CountingSpy::t_reallocFrom = nullptr;

CountingSpy* RegisterSpy() {
  auto* spy = new CountingSpy;  // never destroyed: blocks may be freed until the end
  if (SUCCEEDED(CoRegisterMallocSpy(spy))) {
    // Wine keeps the spied blocks in a table that its first spied allocation makes; until
    // then IMalloc::DidAlloc reads a null table.
    CoTaskMemFree(CoTaskMemAlloc(1));
  }
  return spy;
}

// Registered when the platform loads, so that the counters cover the blocks of the whole
// process, as the stand-in's do.
CountingSpy* const g_spy = RegisterSpy();

}  // namespace

extern "C" {

// IMalloc::GetSize of a foreign pointer is undefined; DidAlloc tells whether it may be asked.
std::size_t CoTaskMemSize(const void* block) {
  if (block == nullptr) return 0;
  IMalloc* allocator = nullptr;
  if (FAILED(CoGetMalloc(1, &allocator)) || allocator == nullptr) return 0;
  void* pointer = const_cast<void*>(block);
  std::size_t size = 0;
  if (allocator->DidAlloc(pointer) == 1) {
    const SIZE_T found = allocator->GetSize(pointer);
    if (found != static_cast<SIZE_T>(-1)) size = found;
  }
  allocator->Release();
  return size;
}

void CoTaskMemGetStats(CoTaskMemStats* stats) {
  if (stats != nullptr) *stats = g_spy->Stats();
}

}  // extern "C"
