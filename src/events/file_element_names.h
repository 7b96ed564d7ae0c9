// The names of coding-scheme elements that one event-data file is given: each element's once
// per file, so that a pass of the mapping copies only the names that the file does not have
// yet, however many elements the coding scheme holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/zrsfile/element_names.h"
#include "host/zrsfile/event.h"

namespace eventmapping {

class FileElementNames {
 public:
  // Each keeps the first name given for an element, in this file.
  void AddFirstName(std::int32_t element, std::u16string_view name);
  void AddThirdName(std::int32_t element, std::u16string_view name);
  void AddItem(std::int32_t element, std::u16string_view name,
               std::optional<std::u16string_view> text);

  // The names collected that the file does not hold yet.
  const ZRSEvent::ElementNames& Pending() const { return m_pending; }
  // The file took the pending names.
  void Written();
  // The records go into a file that holds no names: the pending names become those of the
  // elements these records name, from what was collected since the last clear.
  void ForNewFile(const std::vector<ZRSEvent::Event>& records);
  void clear() { *this = FileElementNames(); }

 private:
  ZRSEvent::ElementNames m_pending;
  ZRSEvent::ElementNames m_written;
  // The elements of m_pending and m_written, for a check that costs the same at any size.
  std::unordered_set<std::int32_t> m_firstNamed;
  std::unordered_set<std::int32_t> m_thirdNamed;
  std::unordered_set<std::int32_t> m_itemsNamed;
};

}  // namespace eventmapping
