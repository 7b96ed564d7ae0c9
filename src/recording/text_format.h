// Texts as the recording's files and their exports write them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "recording/export.h"

namespace lumplg {

RECORDING_EXPORT std::string Utf8(const std::u16string& text);
RECORDING_EXPORT std::u16string Utf16(const std::string& text);
// A path given in UTF-8, as every text of the library is: what fs::path makes of a std::string
// is the ANSI code page's on Windows.
RECORDING_EXPORT std::filesystem::path PathFromUtf8(const std::string& text);

// text as one CSV field: in quotes, each quote doubled.
RECORDING_EXPORT std::string CsvText(const std::string& text);
// The shortest decimal that reads back as value exactly; "NaN", "inf" and "-inf" for the others.
RECORDING_EXPORT std::string ExactNumber(double value);
// ExactNumber(value) added to the end of *text, for writers of many numbers.
RECORDING_EXPORT void AppendExactNumber(double value, std::string* text);
// value with decimals digits after the point, as people read a figure: "1.0", "0.029".
RECORDING_EXPORT std::string FixedText(double value, int decimals);
// Whole microseconds as the decimal number of seconds they are: "1.6", "0.000001", "-2".
RECORDING_EXPORT std::string MicrosecondsText(std::int64_t us);
// a + b, or the end of the range that it lies beyond: the times of a file may be anything.
RECORDING_EXPORT std::int64_t SaturatedSum(std::int64_t a, std::int64_t b);

}  // namespace lumplg
