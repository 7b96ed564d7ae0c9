/*
 * Turns a text of key=value settings into a Behaviour, which tells a test server what to serve and
 * which calls should fail, throw, wait, leak or crash. ApplyBehaviour splits the text into lines
 * and settings, and an Applier finds the key and hands the value to a small parser. Parsers throw
 * BadBehaviour, which ApplyBehaviour returns as text. All changes go to a copy that replaces the
 * caller's Behaviour only when every setting was accepted. The Behaviour methods then match a Call
 * against the stored rules.
 */
#include "plugins/common/behaviour.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>
#include <utility>

#include "plugins/common/text.h"

namespace test_server {
namespace {

// Carries a parser's message up to ApplyBehaviour, which catches this type alone; any other
// exception passes through to its caller.
class BadBehaviour : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// DllRegisterServer: the server's own export, for the faults of a registration.
constexpr std::array<std::string_view, 13> kMethods = {
    "GetInfo",          "GetStatus",    "SetMode",
    "LoadSettings",     "SaveSettings", "ShowSettingsDialog",
    "Notify",           "Start",        "Stop",
    "GetEvents",        "GetChannels",  "GetData",
    "DllRegisterServer"};

// The size is written out and must grow with the table. If it were larger than the list, the spare
// entries would have empty names and an empty reply would match them.
constexpr std::array<std::pair<std::string_view, ReplyKind>, 6> kReplyKinds = {{
    {"count_exceeds_block", ReplyKind::kCountExceedsBlock},
    {"null_array", ReplyKind::kNullArray},
    {"unterminated_text", ReplyKind::kUnterminatedText},
    {"items_exceed_block", ReplyKind::kItemsExceedBlock},
    {"negative_count", ReplyKind::kNegativeCount},
    {"foreign_array", ReplyKind::kForeignArray},
}};

// Returns a view into the same text, empty if there is nothing but space. Removing \r lets lines
// with Windows endings work.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Every field between separators, empty ones included.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  // There is at least one field: "a,,b" gives "a", "" and "b", and an empty text gives one empty
  // field.
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    // Without a further separator, end is npos and the length is huge; substr cuts it to what is
    // left.
    fields.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// Both bounds are inclusive. The fields are views, so the text must outlive them.
std::vector<std::string_view> SplitInto(std::string_view text, char separator, std::size_t fewest,
                                        std::size_t most) {
  auto fields = Split(text, separator);
  if (fields.size() < fewest || fields.size() > most) {
    throw BadBehaviour("wrong number of fields in \"" + std::string(text) + "\"");
  }
  return fields;
}

template <typename Number>
Number ParseNumber(std::string_view text) {
  text = Trim(text);
  Number number{};
  // from_chars ignores the locale and reports overflow as an error. The end check refuses trailing
  // characters: "12ms" stops at the m.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw BadBehaviour("not a number: \"" + std::string(text) + "\"");
  }
  return number;
}

std::string ParseMethod(std::string_view name) {
  name = Trim(name);
  // The match is exact and case-sensitive. Refusing unknown names here keeps a misspelt method
  // from becoming a rule that silently does nothing.
  if (std::find(kMethods.begin(), kMethods.end(), name) == kMethods.end()) {
    throw BadBehaviour("no such method: \"" + std::string(name) + "\"");
  }
  return std::string(name);
}

// "Method" or "Method:code"; with a delay "Method:ms" or "Method:code:ms".
MethodRule ParseRule(std::string_view text, bool withDelay) {
  // With a delay, "Start:3:250" gives code 3 and 250 ms, while "Start:250" gives 250 ms and no
  // code. Without one, the second field is the code.
  const auto fields = SplitInto(text, ':', withDelay ? 2 : 1, withDelay ? 3 : 2);
  MethodRule rule{ParseMethod(fields[0]), std::nullopt, {}};
  const bool hasCode = fields.size() == (withDelay ? 3u : 2u);
  if (hasCode) rule.code = ParseNumber<int>(fields[1]);
  if (withDelay) rule.delay = std::chrono::milliseconds(ParseNumber<int>(fields.back()));
  return rule;
}

// The byte count stands after the last colon and the rest is an ordinary rule: "Start:3:4096" is
// the rule "Start:3" with 4096 bytes, "Start:4096" the rule "Start".
LeakRule ParseLeak(std::string_view text) {
  const auto last = text.rfind(':');
  if (last == std::string_view::npos) {
    throw BadBehaviour("no byte count in \"" + std::string(text) + "\"");
  }
  const auto bytes = ParseNumber<std::int64_t>(text.substr(last + 1));
  if (bytes <= 0) throw BadBehaviour("not a positive byte count: \"" + std::string(text) + "\"");
  return {ParseRule(text.substr(0, last), false), bytes};
}

bool AnyMatches(const std::vector<MethodRule>& rules, const Call& call) {
  return std::any_of(rules.begin(), rules.end(), [&](const auto& r) { return r.Matches(call); });
}

// The kind is the last field and the method before it is optional: "GetData:null_array" names
// both, "null_array" leaves the method empty.
ReplyRule ParseReply(std::string_view text) {
  const auto fields = SplitInto(text, ':', 1, 2);
  const std::string_view kindName = Trim(fields.back());
  const auto kind = std::find_if(kReplyKinds.begin(), kReplyKinds.end(),
                                 [&](const auto& entry) { return entry.first == kindName; });
  if (kind == kReplyKinds.end()) throw BadBehaviour("no such reply: \"" + std::string(text) + "\"");
  return {fields.size() == 2 ? ParseMethod(fields[0]) : std::string(), kind->second};
}

// The two texts are taken with their spaces. They cannot contain a colon, comma, bar or semicolon,
// since the text is split at these.
ScriptedItem ParseItem(std::string_view text) {
  const auto fields = SplitInto(text, ':', 4, 4);
  return {Utf16FromUtf8(fields[0]), ParseNumber<std::int32_t>(fields[1]),
          ParseNumber<double>(fields[2]), Utf16FromUtf8(fields[3])};
}

ScriptedEvent ParseEvent(std::string_view text) {
  const auto fields = SplitInto(text, '|', 6, 7);
  ScriptedEvent event{ParseNumber<std::int64_t>(fields[0]),
                      ParseNumber<std::int32_t>(fields[1]),
                      Utf16FromUtf8(fields[2]),
                      Utf16FromUtf8(fields[3]),
                      Utf16FromUtf8(fields[4]),
                      Utf16FromUtf8(fields[5]),
                      {}};
  // Splitting an empty field would still give one empty item, which ParseItem refuses, so an empty
  // seventh field is taken as no items.
  if (fields.size() == 7 && !fields[6].empty()) {
    for (const auto item : Split(fields[6], ',')) event.items.push_back(ParseItem(item));
  }
  return event;
}

// All five fields must be there. The texts may be empty, the two numbers may not.
ChannelSetup ParseChannel(std::string_view text) {
  const auto fields = SplitInto(text, '|', 5, 5);
  return {ParseNumber<std::int32_t>(fields[0]), ParseNumber<double>(fields[1]),
          Utf16FromUtf8(fields[2]), Utf16FromUtf8(fields[3]), Utf16FromUtf8(fields[4])};
}

// The fields fill the struct in its member order, so reordering the members would change the
// format.
Gap ParseGap(std::string_view text) {
  const auto fields = SplitInto(text, ':', 3, 3);
  return {ParseNumber<std::int32_t>(fields[0]), ParseNumber<std::int64_t>(fields[1]),
          ParseNumber<std::int64_t>(fields[2])};
}

Jump ParseJump(std::string_view text) {
  const auto fields = SplitInto(text, ':', 3, 3);
  return {ParseNumber<std::int32_t>(fields[0]), ParseNumber<std::int64_t>(fields[1]),
          ParseNumber<std::int64_t>(fields[2])};
}

Pace ParsePace(std::string_view text) {
  const auto fields = SplitInto(text, ':', 2, 2);
  const Pace pace{ParseNumber<std::int32_t>(fields[0]), ParseNumber<double>(fields[1])};
  // ParseNumber accepts "nan" and "inf". Comparing NaN gives false, so the negated test refuses
  // it, and isfinite refuses infinity.
  if (!(pace.factor > 0) || !std::isfinite(pace.factor)) {
    throw BadBehaviour("not a positive factor: \"" + std::string(fields[1]) + "\"");
  }
  return pace;
}

bool ParseFlag(std::string_view text) {
  const int flag = ParseNumber<int>(text);
  if (flag != 0 && flag != 1) throw BadBehaviour("not 0 or 1: \"" + std::string(text) + "\"");
  return flag == 1;
}

// Applies the lines of one text; remembers which lists this text has started anew.
class Applier {
 public:
  explicit Applier(Behaviour& behaviour) : b_(behaviour) {}

