// One status line on a terminal, rewritten in place; on a pipe or in a file a plain line now
// and then instead, so that a log shows the recording going on without filling up.
#pragma once

#include <chrono>
#include <string>

namespace lumplg {

// text with every control character, C1 ones included, as '?': what a plug-in names must not
// move a terminal's cursor or a log reader's.
std::string PrintableText(const std::string& text);

class StatusLine {
 public:
  StatusLine();
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // On a terminal only.
  void Show(const std::string& text);
  // Off a terminal only: text as a line of its own, control characters replaced, at most
  // every 5 s (the first 5 s after the line was made).
  void Log(const std::string& text);
  // Leaves the last text standing and moves to a new line.
  void Finish();
  bool OnTerminal() const { return m_onTerminal; }

 private:
  bool m_onTerminal;
  bool m_shown = false;
  std::chrono::steady_clock::time_point m_loggedAt = std::chrono::steady_clock::now();
};

}  // namespace lumplg
