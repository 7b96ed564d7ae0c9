/*
 * Builds an SVG drawing as text. The drawing methods append elements to one stream in the order of
 * the calls, so a later element paints over an earlier one where they overlap; Document then puts
 * the header, the size and a white background in front of that body. Coordinates pass through
 * Number and displayed texts through Escape, while path data and extra attributes go out as given
 * and must already be valid SVG. Document leaves the stream untouched, so drawing can go on after
 * it.
 */
#include "recording/plot_svg.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace lumplg {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence that starts at text[i], 0 when none does.
std::size_t SequenceLength(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 could only start overlong forms and those above 0xF4 only codes past
  // U+10FFFF, so they keep length 0, as a stray continuation byte does.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07;
  if (length == 0 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = code << 6 | (byte(i + k) & 0x3F);
  }
  // Two-byte forms need no check here, since a lead from 0xC2 up gives at least 0x80.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  return overlong || surrogate || code > 0x10FFFF ? 0 : length;
}

}  // namespace

void SvgWriter::Line(double x1, double y1, double x2, double y2, const std::string& extra) {
  m_body << "<line x1=\"" << Number(x1) << "\" y1=\"" << Number(y1) << "\" x2=\"" << Number(x2)
         << "\" y2=\"" << Number(y2) << "\" " << extra << "/>\n";
}

void SvgWriter::Rect(double x, double y, double width, double height, const std::string& extra) {
  m_body << "<rect x=\"" << Number(x) << "\" y=\"" << Number(y) << "\" width=\"" << Number(width)
         << "\" height=\"" << Number(height) << "\" " << extra << "/>\n";
}

void SvgWriter::Path(const std::string& data, const std::string& extra) {
  if (!data.empty()) m_body << "<path d=\"" << data << "\" " << extra << "/>\n";
}

void SvgWriter::Text(double x, double y, const std::string& text, const std::string& extra) {
  m_body << "<text x=\"" << Number(x) << "\" y=\"" << Number(y) << "\" " << extra << ">"
         << Escape(text) << "</text>\n";
}

void SvgWriter::Heading(double x, double y, const std::string& title, const std::string& detail) {
  m_body << "<text x=\"" << Number(x) << "\" y=\"" << Number(y) << "\"><tspan font-weight=\"bold\">"
         << Escape(title) << "</tspan><tspan dx=\"8\" fill=\"#666\" font-size=\"11\">"
         << Escape(detail) << "</tspan></text>\n";
}

std::string SvgWriter::Document(double width, double height) const {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
         "width=\"" +
         Number(width) + "\" height=\"" + Number(height) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" "
         "fill=\"white\"/>\n" +
         m_body.str() + "</svg>\n";
}

std::string SvgWriter::Escape(const std::string& text) {
  std::string escaped;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::size_t length = SequenceLength(text, i);
    if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else if (c == '&') {
      escaped += "&amp;";
    } else if (c == '"') {
      escaped += "&quot;";
    } else if (length == 0 || (length == 1 && static_cast<unsigned char>(c) < 0x20) || c == 0x7F) {
      escaped += kReplacement;
    } else {
      escaped.append(text, i, length);
    }
    // An invalid byte is skipped alone, so a sequence cut short gives one U+FFFD per byte; a step
    // of 0 would never end the loop.
    i += length == 0 ? 1 : length;
  }
  return escaped;
}

double SvgWriter::Width(const std::string& text, double fontSize) {
  std::size_t characters = 0;
  // Continuation bytes are not counted, so "5 µV" at size 10 is four characters and 24 wide.
  for (char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return static_cast<double>(characters) * fontSize * 0.6;
}

// As printf's "%.1f" in the C locale, without a stream per number: a plot writes thousands.
std::string SvgWriter::Number(double value) {
  char text[400];  // the widest double in fixed notation
  // to_chars writes no terminating zero, so the string ends at the pointer it returns.
  return std::string(
      text, std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr);
}

}  // namespace lumplg