  // Single values are overwritten, so the last setting of a key wins, while list keys collect
  // entries. The setters hold references to key and value, which is fine because they run before
  // this returns.
  void Apply(std::string_view key, std::string_view value) {
    using Setter = std::function<void()>;
    const std::pair<std::string_view, Setter> setters[] = {
        {"fail", [&] { AddRules(key, b_.fails, value, false); }},
        {"throw", [&] { AddRules(key, b_.throws, value, false); }},
        {"delay", [&] { AddRules(key, b_.delays, value, true); }},
        {"segfault", [&] { AddRules(key, b_.segfaults, value, false); }},
        {"abort", [&] { AddRules(key, b_.aborts, value, false); }},
        {"leak", [&] { AddRules(key, b_.leaks, value, ParseLeak); }},
        {"print", [&] { AddRules(key, b_.prints, value, false); }},
        {"faults_after_us", [&] { b_.faultsAfterUs = ParseNumber<std::int64_t>(value); }},
        {"status", [&] { b_.status = ParseNumber<std::int32_t>(value); }},
        {"display_name", [&] { b_.displayName = Utf16FromUtf8(value); }},
        {"company", [&] { b_.company = Utf16FromUtf8(value); }},
        {"copyright", [&] { b_.copyright = Utf16FromUtf8(value); }},
        {"version", [&] { b_.version = Utf16FromUtf8(value); }},
        {"complete_after_stop_polls",
         [&] { b_.completeAfterStopPolls = ParseNumber<std::int64_t>(value); }},
        {"reply", [&] { b_.reply = ParseReply(value); }},
        {"leave_array_on_failure", [&] { b_.leaveArrayOnFailure = ParseFlag(value); }},
        {"wall_clock", [&] { b_.wallClock = ParseFlag(value); }},
        {"event", [&] { Add(key, b_.events, value, ParseEvent); }},
        {"events_per_poll", [&] { b_.eventsPerPoll = ParseNumber<std::int64_t>(value); }},
        {"events_per_second", [&] { b_.eventsPerSecond = ParseNumber<std::int64_t>(value); }},
        {"max_events", [&] { b_.maxEvents = ParseNumber<std::int64_t>(value); }},
        {"channel", [&] { Add(key, b_.channels, value, ParseChannel); }},
        {"gap", [&] { Add(key, b_.gaps, value, ParseGap); }},
        {"jump", [&] { Add(key, b_.jumps, value, ParseJump); }},
        {"pace", [&] { Add(key, b_.paces, value, ParsePace); }},
        {"tail_us", [&] { b_.tailUs = ParseNumber<std::int64_t>(value); }},
        {"max_samples", [&] { b_.maxSamples = ParseNumber<std::int64_t>(value); }},
        {"repeat_last_sample", [&] { b_.repeatLastSample = ParseNumber<std::int64_t>(value); }},
    };
    for (const auto& [name, setter] : setters) {
      if (name == key) return setter();
    }
    throw BadBehaviour("no such key: \"" + std::string(key) + "\"");
  }

