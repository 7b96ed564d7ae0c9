// KCGenGUID: the 16 bytes of a GUID, printed and parsed in the registry form
// {8CADC10B-DE5C-40FE-B841-B0795D2921D5}.
#pragma once

#include <string>
#include <string_view>

#include "host/general/export.h"
#include "platform/com_types.h"

class GENERALU_EXPORT KCGenGUID {
 public:
  enum ECreateMode {
    eCreateModeNull = 0,  // all zeros
    eCreateModeNew = 1,   // a new random GUID
  };

  explicit KCGenGUID(ECreateMode mode = eCreateModeNull);
  KCGenGUID(const GUID& guid);  // NOLINT(google-explicit-constructor): a GUID is a KCGenGUID

  // Accepts the registry form, braces optional, either letter case.
  static bool Parse(std::u16string_view text, KCGenGUID* guid);

  // The registry form, upper case, with braces.
  std::u16string ToString() const;
  const GUID& AsGUID() const { return m_guid; }
  bool IsNull() const;

  bool operator==(const KCGenGUID& other) const;
  bool operator<(const KCGenGUID& other) const;

 private:
  GUID m_guid;
};
