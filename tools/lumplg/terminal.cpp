#include "terminal.h"

#include <iostream>

#include "host/general/process_environment.h"

namespace lumplg {

namespace {

constexpr auto kLogPace = std::chrono::seconds(5);

}  // namespace

// ASCII controls and DEL become '?', and so do C1 controls (U+0080..U+009F, 0xC2 0x80..0x9F in
// UTF-8): a plug-in's display name must not move a log reader's cursor.
std::string PrintableText(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      plain += '?';
      ++i;
    } else {
      plain += byte < 0x20 || byte == 0x7F ? '?' : text[i];
    }
  }
  return plain;
}

StatusLine::StatusLine() : m_onTerminal(KCGenProcessEnvironment::StandardOutputIsTerminal()) {}

StatusLine::~StatusLine() { Finish(); }

void StatusLine::Show(const std::string& text) {
  if (!m_onTerminal) return;
  // Carriage return, the text, then clear what a longer earlier text left.
  std::cout << "\r" << PrintableText(text) << "\x1b[K" << std::flush;
  m_shown = true;
}

void StatusLine::Log(const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  if (m_onTerminal || now - m_loggedAt < kLogPace) return;
  m_loggedAt = now;
  std::cout << PrintableText(text) << std::endl;
}

void StatusLine::Finish() {
  if (!m_shown) return;
  std::cout << "\n" << std::flush;
  m_shown = false;
}

}  // namespace lumplg