 private:
  // An empty value only empties the list.
  template <typename Item, typename Parse>
  void Add(std::string_view key, std::vector<Item>& list, std::string_view value, Parse parse) {
    // The first use of a key in a text drops what the list held before, and later uses append. Two
    // event lines therefore give two events, whatever an earlier text had set.
    if (started_.emplace(key).second) list.clear();
    // The value is parsed whole and not split at commas, because an event uses commas between its
    // items.
    if (!value.empty()) list.push_back(parse(value));
  }

  // Calls with a plain bool pick this overload; the lambda it passes on then selects the template
  // below.
  void AddRules(std::string_view key, std::vector<MethodRule>& rules, std::string_view value,
                bool withDelay) {
    AddRules(key, rules, value,
             [withDelay](std::string_view rule) { return ParseRule(rule, withDelay); });
  }

  template <typename Rule, typename Parse>
  void AddRules(std::string_view key, std::vector<Rule>& rules, std::string_view value,
                Parse parse) {
    if (started_.emplace(key).second) rules.clear();
    if (value.empty()) return;
    // One value can hold several rules: "Start,Stop" adds two.
    for (const auto rule : Split(value, ',')) rules.push_back(parse(rule));
  }

  Behaviour& b_;
  // List keys already used in this text. It lives as long as the Applier, so each ApplyBehaviour
  // call starts with none.
  std::set<std::string, std::less<>> started_;
};

void ApplySetting(Applier& applier, std::string_view setting) {
  const std::string_view line = Trim(setting);
  // Blank settings are skipped, so empty lines and a trailing semicolon do no harm.
  if (line.empty()) return;
  // Cuts at the first equals sign, so a value may contain more of them.
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) {
    throw BadBehaviour("no key=value: \"" + std::string(line) + "\"");
  }
  applier.Apply(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
}

}  // namespace

