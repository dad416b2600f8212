// Format texts and RE2-backed value checks.
#include "json_schema_string/string_format.h"

#include <re2/re2.h>

#include "json_schema_string/string_pattern.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {
namespace {

constexpr std::string_view kDate =
    "(?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|[12][0-9]|"
    "30)|02-(?:0[1-9]|1[0-9]|2[0-8]))|(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|"
    "[13579][26])00)-02-29)";
constexpr std::string_view kDateTime =
    "(?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|[12][0-9]|"
    "30)|02-(?:0[1-9]|1[0-9]|2[0-8]))|(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|"
    "[13579][26])00)-02-29)[Tt]([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60)(\\.[0-9]+)?([Zz]|[+-]("
    "[01][0-9]|2[0-3]):[0-5][0-9])";
constexpr std::string_view kUuid =
    "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}";
constexpr std::string_view kIpv4 =
    "(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(?:\\.(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9]))"
    "{3}";
constexpr std::string_view kIpv6 =
    "(?:(?:[A-Fa-f0-9]{1,4}:){7}[A-Fa-f0-9]{1,4}|(?:[A-Fa-f0-9]{1,4}:){1,7}:|(?:[A-Fa-f0-9]{1,4}:){1,6}"
    ":[A-Fa-f0-9]{1,4}|(?:[A-Fa-f0-9]{1,4}:){1,5}(?::[A-Fa-f0-9]{1,4}){1,2}|(?:[A-Fa-f0-9]{1,4}:){1,4}"
    "(?::[A-Fa-f0-9]{1,4}){1,3}|(?:[A-Fa-f0-9]{1,4}:){1,3}(?::[A-Fa-f0-9]{1,4}){1,4}|(?:[A-Fa-f0-9]{1,"
    "4}:){1,2}(?::[A-Fa-f0-9]{1,4}){1,5}|[A-Fa-f0-9]{1,4}:(?::[A-Fa-f0-9]{1,4}){1,6}|:(?:(?::[A-Fa-f0-"
    "9]{1,4}){1,7}|:))";
constexpr std::string_view kHostname =
    "[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*";
constexpr std::string_view kEmail =
    "[A-Za-z0-9!#$%&'*+/=?^_`{|}~-][A-Za-z0-9!#$%&'*+/=?^_`{|}~-]*(?:\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)"
    "*@(?:(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)(?:\\.(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
    "))*|\\[(?:(?:[0-9]|[1-9][0-9]|25[0-5]|(?:2[0-4]|1[0-9])[0-9])\\.){3}(?:[0-9]|[1-9][0-9]|25[0-5]|("
    "?:2[0-4]|1[0-9])[0-9])\\])";
constexpr std::string_view kUri =
    "[A-Za-z][A-Za-z0-9+.-]*:(?://(?:(?:[A-Za-z0-9._~!$&'()*+,;=:-]|%[0-9A-Fa-f]{2})*@)?(?:\\[(?:(?:["
    "A-Fa-f0-9][A-Fa-f0-9:.]*|:[A-Fa-f0-9:.]*[A-Fa-f0-9][A-Fa-f0-9:.]*)|v[0-9A-Fa-f]+\\.[A-Za-z0-9._~!"
    "$&'()*+,;=:-]+)\\]|(?:[A-Za-z0-9._~!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)(?::[0-9]*)?(?:/(?:[A-Za-z0-9."
    "_~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)*|(?:/(?:[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)?|(?:"
    "[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})+(?:/(?:[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2}"
    ")*)*)?(?:\\?(?:[A-Za-z0-9._~:/?@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)?(?:#(?:[A-Za-z0-9._~:/?@!$&'()*+"
    ",;=-]|%[0-9A-Fa-f]{2})*)?";
constexpr std::string_view kLoweringDate = "[0-9]{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12][0-9]|3[01])";
constexpr std::string_view kLoweringDateTime =
    "[0-9]{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12][0-9]|3[01])[Tt](?:[01][0-9]|2[0-3]):[0-5][0-9]:(?:[0-5]"
    "[0-9]|60)(?:\\.[0-9]+)?(?:[Zz]|[+-](?:[01][0-9]|2[0-3]):[0-5][0-9])";

uint64_t char_count(std::string_view s) {
  uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::optional<std::string_view> recognized_string_format_body_regex(
    const std::optional<std::string>& format) {
  if (!format) return std::nullopt;
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"date", kDate},   {"date-time", kDateTime}, {"uuid", kUuid},   {"ipv4", kIpv4},
      {"ipv6", kIpv6},   {"hostname", kHostname},  {"email", kEmail}, {"uri", kUri}};
  for (const auto& [name, text] : table)
    if (*format == name) return text;
  return std::nullopt;
}

