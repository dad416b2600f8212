// Every JSON spelling of a string value.
#include "json_schema_string/string_spellings.h"

#include <vector>

#include "absl/strings/str_format.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {

std::string string_spellings_regex(std::string_view value) {
  auto hex = [](uint32_t v) {
    std::string out;
    for (int sh = 12; sh >= 0; sh -= 4) {
      const uint32_t d = (v >> sh) & 15;
      const char* digits = "0123456789abcdef";
      out += d < 10 ? std::string(1, digits[d]) : cat("[", digits[d], char(digits[d] - 32), "]");
    }
    return out;
  };
  auto byte = [](unsigned char b) { return absl::StrFormat("\\x%02X", b); };
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = value[i];
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    std::string raw;
    for (size_t k = 0; k < len && i + k < value.size(); ++k) {
      if (k) cp = (cp << 6) | (uint32_t(static_cast<unsigned char>(value[i + k])) & 0x3F);
      raw += byte(static_cast<unsigned char>(value[i + k]));
    }
    i += len;
    std::vector<std::string> forms;
    if (cp >= 0x20 && cp != '"' && cp != '\\') forms.push_back(raw);
    switch (cp) {
      case '"': forms.push_back("\\\\\""); break;
      case '\\': forms.push_back("\\\\\\\\"); break;
      case '/': forms.push_back("\\\\/"); break;
      case '\b': forms.push_back("\\\\b"); break;
      case '\f': forms.push_back("\\\\f"); break;
      case '\n': forms.push_back("\\\\n"); break;
      case '\r': forms.push_back("\\\\r"); break;
      case '\t': forms.push_back("\\\\t"); break;
      default: break;
    }
    if (cp <= 0xFFFF) {
      forms.push_back(cat("\\\\u", hex(cp)));
    } else {
      const uint32_t v = cp - 0x10000;
      forms.push_back(cat("\\\\u", hex(0xD800 + (v >> 10)), "\\\\u", hex(0xDC00 + (v & 0x3FF))));
    }
    out += "(?:";
    for (size_t k = 0; k < forms.size(); ++k) out += (k ? "|" : "") + forms[k];
    out += ")";
  }
  return out + "\"";
}

}  // namespace kestrum::json_schema