bool Behaviour::Fails(const Call& call) const { return AnyMatches(fails, call); }

bool Behaviour::Throws(const Call& call) const { return AnyMatches(throws, call); }

bool Behaviour::Segfaults(const Call& call) const { return AnyMatches(segfaults, call); }

bool Behaviour::Aborts(const Call& call) const { return AnyMatches(aborts, call); }

bool Behaviour::Prints(const Call& call) const { return AnyMatches(prints, call); }

// Matching rules add up: if rules of 100 and 28 bytes both match, the result is 128. With no match
// it is 0.
std::int64_t Behaviour::LeakOf(const Call& call) const {
  std::int64_t bytes = 0;
  for (const auto& rule : leaks) {
    if (rule.call.Matches(call)) bytes += rule.bytes;
  }
  return bytes;
}

// Delays add up in the same way: 200 ms and 50 ms that both match make 250 ms.
std::chrono::milliseconds Behaviour::DelayOf(const Call& call) const {
  std::chrono::milliseconds delay{0};
  for (const auto& rule : delays) {
    if (rule.Matches(call)) delay += rule.delay;
  }
  return delay;
}

// Returns the error text, or nullopt when all went well, so a result that holds a value means
// failure.
std::optional<std::string> ApplyBehaviour(std::string_view text, Behaviour& behaviour) {
  Behaviour changed = behaviour;
  Applier applier(changed);
  try {
    for (const auto line : Split(text, '\n')) {
      // Tested before the split at semicolons, so a semicolon in a comment starts no setting. A #
      // later in a line starts no comment and is read as part of a setting.
      if (Trim(line).starts_with('#')) continue;
      for (const auto setting : Split(line, ';')) ApplySetting(applier, setting);
    }
  } catch (const BadBehaviour& error) {
    return error.what();
  }
  // Reached only if no setting was refused; until here the caller's Behaviour is untouched.
  behaviour = std::move(changed);
  return std::nullopt;
}

}  // namespace test_server
