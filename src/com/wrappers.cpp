/*
 * Forwards each fetch of the exported event and data wrappers to the implementation their handle
 * owns; without one, the fetch returns false and leaves the caller's arguments untouched.
 */
#include "com/wrappers.h"

KACPlgComWrapperEeg::~KACPlgComWrapperEeg() = default;

bool KACPlgComWrapperEeg::GetEvents(std::vector<Plg::KACPluginEvent>* events, bool* complete) {
  return GetImpl() != nullptr && GetImpl()->GetEvents(events, complete);
}

KACPlgComWrapperEdg::~KACPlgComWrapperEdg() = default;

bool KACPlgComWrapperEdg::GetChannels(std::vector<Plg::KACPlgChannelInfo>* channels) {
  return GetImpl() != nullptr && GetImpl()->GetChannels(channels);
}

bool KACPlgComWrapperEdg::GetData(std::vector<Plg::KACPluginData>* samples, bool* complete) {
  return GetImpl() != nullptr && GetImpl()->GetData(samples, complete);
}

// read runs on the calling thread, before this returns.
bool KACPlgComWrapperEdg::ReadData(const KACPlgReplyConverter::DataReader& read, bool* complete) {
  return GetImpl() != nullptr && GetImpl()->ReadData(read, complete);
}
