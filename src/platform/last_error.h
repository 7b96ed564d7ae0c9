// Internal to the platform: why the last failing call on this thread failed, as the loader or
// SQLite said it (CoGetLastErrorText), and the frame in which each C function that reports such
// a text runs its body.
#pragma once

#include <string>

#include "platform/com_types.h"

namespace platform_internal {

// The text in UTF-8, as the loader and SQLite give it. Never throws: without memory the
// text stays as it was.
void SetLastErrorText(std::string text) noexcept;
void ClearLastErrorText() noexcept;
bool HasLastErrorText() noexcept;

// Sets the text and gives hr back: `return Failure(REGDB_E_CLASSNOTREG, "...");`.
HRESULT Failure(HRESULT hr, std::string text) noexcept;

// "0x80004005".
std::string HResultText(HRESULT hr);

// What a body's exception becomes: its result, with its text.
HRESULT FailureFromException() noexcept;
// A success clears the text, which a nested call may have set on the way; a failure that
// set no text gets its result as the text.
HRESULT Finish(HRESULT hr) noexcept;

// Runs the body of a C function: no exception gets out, and the thread's text is that
// function's own when it returns.
template <typename Body>
HRESULT ReportingCall(Body body) noexcept {
  ClearLastErrorText();
  HRESULT hr;
  try {
    hr = body();
  } catch (...) {
    hr = FailureFromException();
  }
  return Finish(hr);
}

}  // namespace platform_internal
