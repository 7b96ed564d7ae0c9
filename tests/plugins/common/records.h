// Record arrays as a plug-in hands them over: from the task allocator, zeroed, and the
// inconsistent replies that tests ask for.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/com_api.h"
#include "plugins/common/behaviour.h"

namespace test_server {

// count zeroed records from CoTaskMemAlloc; null for none or when memory ran out.
template <typename Record>
Record* AllocateRecords(std::size_t count) {
  if (count == 0) return nullptr;
  void* block = CoTaskMemAlloc(count * sizeof(Record));
  if (block != nullptr) std::memset(block, 0, count * sizeof(Record));
  return static_cast<Record*>(block);
}

// leave_array_on_failure: a failing call that still stores a one-record array.
template <typename Record>
void LeaveArrayBehind(LONG* count, Record** array) {
  if (count == nullptr || array == nullptr) return;
  *array = AllocateRecords<Record>(1);
  *count = 1;
}

// One inconsistent reply of the given kind. breakRecord(record, kind) fills the one record and
// breaks it where the kind is about a record's contents (texts, item arrays).
template <typename Record, typename BreakRecord>
HRESULT InconsistentReply(ReplyKind kind, LONG* count, Record** array, BreakRecord breakRecord) {
  if (kind == ReplyKind::kNullArray) {
    *count = 1;
    return S_OK;
  }
  if (kind == ReplyKind::kForeignArray) {
    static Record foreign{};  // the server's own memory, which no host may free
    breakRecord(foreign, kind);
    *count = 1;
    *array = &foreign;
    return S_OK;
  }
  Record* record = AllocateRecords<Record>(1);
  if (record == nullptr) return E_OUTOFMEMORY;
  breakRecord(*record, kind);
  const bool overstated = kind == ReplyKind::kCountExceedsBlock;
  *count = kind == ReplyKind::kNegativeCount ? -1 : overstated ? 2 : 1;
  *array = record;
  return S_OK;
}

}  // namespace test_server
