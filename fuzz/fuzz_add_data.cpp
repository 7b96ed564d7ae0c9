// Fuzzes KACPlgExternalDataGeneratorThread's AddData with the channel sets and sample
// sequences of a wild data plug-in: any channel id, rates of 0, negative, NaN, infinite, huge
// or subnormal, times at the limits of int64, equal or going back, NaN values, samples for
// channels without a file, a channel list that changes between PreStart and Start.
//
// The recording runs on the fuzzing thread: CreatePhysfiles (PreStart's part, without its
// worker), Start, a few AddData calls, SaveDataFiles. A single gap may legitimately fill
// gigabytes (the thread's bounds are 2^30 value-less samples and the time run since the
// fuzzed start, which may lie far in the past), so this program limits the size of every file
// it writes (RLIMIT_FSIZE): a gap beyond it fails that file's writes, as a full disk would,
// and the thread must cope with that as well.
//
// Input layout (fuzz_bytes.h; seeds from make_seeds.cpp):
//   i64  start time, u8 channel count % (kMaxChannels + 1), the channels at PreStart
//   u8   bit 0: another channel list at Start follows (u8 count, channels); else the same
//   channel: i32 id, u8 rate % 13 (kRates; 12: an f64 follows), u8 text length % 16, char16s
//   u8   fetches % (kMaxFetches + 1), then for each: u8 samples % 65, then for each sample
//        u8 channel: < 128 the (n % count)-th channel of the list at PreStart, else an i32 id;
//        u8 time % 4: 0 an i64, 1 the channel's last time + an i32, 2 INT64_MAX, 3 INT64_MIN;
//        f64 value
//
// Checks: one file per distinct channel of PreStart; every file loads; its valued samples are
// values the plug-in delivered for that channel, in delivery order (gap filling never invents
// or reorders a value); a saved file ends no earlier than it starts.
#include <signal.h>
#include <sys/resource.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "data/data_generator_thread.h"
#include "fuzz_bytes.h"
#include "fuzz_files.h"
#include "host/physfile/physfile.h"
#include "host/physfile/physfile_reader.h"
#include "support/fake_wrappers.h"

