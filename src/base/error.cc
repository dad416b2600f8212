#include "base/error.h"

#include <ostream>

namespace kestrum {

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::GrammarParse: return "GrammarParse";
    case Error::Kind::Compilation: return "Compilation";
    case Error::Kind::InternalInvariant: return "InternalInvariant";
    case Error::Kind::Serialization: return "Serialization";
    case Error::Kind::State: return "State";
  }
  return "Unknown";
}

std::string_view display_prefix(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::GrammarParse: return "Grammar parse error: ";
    case Error::Kind::Compilation: return "Compilation error: ";
    case Error::Kind::InternalInvariant:
      return "Internal compiler invariant violated: ";
    case Error::Kind::Serialization: return "Serialization error: ";
    case Error::Kind::State: return "Constraint state error: ";
  }
  return "Error: ";
}

std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

void fail_expectation(std::string_view expectation, const Error& error) {
  std::string text(expectation);
  text += ": ";
  text += error.debug();
  fail_internal(text);
}

std::string Error::display() const {
  std::string out(display_prefix(kind_));
  out += message_;
  return out;
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
  return os << error.debug();
}

std::string Error::debug() const {
  std::string out(kind_name(kind_));
  out.push_back('(');
  out += debug_quote(message_);
  out.push_back(')');
  return out;
}

}  // namespace kestrum
