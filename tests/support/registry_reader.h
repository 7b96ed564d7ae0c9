// Reading the class registry back in tests, as plain values.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/com_api.h"

namespace lum_test {

struct RegisteredClass {
  CLSID clsid;
  std::u16string className;
  bool operator==(const RegisteredClass& other) const {
    return clsid == other.clsid && className == other.className;
  }
};

struct CategoryListing {
  HRESULT result;
  std::vector<RegisteredClass> classes;
};

inline CategoryListing ClassesOf(const CATID& catid) {
  CategoryListing listing{};
  listing.result = CoEnumClassesOfCategory(
      catid,
      [](void* context, REFCLSID clsid, const char16_t* className) {
        static_cast<std::vector<RegisteredClass>*>(context)->push_back({clsid, className});
      },
      &listing.classes);
  return listing;
}

struct OwnedText {
  HRESULT result;
  std::u16string text;
  bool wasNull;
};

// Calls a getter that hands out a CoTaskMemAlloc'ed string and frees it.
template <typename Getter>
OwnedText ReadOwned(Getter getter) {
  char16_t* const poison = reinterpret_cast<char16_t*>(0xDEADBEEF);  // must be overwritten
  char16_t* text = poison;
  OwnedText owned{getter(&text), u"", text == nullptr};
  if (text != nullptr && text != poison) {
    owned.text = text;
    CoTaskMemFree(text);
  }
  return owned;
}

inline OwnedText IndependentProgId(REFCLSID clsid) {
  return ReadOwned([&](char16_t** text) { return CoGetVersionIndependentProgId(clsid, text); });
}

inline OwnedText CategoryName(const CATID& catid) {
  return ReadOwned([&](char16_t** text) { return CoGetCategoryName(catid, text); });
}

// Why the last platform call on this thread failed, in UTF-8 for matching.
inline std::string LastErrorText() {
  return std::filesystem::path(
             ReadOwned([](char16_t** text) { return CoGetLastErrorText(text); }).text)
      .string();
}

}  // namespace lum_test
