// Every method of the plug-in contract sits in the vtable slot that a plug-in built with the
// Windows SDK expects. The compiler's own answer is read from each method's member pointer: in
// the Itanium C++ ABI, which g++, clang and mingw-w64 use, a virtual method's pointer holds one
// plus the method's byte offset in the vtable.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "com/plugin_interfaces.h"

namespace {

struct Slot {
  std::string method;
  std::ptrdiff_t expected;
  std::ptrdiff_t actual;  // -1 when the method is not virtual
};

template <typename MemberPointer>
std::ptrdiff_t SlotOf(MemberPointer method) {
  struct {
    std::uintptr_t pointer;
    std::ptrdiff_t thisAdjustment;
  } representation;
  static_assert(sizeof(method) == sizeof(representation));
  std::memcpy(&representation, &method, sizeof(representation));
  if ((representation.pointer & 1) == 0 || representation.thisAdjustment != 0) return -1;
  return static_cast<std::ptrdiff_t>((representation.pointer - 1) / sizeof(void*));
}

// The SDK's IUnknown overloads QueryInterface with a template; this is the vtable's one.
template <typename Interface>
std::vector<Slot> UnknownSlots() {
  using QueryInterfaceMethod = HRESULT (STDMETHODCALLTYPE Interface::*)(REFIID, void**);
  return {
      {"QueryInterface", 0, SlotOf(static_cast<QueryInterfaceMethod>(&Interface::QueryInterface))},
      {"AddRef", 1, SlotOf(&Interface::AddRef)},
      {"Release", 2, SlotOf(&Interface::Release)}};
}

template <typename Interface>
std::vector<Slot> GeneratorSlots() {
  std::vector<Slot> slots = UnknownSlots<Interface>();
  slots.insert(slots.end(), {{"GetInfo", 3, SlotOf(&Interface::GetInfo)},
                             {"Reserved", 4, SlotOf(&Interface::Reserved)},
                             {"GetStatus", 5, SlotOf(&Interface::GetStatus)},
                             {"SetMode", 6, SlotOf(&Interface::SetMode)},
                             {"LoadSettings", 7, SlotOf(&Interface::LoadSettings)},
                             {"SaveSettings", 8, SlotOf(&Interface::SaveSettings)},
                             {"ShowSettingsDialog", 9, SlotOf(&Interface::ShowSettingsDialog)},
                             {"Notify", 10, SlotOf(&Interface::Notify)},
                             {"Start", 11, SlotOf(&Interface::Start)},
                             {"Stop", 12, SlotOf(&Interface::Stop)}});
  return slots;
}

void ExpectSlots(const std::vector<Slot>& slots) {
  for (const Slot& slot : slots) {
    EXPECT_EQ(slot.actual, slot.expected) << slot.method;
  }
}

TEST(ContractSlots, ClassFactory) {
  std::vector<Slot> slots = UnknownSlots<IClassFactory>();
  slots.insert(slots.end(), {{"CreateInstance", 3, SlotOf(&IClassFactory::CreateInstance)},
                             {"LockServer", 4, SlotOf(&IClassFactory::LockServer)}});
  ExpectSlots(slots);
}

TEST(ContractSlots, EventGenerator) {
  std::vector<Slot> slots = GeneratorSlots<IExternalEventGenerator>();
  slots.push_back({"GetEvents", 13, SlotOf(&IExternalEventGenerator::GetEvents)});
  ExpectSlots(slots);
}

TEST(ContractSlots, DataGenerator) {
  std::vector<Slot> slots = GeneratorSlots<IExternalDataGenerator>();
  slots.insert(slots.end(), {{"GetChannels", 13, SlotOf(&IExternalDataGenerator::GetChannels)},
                             {"GetData", 14, SlotOf(&IExternalDataGenerator::GetData)}});
  ExpectSlots(slots);
}

}  // namespace
