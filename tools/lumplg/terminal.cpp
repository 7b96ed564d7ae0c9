#include "terminal.h"

#include <unistd.h>

#include <iostream>

namespace lumplg {

StatusLine::StatusLine() : m_onTerminal(isatty(STDOUT_FILENO) != 0) {}

StatusLine::~StatusLine() { Finish(); }

void StatusLine::Show(const std::string& text) {
  if (!m_onTerminal) return;
  // Carriage return, the text, then clear what a longer earlier text left.
  std::cout << "\r" << text << "\x1b[K" << std::flush;
  m_shown = true;
}

void StatusLine::Finish() {
  if (!m_shown) return;
  std::cout << "\n" << std::flush;
  m_shown = false;
}

}  // namespace lumplg
