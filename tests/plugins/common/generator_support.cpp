/*
 * Does the work of the generator template that needs no interface type: formatting log entries,
 * filling the description, carrying out process faults and handling the files in a settings
 * folder. Generator calls these functions from the bodies it runs under its object's lock, apart
 * from CallEntry, whose text is built before the call is logged. State outside the arguments is
 * limited to the leaked blocks and ServerState.
 */
#include "plugins/common/generator_support.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "plugins/common/server_state.h"
#include "plugins/common/text.h"

namespace test_server {

std::string CallEntry(std::string_view method, int code) {
  return std::string(method) + "(" + std::to_string(code) + ")";
}

std::string CallEntry(std::string_view method, const char16_t* folder) {
  return std::string(method) + "(" + (folder ? Utf8FromUtf16(folder) : "null") + ")";
}

HRESULT Describe(const Behaviour& behaviour, KACPlgDescription* description) {
  if (description == nullptr) return E_POINTER;
  CopyText(description->displayName, behaviour.displayName);
  CopyText(description->company, behaviour.company);
  CopyText(description->copyright, behaviour.copyright);
  CopyText(description->version, behaviour.version);
  return S_OK;
}

namespace {

// A sanitizer's handler would turn the signal into an exit with a report: the default
// disposition makes it the death by SIGSEGV that a plug-in's bad pointer is.
[[noreturn]] void Segfault() {
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  std::abort();  // only when the signal is blocked
}

void Leak(std::int64_t bytes) {
  static std::mutex mutex;
  // The vector is held by pointer so that no destructor frees the blocks when the process exits.
  static auto* kept = new std::vector<std::unique_ptr<char[]>>;  // never freed
  std::unique_ptr<char[]> block(new (std::nothrow) char[static_cast<std::size_t>(bytes)]);
  // A failed allocation is passed over, so the call goes on without the leak.
  if (block == nullptr) return;
  std::memset(block.get(), 0x5A, static_cast<std::size_t>(bytes));  // resident, not reserved
  // The object's lock does not cover this list, which all objects in the process share. Filling
  // the block first keeps the locked part short.
  std::lock_guard lock(mutex);
  kept->push_back(std::move(block));
}

}  // namespace

// The order matters when several rules match: a segfault comes before an abort, and either ends
// the process before a leak is taken.
void EndOrSwellProcess(const Behaviour& behaviour, const Call& call) {
  if (behaviour.Segfaults(call)) Segfault();
  if (behaviour.Aborts(call)) std::abort();
  if (const std::int64_t bytes = behaviour.LeakOf(call); bytes > 0) Leak(bytes);
}

std::optional<std::string> ReadBehaviourFile(const std::u16string& folder) {
  std::ifstream file(std::filesystem::path(folder) / "behaviour.txt", std::ios::binary);
  // A file that cannot be opened gives empty text, which changes nothing when applied.
  if (!file) return std::string();
  std::ostringstream text;
  text << file.rdbuf();
  // A throwaway target: the text is parsed here just to check it, so that Generator::Current can
  // apply it on later calls without looking at the result.
  Behaviour probe;
  if (const auto error = ApplyBehaviour(text.str(), probe)) {
    std::cerr << "test server: behaviour.txt: " << *error << '\n';
    return std::nullopt;
  }
  return text.str();
}

HRESULT WriteSavedMarker(const char16_t* folder) {
  if (folder == nullptr) return E_POINTER;
  std::ofstream file(std::filesystem::path(std::u16string(folder)) / "saved.txt");
  file << "saved\n";
  return file ? S_OK : E_FAIL;
}

void WriteStats(const std::u16string& folder, std::uint8_t index) {
  const ServerState& state = ServerState::Get();
  // The temporary stream replaces any earlier stats.txt and is closed at the end of this
  // statement, before the function returns.
  std::ofstream(std::filesystem::path(folder) / "stats.txt")
      << "delivered=" << state.Delivered(index) << '\n'
      << state.CallLog(index);
}

}  // namespace test_server
