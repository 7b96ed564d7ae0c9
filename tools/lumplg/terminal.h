// One status line on a terminal, rewritten in place; nothing when output is no terminal.
#pragma once

#include <string>

namespace lumplg {

class StatusLine {
 public:
  StatusLine();
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void Show(const std::string& text);
  // Leaves the last text standing and moves to a new line.
  void Finish();
  bool OnTerminal() const { return m_onTerminal; }

 private:
  bool m_onTerminal;
  bool m_shown = false;
};

}  // namespace lumplg