namespace {

namespace fs = std::filesystem;
using lum_fuzz::ByteReader;

constexpr std::size_t kMaxChannels = 4;
constexpr std::size_t kMaxFetches = 4;
constexpr std::size_t kMaxSamplesPerFetch = 64;
constexpr rlim_t kMaxFileBytes = rlim_t{4} << 20;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

constexpr double kRates[] = {0.0,
                             -1.0,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(),
                             1e6,
                             3e6,
                             256.0,
                             1.0,
                             1e-3};

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

class FuzzedThread : public KACPlgExternalDataGeneratorThread {
 public:
  using KACPlgExternalDataGeneratorThread::AddData;
  using KACPlgExternalDataGeneratorThread::CreatePhysfiles;
  using KACPlgExternalDataGeneratorThread::KACPlgExternalDataGeneratorThread;
};

Plg::KACPlgChannelInfo TakeChannel(ByteReader& in) {
  Plg::KACPlgChannelInfo channel;
  channel.channelId = in.Take<std::int32_t>();
  const std::size_t rate = in.Take<std::uint8_t>() % (std::size(kRates) + 1);
  channel.sampleRate = rate < std::size(kRates) ? kRates[rate] : in.Take<double>();
  channel.firstText.resize(in.Take<std::uint8_t>() % 16);
  in.TakeInto(channel.firstText.data(), channel.firstText.size() * sizeof(char16_t));
  return channel;
}

std::vector<Plg::KACPlgChannelInfo> TakeChannels(ByteReader& in) {
  std::vector<Plg::KACPlgChannelInfo> channels(in.Take<std::uint8_t>() % (kMaxChannels + 1));
  for (Plg::KACPlgChannelInfo& channel : channels) channel = TakeChannel(in);
  return channels;
}

// The plug-in's side: what it delivered, per channel, as the file would store each value.
struct Delivered {
  std::map<std::int32_t, std::vector<std::uint64_t>> values;
  std::map<std::int32_t, std::int64_t> lastTimes;
};

std::vector<Plg::KACPluginData> TakeFetch(ByteReader& in,
                                          const std::vector<Plg::KACPlgChannelInfo>& channels,
                                          Delivered* delivered) {
  std::vector<Plg::KACPluginData> samples(in.Take<std::uint8_t>() % (kMaxSamplesPerFetch + 1));
  for (Plg::KACPluginData& sample : samples) {
    const std::uint8_t channel = in.Take<std::uint8_t>();
    sample.channelId = channel < 128 && !channels.empty()
                           ? channels[channel % channels.size()].channelId
                           : in.Take<std::int32_t>();
    std::int64_t& last = delivered->lastTimes[sample.channelId];
    switch (in.Take<std::uint8_t>() % 4) {
      case 0:
        sample.time = in.Take<std::int64_t>();
        break;
      case 1: {
        const std::int64_t step = in.Take<std::int32_t>();
        if (__builtin_add_overflow(last, step, &sample.time)) sample.time = last;
        break;
      }
      case 2:
        sample.time = kInt64Max;
        break;
      default:
        sample.time = kInt64Min;
        break;
    }
    last = sample.time;
    sample.value = in.Take<double>();
    delivered->values[sample.channelId].push_back(KCPhysfileSample::Encode(sample.value));
  }
  return samples;
}

// True when the file's valued samples appear, in order, among what was delivered.
bool IsDeliveredInOrder(const KCPhyPhysfileReader& file, const std::vector<std::uint64_t>& sent) {
  std::size_t next = 0;
  for (const KCPhysfileSample& sample : file.GetSamples()) {
    if (!sample.HasValue()) continue;
    while (next < sent.size() && sent[next] != sample.GetBits()) ++next;
    if (next == sent.size()) return false;
    ++next;
  }
  return true;
}

void CheckFiles(const FuzzedThread& thread, const std::vector<Plg::KACPlgChannelInfo>& channels,
                const Delivered& delivered) {
  std::vector<std::shared_ptr<KCPhyPhysfile>> files;
  thread.GetPhysFiles(&files);
  std::set<std::int32_t> ids;
  for (const Plg::KACPlgChannelInfo& channel : channels) ids.insert(channel.channelId);
  Check(files.size() == ids.size(), "one file per distinct channel");
  // GetPhysFiles lists the files in channel order, as the set lists the ids.
  auto id = ids.begin();
  for (const std::shared_ptr<KCPhyPhysfile>& file : files) {
    KCPhyPhysfileReader reader;
    Check(reader.Load(file->GetPath()), "every file loads");
    const auto sent = delivered.values.find(*id++);
    Check(IsDeliveredInOrder(
              reader, sent != delivered.values.end() ? sent->second : std::vector<std::uint64_t>{}),
          "a file holds only delivered values, in delivery order");
    Check(!reader.IsFinished() || reader.GetEndDateTime() >= reader.GetStartDateTime(),
          "a saved file ends no earlier than it starts");
  }
}

void Record(ByteReader& in) {
  const fs::path folder = lum_fuzz::Scratch().Path();
  std::error_code ignored;
  fs::remove_all(folder / "data", ignored);
  fs::create_directories(folder / "data");

  const KCGenTime start = KCGenTime::FromMicroseconds(in.Take<std::int64_t>());
  const std::vector<Plg::KACPlgChannelInfo> atPreStart = TakeChannels(in);
  const std::vector<Plg::KACPlgChannelInfo> atStart =
      (in.Take<std::uint8_t>() & 1) != 0 ? TakeChannels(in) : atPreStart;

  fake::FakeDataGenerator plugin;
  plugin.SetChannels(atPreStart);
  FuzzedThread thread(fake::Wrap(&plugin), KCGenGUID(), u"Fuzz", (folder / "data").u16string(),
                      (folder / "plugins").u16string(), nullptr);
  thread.CreatePhysfiles();
  plugin.SetChannels(atStart);
  thread.Start(start);

  Delivered delivered;
  const std::size_t fetches = in.Take<std::uint8_t>() % (kMaxFetches + 1);
  for (std::size_t i = 0; i < fetches; ++i) {
    plugin.Queue(TakeFetch(in, atPreStart, &delivered));
    thread.AddData();
  }
  plugin.complete = true;
  thread.Stop(start);
  thread.SaveDataFiles();
  CheckFiles(thread, atPreStart, delivered);
  thread.PostStop();
}

// Once, at the first input: libFuzzer installs its own SIGXFSZ handler after
// LLVMFuzzerInitialize, and that handler would end the run at the first write past the limit.
bool LimitFileSizes() {
  // Nothing here may reach the user's registry.
  setenv("LUMPLG_REGISTRY", (lum_fuzz::Scratch().Path() / "registry.db").c_str(), 1);
  // A write past the limit then fails with EFBIG instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = kMaxFileBytes;
  Check(setrlimit(RLIMIT_FSIZE, &limit) == 0, "the file size limit is set");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool limited = LimitFileSizes();
  (void)limited;
  ByteReader in(data, size);
  Record(in);
  return 0;
}
