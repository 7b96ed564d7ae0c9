// How a test server's objects behave: the faults they inject and what they deliver, read from
// text lines "key=value" (or several on one line, separated by ';'; '#' starts a comment line).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_server {

// One call as a behaviour rule sees it: the method's name and, for SetMode, ShowSettingsDialog
// and Notify, the code it was given.
struct Call {
  Call(std::string_view method, std::optional<int> code = std::nullopt)
      : method(method), code(code) {}

  std::string_view method;
  std::optional<int> code;
};

// "Method" or "Method:code" of fail= and throw=, "Method[:code]:ms" of delay=.
struct MethodRule {
  std::string method;
  std::optional<int> code;  // none: every call of the method
  std::chrono::milliseconds delay{0};

  bool Matches(const Call& call) const {
    return method == call.method && (!code || code == call.code);
  }
  bool operator==(const MethodRule&) const = default;
};

// leak=<Method[:code]>:<bytes>: each matching call takes that much memory for good.
struct LeakRule {
  MethodRule call;
  std::int64_t bytes = 0;
  bool operator==(const LeakRule&) const = default;
};

// The inconsistent replies a server can give once.
enum class ReplyKind {
  kCountExceedsBlock,  // a count one larger than the array holds
  kNullArray,          // count 1 and a null array
  kUnterminatedText,   // a text array filled to its end without a terminator
  kItemsExceedBlock,   // an event's item count one larger than its item array
  kNegativeCount,      // count -1 with a one-record array
  kForeignArray,       // a one-record array that is no task-allocator block
};

struct ReplyRule {
  std::string method;  // empty: the server's default for the kind
  ReplyKind kind;
  bool operator==(const ReplyRule&) const = default;
};

struct ScriptedItem {
  std::u16string name;
  std::int32_t type = 0;
  double value = 0;
  std::u16string text;
  bool operator==(const ScriptedItem&) const = default;
};

// event=<time_us>|<type>|<first>|<second>|<third>|<comment>|<name:type:value:text,...>
struct ScriptedEvent {
  std::int64_t timeUs = 0;
  std::int32_t type = 0;
  std::u16string firstName;
  std::u16string secondName;
  std::u16string thirdName;
  std::u16string comment;
  std::vector<ScriptedItem> items;
  bool operator==(const ScriptedEvent&) const = default;
};

// channel=<id>|<rate>|<first>|<second>|<third>
struct ChannelSetup {
  std::int32_t id = 0;
  double rate = 0;
  std::u16string firstText;
  std::u16string secondText;
  std::u16string thirdText;
  bool operator==(const ChannelSetup&) const = default;
};

// gap=<channel>:<from_us>:<to_us>: no samples of the channel with from <= time < to.
struct Gap {
  std::int32_t channel = 0;
  std::int64_t fromUs = 0;
  std::int64_t toUs = 0;
  bool operator==(const Gap&) const = default;
};

// jump=<channel>:<at_us>:<by_us>: a clock that jumps: the channel's samples at at_us and after
// are delivered with their times moved by by_us (saturating); which samples come when, and
// their values, stay as they were.
struct Jump {
  std::int32_t channel = 0;
  std::int64_t atUs = 0;
  std::int64_t byUs = 0;
  bool operator==(const Jump&) const = default;
};

// pace=<channel>:<factor>: a device whose clock runs off: the channel's samples come factor
// times as fast as its rate says (0.99: 1 % slow), each stamped by its rate as before.
struct Pace {
  std::int32_t channel = 0;
  double factor = 1;
  bool operator==(const Pace&) const = default;
};

struct Behaviour {
  std::vector<MethodRule> fails;
  std::vector<MethodRule> throws;
  std::vector<MethodRule> delays;
  // Faults that end or swell the process, from faults_after_us after Start on (0: at once).
  std::vector<MethodRule> segfaults;
  std::vector<MethodRule> aborts;
  std::vector<LeakRule> leaks;
  std::int64_t faultsAfterUs = 0;
  // Calls that write a line to the process's standard output, as a chatty plug-in does.
  std::vector<MethodRule> prints;
  std::int32_t status = 2;
  std::u16string displayName;
  std::u16string company = u"LUMPlugin tests";
  std::u16string copyright = u"Public domain";
  std::u16string version = u"1.0";
  std::int64_t completeAfterStopPolls =
      0;  // polls after Stop that still answer incomplete; -1: all
  std::optional<ReplyRule> reply;
  bool leaveArrayOnFailure = false;
  // The recording's clock counts on the machine's wall clock from the instant that Start gave,
  // to the one Stop gives, as a plug-in that stamps with its machine's clock does; else from
  // the moment of Start to that of Stop.
  bool wallClock = false;
  // Event server.
  std::vector<ScriptedEvent> events;
  std::int64_t eventsPerPoll = 0;
  // Generated events at this rate by the recording's clock, each stamped with its own time, up
  // to the stop: how many a poll brings depends on how long it came after the last.
  std::int64_t eventsPerSecond = 0;
  std::int64_t maxEvents = -1;  // -1: no limit
  // Data server.
  std::vector<ChannelSetup> channels = {{1, 100.0, u"Test", u"mV", u""}};
  std::vector<Gap> gaps;
  std::vector<Jump> jumps;
  std::vector<Pace> paces;
  std::int64_t tailUs = 0;
  std::int64_t maxSamples = -1;  // -1: no limit
  // Each poll that delivers samples delivers its last one this many times more, time and value
  // alike: more samples than the rate allows, at times the recording has reached.
  std::int64_t repeatLastSample = 0;

  bool Fails(const Call& call) const;
  bool Throws(const Call& call) const;
  bool Segfaults(const Call& call) const;
  bool Aborts(const Call& call) const;
  bool Prints(const Call& call) const;
  std::int64_t LeakOf(const Call& call) const;  // bytes
  std::chrono::milliseconds DelayOf(const Call& call) const;
  bool operator==(const Behaviour&) const = default;
};

// Applies text over behaviour: a key sets its value; the first line of a repeatable key (fail,
// throw, delay, segfault, abort, leak, print, event, channel, gap, jump) replaces the list it had,
// later lines add to it, and an empty value ("fail=") leaves the list empty. Gives the reason when
// the text is malformed, and then leaves behaviour as it was.
std::optional<std::string> ApplyBehaviour(std::string_view text, Behaviour& behaviour);

}  // namespace test_server