std::optional<std::string_view> recognized_string_format_body_regex_for_lowering(
    const std::optional<std::string>& format) {
  if (format && *format == "date") return kLoweringDate;
  if (format && *format == "date-time") return kLoweringDateTime;
  return recognized_string_format_body_regex(format);
}

RegexCache::RegexCache() = default;
RegexCache::~RegexCache() = default;

Result<bool> RegexCache::full_match(const std::string& regex, std::string_view text) {
  std::shared_ptr<const re2::RE2> re;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = compiled_.find(regex);
    if (it == compiled_.end()) {
      re2::RE2::Options o;
      o.set_max_mem(kRegexMaxMem);
      o.set_log_errors(false);
      o.set_never_capture(true);
      it = compiled_.emplace(regex, std::make_shared<const re2::RE2>(regex, o)).first;
    }
    re = it->second;
  }
  if (!re->ok()) {
    if (re->error_code() == re2::RE2::ErrorPatternTooLarge)
      return Error::compilation(
          cat("resource limit exceeded: Compiled regex exceeds size limit of ", kRegexMaxMem, " bytes."));
    return Error::grammar_parse(re->error());
  }
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re);
}

Result<bool> string_value_satisfies_schema(const JsonValue& value, const StringSchema& schema,
                                           RegexCache& cache) {
  if (!value.is_string()) return true;
  const std::string& s = value.as_string();
  std::vector<const std::string*> patterns;
  if (schema.pattern) patterns.push_back(&*schema.pattern);
  for (const std::string& p : schema.more_patterns) patterns.push_back(&p);
  for (const std::string* p : patterns) {
    Result<std::string> re = pattern_decoded_regex(*p);
    if (!re.ok())
      return Error::grammar_parse(cat("invalid string pattern ", quoted_debug(*p), ": ", re.error().message()));
    Result<bool> m = cache.full_match(*re, s);
    if (!m.ok() && m.error().kind() != Error::Kind::Compilation)
      return Error::grammar_parse(cat("invalid string pattern ", quoted_debug(*p), ": ", m.error().message()));
    KESTRUM_TRY(bool matched, std::move(m));
    if (!matched) return false;
  }
  const uint64_t n = char_count(s);
  if (n < schema.min_length || (schema.max_length && n > *schema.max_length)) return false;
  if (std::optional<std::string_view> f = recognized_string_format_body_regex(schema.format)) {
    Result<bool> m = cache.full_match(std::string(*f), s);
    if (!m.ok())
      return Error::grammar_parse(cat("invalid recognized string format regex ",
                                      quoted_debug(*schema.format), ": ", m.error().message()));
    return *m;
  }
  return true;
}

Result<bool> property_name_matches_pattern(std::string_view pattern, std::string_view name,
                                           RegexCache& cache) {
  Result<std::string> re = pattern_decoded_regex(pattern);
  if (!re.ok())
    return Error::grammar_parse(
        cat("invalid patternProperties regex ", quoted_debug(pattern), ": ", re.error().message()));
  Result<bool> m = cache.full_match(*re, name);
  if (!m.ok() && m.error().kind() != Error::Kind::Compilation)
    return Error::grammar_parse(
        cat("invalid patternProperties regex ", quoted_debug(pattern), ": ", m.error().message()));
  return m;
}

std::optional<std::string> plain_fully_anchored_ascii_literal(std::string_view pattern) {
  if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
  const std::string_view inner = pattern.substr(1, pattern.size() - 2);
  constexpr std::string_view kPlain = "!#%&',-/:;=<>@_`~";
  for (char c : inner) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    kPlain.find(c) != std::string_view::npos;
    if (!ok) return std::nullopt;
  }
  return std::string(inner);
}

}  // namespace kestrum::json_schema
