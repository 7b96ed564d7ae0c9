// What the recorder alone sees of one channel while it records: the gaps it filled, the samples
// it dropped and why, and how late each fetch brought the channel's newest sample. The worker
// adds to it with a few relaxed atomic operations per fetch (and per gap or dropped sample, a
// rare path); any thread reads it at any time.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class KACPlgChannelFigures {
 public:
  enum DropReason : std::size_t {
    eDropAheadOfClock,  // stamped later than the recording has run, beyond the slack
    eDropOversizedGap,  // behind a gap longer than the recorder fills
    eDropBeyondRate,    // more samples than the rate places in the time run
    eDropReasons
  };

  struct Drops {
    std::int64_t samples = 0;
    // Microseconds from the recording's start on the channel's time line where the first and
    // the last would have gone.
    std::int64_t firstUs = 0;
    std::int64_t lastUs = 0;
  };

  // [worker]
  void AddDrop(DropReason reason, std::int64_t atUs) {
    DropFigures& drops = m_drops[reason];
    if (drops.samples.load(std::memory_order_relaxed) == 0) {
      drops.firstUs.store(atUs, std::memory_order_relaxed);
    }
    drops.lastUs.store(atUs, std::memory_order_relaxed);
    drops.samples.fetch_add(1, std::memory_order_release);
  }
  // [worker] A gap filled with value-less samples, in microseconds from the recording's start.
  void AddGap(std::int64_t startUs, std::int64_t durationUs, std::int64_t samples) {
    const std::int64_t listed = m_gapCount.load(std::memory_order_relaxed);
    if (listed < static_cast<std::int64_t>(kListedGaps)) {
      m_gapStarts[static_cast<std::size_t>(listed)].store(startUs, std::memory_order_relaxed);
      m_gapDurations[static_cast<std::size_t>(listed)].store(durationUs, std::memory_order_relaxed);
    }
    m_valueless.fetch_add(samples, std::memory_order_relaxed);
    m_gapMicroseconds.fetch_add(durationUs, std::memory_order_relaxed);
    if (durationUs > m_longestGapUs.load(std::memory_order_relaxed)) {
      m_longestGapUs.store(durationUs, std::memory_order_relaxed);
    }
    m_gapCount.fetch_add(1, std::memory_order_release);
  }
  // [worker] How late one fetch brought the channel's newest sample.
  void AddLateness(std::int64_t lateUs) {
    m_lateness[Bin(lateUs)].fetch_add(1, std::memory_order_relaxed);
  }

  // [any thread]
  Drops DropsOf(DropReason reason) const {
    const DropFigures& drops = m_drops[reason];
    const std::int64_t samples = drops.samples.load(std::memory_order_acquire);
    return {samples, drops.firstUs.load(std::memory_order_relaxed),
            drops.lastUs.load(std::memory_order_relaxed)};
  }
  // [any thread] The gaps so far: how many, their value-less samples, their length and the
  // longest's (microseconds), and the first kListedGaps of them as (start, duration).
  struct Gaps {
    std::int64_t count = 0;
    std::int64_t valueless = 0;
    std::int64_t totalUs = 0;
    std::int64_t longestUs = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> first;
  };
  Gaps GapsSoFar() const {
    Gaps gaps;
    gaps.count = m_gapCount.load(std::memory_order_acquire);
    gaps.valueless = m_valueless.load(std::memory_order_relaxed);
    gaps.totalUs = m_gapMicroseconds.load(std::memory_order_relaxed);
    gaps.longestUs = m_longestGapUs.load(std::memory_order_relaxed);
    const auto listed = static_cast<std::size_t>(
        std::min<std::int64_t>(gaps.count, static_cast<std::int64_t>(kListedGaps)));
    for (std::size_t i = 0; i < listed; ++i) {
      gaps.first.emplace_back(m_gapStarts[i].load(std::memory_order_relaxed),
                              m_gapDurations[i].load(std::memory_order_relaxed));
    }
    return gaps;
  }
  // [any thread] The lateness, in milliseconds, that share (0..1) of the fetches did not pass;
  // nothing before the first fetch. Within a quarter octave, as the fetches are kept by bins.
  std::optional<double> LatenessMs(double share) const {
    std::array<std::uint64_t, kBins> counts{};
    std::uint64_t all = 0;
    for (std::size_t i = 0; i < kBins; ++i) {
      all += counts[i] = m_lateness[i].load(std::memory_order_relaxed);
    }
    if (all == 0) return std::nullopt;
    const auto wanted = static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(all)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBins; ++i) {
      seen += counts[i];
      if (seen >= wanted && counts[i] > 0) return BinMs(i);
    }
    return BinMs(kBins - 1);
  }

 private:
  // Quarter octaves of 1 + the lateness in milliseconds: bin 0 holds up to about 0.2 ms (and
  // samples stamped ahead of the clock), the last about 65 s and more.
  static constexpr std::size_t kBins = 64;
  static constexpr std::size_t kListedGaps = 16;
  static constexpr double kBinsPerOctave = 4;

  static std::size_t Bin(std::int64_t lateUs) {
    if (lateUs <= 0) return 0;
    const double bin = kBinsPerOctave * std::log2(1 + static_cast<double>(lateUs) / 1000);
    return bin >= kBins - 1 ? kBins - 1 : static_cast<std::size_t>(bin);
  }
  static double BinMs(std::size_t bin) {
    return std::exp2((static_cast<double>(bin) + 0.5) / kBinsPerOctave) - 1;
  }

  struct DropFigures {
    std::atomic<std::int64_t> samples{0};
    std::atomic<std::int64_t> firstUs{0};
    std::atomic<std::int64_t> lastUs{0};
  };
  std::array<DropFigures, eDropReasons> m_drops;
  std::array<std::atomic<std::uint32_t>, kBins> m_lateness{};
  std::array<std::atomic<std::int64_t>, kListedGaps> m_gapStarts{};
  std::array<std::atomic<std::int64_t>, kListedGaps> m_gapDurations{};
  std::atomic<std::int64_t> m_gapCount{0};
  std::atomic<std::int64_t> m_valueless{0};
  std::atomic<std::int64_t> m_gapMicroseconds{0};
  std::atomic<std::int64_t> m_longestGapUs{0};
};

// The figures of the channel whose file this is.
struct KACPlgFileFigures {
  std::filesystem::path file;
  std::shared_ptr<const KACPlgChannelFigures> figures;
};
