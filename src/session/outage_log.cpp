/*
 * Reads the platform's list of lost surrogates and turns its new entries into outages of this
 * session. m_seen marks how far the list has been read: TakeListing sets it, and Collect moves it
 * on. Both hand entries to Take, which stores the outage, notes it as a problem and tells the
 * observer. This relies on the list only growing at its end, and, as no lock is taken, on calls
 * that do not overlap.
 */
#include "session/outage_log.h"

#include <chrono>

#include "platform/surrogate_api.h"
#include "recording/text_format.h"

namespace lumplg {

// A surrogate that was lost, as the platform tells it.
struct OutageLog::PlatformOutage {
  KCGenGUID clsid;
  std::int64_t time;  // microseconds since 1970
  std::string cause;
};

std::vector<OutageLog::PlatformOutage> OutageLog::Outages() {
  std::vector<PlatformOutage> all;
  // The lambda captures nothing, so that it can serve as a plain callback; the vector reaches it
  // through the context pointer. A null cause is replaced because a std::string cannot be made
  // from one.
  CoEnumOutages(
      [](void* context, REFCLSID clsid, std::int64_t time, const char* cause) {
        static_cast<std::vector<PlatformOutage>*>(context)->push_back(
            {clsid, time, cause != nullptr ? cause : "unknown cause"});
      },
      &all);
  return all;
}

std::size_t OutageLog::PlatformCount() { return Outages().size(); }

// before is the platform's count from before the listing: with 2 before and 5 now, entries 2 to 4
// are looked at. Those of other classes are skipped but count as seen, so Collect does not report
// them later.
void OutageLog::TakeListing(std::size_t before) {
  const std::vector<PlatformOutage> all = Outages();
  for (std::size_t i = before; i < all.size(); ++i) {
    if (m_plugins.FindRecord(all[i].clsid) != nullptr) Take(all[i], std::nullopt, true);
  }
  m_seen = all.size();
}

bool OutageLog::Collect(const std::optional<KCGenTime>& start) {
  const std::vector<PlatformOutage> all = Outages();
  // Settled before the loop, which brings m_seen up to the size.
  const bool any = m_seen < all.size();
  for (; m_seen < all.size(); ++m_seen) Take(all[m_seen], start, false);
  return any;
}

namespace {

std::string When(const KCGenTime& time, const std::optional<KCGenTime>& start) {
  if (!start || time < *start) return "before the start";
  return SecondsText(std::chrono::microseconds((time - *start).GetMicroseconds())) +
         " into the recording";
}

}  // namespace

void OutageLog::Take(const PlatformOutage& outage, const std::optional<KCGenTime>& start,
                     bool ofListing) {
  const KCGenTime time = KCGenTime::FromMicroseconds(outage.time);
  const std::string clsid = Utf8(outage.clsid.ToString());
  PluginRecord* plugin = m_plugins.FindRecord(outage.clsid);
  const std::string name = plugin != nullptr ? Utf8(plugin->info.GetDisplayName()) : clsid;
  // Stored even when no plug-in of the session has the class; the class id then serves as the
  // name.
  m_outages.push_back({name, clsid, outage.time, outage.cause});
  const std::string what = "outage " + When(time, start) + ": " + outage.cause;
  // A restarted plug-in lost a stretch, not the rest of the recording; one lost in the listing,
  // only the object that described it.
  const bool goesOn = ofListing || outage.cause.ends_with("; restarted");
  if (plugin != nullptr) {
    // The latest outage decides: one that ended in a restart clears the mark again.
    plugin->outage = !goesOn;
    plugin->problems.push_back(what);
  } else {
    m_problems.push_back("a plug-in of class " + clsid + ": " + what);
  }
  m_observer.OnOutage(name, what, goesOn);
}

nlohmann::json OutageLog::Json() const {
  // Made as an array explicitly, so that a session without outages gives [] and not null.
  nlohmann::json outages = nlohmann::json::array();
  for (const SessionOutage& outage : m_outages) {
    const KCGenTime time = KCGenTime::FromMicroseconds(outage.timeUs);
    outages.push_back({{"plugin", outage.plugin},
                       {"clsid", outage.clsid},
                       {"time", time.ToIso8601()},
                       {"time_us", time.GetMicroseconds()},
                       {"cause", outage.cause}});
  }
  return outages;
}

}  // namespace lumplg
