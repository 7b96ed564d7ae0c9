/*
 * Turns a computed recording quality into indented lines on standard output. PrintQualityTable
 * writes a headline with the overall verdict, then channels, event generators, outages and clocks
 * in that order, handing each entry to a helper of its own. The helpers build a complete line as a
 * string and pass it to Print, the one place that writes. Values that were not determined appear
 * as "unknown" or "?", so that they are not taken for zero.
 */
#include "quality_table.h"

#include <iostream>

#include "recording/text_format.h"
#include "terminal.h"

namespace lumplg {
namespace {

std::string Seconds(double value) { return FixedText(value, 3) + " s"; }

// New output belongs here rather than on std::cout directly, because labels, causes and addresses
// may carry text from a plug-in. The line break is added after the filter, so it is kept.
void Print(const std::string& text) { std::cout << PrintableText(text) << "\n"; }

std::string Jitter(const ChannelQuality& channel) {
  if (!channel.jitterMedianMs || !channel.jitterP99Ms) return "jitter unknown";
  return "jitter " + FixedText(*channel.jitterMedianMs, 1) + " / " +
         FixedText(*channel.jitterP99Ms, 1) + " ms (median / 99 %)";
}

void PrintChannel(const ChannelQuality& channel) {
  Print("  " + std::string(VerdictName(channel.verdict)) + "  " + channel.generator + ": " +
        channel.label + "  [" + channel.file + "]");
  Print("    " + FixedText(channel.nominalRate, 3) + " Hz nominal, " +
        FixedText(channel.effectiveRate, 3) + " Hz delivered; " + std::to_string(channel.samples) +
        " samples, " + std::to_string(channel.valueless) + " value-less; " +
        std::to_string(channel.gapCount) + " gaps, " + Seconds(channel.gapSeconds) +
        " in all, longest " + Seconds(channel.longestGap) + "; " + Jitter(channel));
  // These lines detail the gap total above, and the list may hold fewer gaps than gapCount says.
  for (const QualityGap& gap : channel.gaps) {
    Print("    gap at " + Seconds(gap.start) + " for " + Seconds(gap.duration) + ": " + gap.text);
  }
  // With a gapCount of 25 and 20 listed gaps this prints "... and 5 more gaps". The cast avoids
  // comparing signed with unsigned, and std::ssize keeps the subtraction signed.
  if (static_cast<std::size_t>(channel.gapCount) > channel.gaps.size()) {
    Print("    ... and " + std::to_string(channel.gapCount - std::ssize(channel.gaps)) +
          " more gaps");
  }
  for (const SampleDrop& drop : channel.drops) {
    Print("    " + std::to_string(drop.samples) + " samples dropped, " +
          DropReasonName(drop.reason) + ", from " + Seconds(drop.first) + " to " +
          Seconds(drop.last));
  }
  // An empty note or error text means there is nothing to tell, and then no line is printed.
  if (!channel.rateNote.empty()) Print("    " + channel.rateNote);
  if (!channel.unreadable.empty()) Print("    " + channel.unreadable);
}

void PrintEvents(const EventQuality& events) {
  // Keeps a count that is not known apart from a count of none: an empty optional prints "?", a
  // stored 0 prints "0".
  const auto count = [](const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string("?");
  };
  Print("  " + std::string(VerdictName(events.verdict)) + "  " + events.generator + "  [" +
        (events.file.empty() ? "no event-data file" : events.file) + "]");
  Print("    " + std::to_string(events.events) + " events, " + count(events.unknownElements) +
        " with elements the coding scheme lacked, " + count(events.elementRequests) +
        " element requests");
  for (const EventDrop& drop : events.drops) {
    Print("    " + std::to_string(drop.count) + " " + drop.why);
  }
  if (!events.unreadable.empty()) Print("    " + events.unreadable);
}

void PrintOutage(const PluginOutage& outage) {
  // An outage without an end time prints "?" for it.
  Print("  " + outage.plugin + " from " + Seconds(outage.start) + " to " +
        (outage.end ? Seconds(*outage.end) : std::string("?")) + ": " + outage.cause);
}

std::string Milliseconds(double value) { return FixedText(value, 3) + " ms"; }

void PrintClock(const ClockQuality& clock) {
  Print("  " + clock.plugin + " at " + clock.address + ": offset " + Milliseconds(clock.offsetMs) +
        " (the last of " + std::to_string(clock.measurements) + " measurements), drift " +
        (clock.driftPpm ? FixedText(*clock.driftPpm, 3) + " ppm" : std::string("unknown")) +
        ", largest round trip " + Milliseconds(clock.largestRoundTripMs) +
        "; its times were off by at most " + Milliseconds(clock.largestMappingErrorMs));
}

}  // namespace

void PrintQualityTable(const std::string& folder, const RecordingQuality& quality) {
  // The headline uses the same OverallVerdict that the quality command derives its exit status
  // from, so the two agree.
  Print(folder + ": " + VerdictName(OverallVerdict(quality)) + " (" + Seconds(quality.length) +
        " recorded)");
  // A heading appears only when its list has entries, so a recording without outages shows no
  // empty section.
  if (!quality.channels.empty()) Print("channels:");
  for (const ChannelQuality& channel : quality.channels) PrintChannel(channel);
  if (!quality.events.empty()) Print("event generators:");
  for (const EventQuality& events : quality.events) PrintEvents(events);
  if (!quality.outages.empty()) Print("outages:");
  for (const PluginOutage& outage : quality.outages) PrintOutage(outage);
  if (!quality.clocks.empty()) Print("clocks of plug-ins on other machines:");
  for (const ClockQuality& clock : quality.clocks) PrintClock(clock);
}

}  // namespace lumplg
