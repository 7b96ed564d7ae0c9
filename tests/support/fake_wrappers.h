// Wrappers around in-process fakes, made the way the plug-in service makes them.
#pragma once

#include <memory>

#include "com/wrappers.h"
#include "support/fake_generators.h"

namespace fake {

inline std::shared_ptr<KACPlgComWrapperEeg> Wrap(FakeEventGenerator* plugin) {
  return std::make_shared<KACPlgComWrapperEeg>(
      new KACPlgComWrapperEegImpl(ComPtr<IExternalEventGenerator>(plugin)));
}

inline std::shared_ptr<KACPlgComWrapperEdg> Wrap(FakeDataGenerator* plugin) {
  return std::make_shared<KACPlgComWrapperEdg>(
      new KACPlgComWrapperEdgImpl(ComPtr<IExternalDataGenerator>(plugin)));
}

}  // namespace fake
