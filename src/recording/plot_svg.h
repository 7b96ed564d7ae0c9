// The SVG elements of lumplg plot: coordinates rounded to a tenth of a pixel, and texts made
// into character data that keeps the document well-formed whatever a file names.
#pragma once

#include <sstream>
#include <string>

#include "recording/export.h"

namespace lumplg {

class RECORDING_EXPORT SvgWriter {
 public:
  // extra: further attributes as SVG text, e.g. fill="#666" font-size="10"; never outside text.
  void Line(double x1, double y1, double x2, double y2, const std::string& extra);
  void Rect(double x, double y, double width, double height, const std::string& extra);
  void Path(const std::string& data, const std::string& extra);
  void Text(double x, double y, const std::string& text, const std::string& extra = "");
  // title in bold, then detail in grey, on one line.
  void Heading(double x, double y, const std::string& title, const std::string& detail);

  // The document of what was written so far.
  std::string Document(double width, double height) const;

  // Markup characters as entities; control characters and bytes that are no UTF-8 as U+FFFD.
  static std::string Escape(const std::string& text);
  // About how wide text is at that font size: its characters, each at a typical width.
  static double Width(const std::string& text, double fontSize);
  static std::string Number(double value);

 private:
  std::ostringstream m_body;
};

}  // namespace lumplg
