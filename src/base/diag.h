// DiagLine: builder and writer of the library's diagnostic lines.
//
// A line is a bracketed channel, a bracketed snake_case tag and
// space-separated key=value pairs:
//   [kestrum/profile][pooled_weight_load] bytes=4096 elapsed_ms=1.250
// Times go through ms() (millisecond decimals, keys ending _ms) or ns()
// (nanosecond integers, keys ending _ns). The grammar-transform stages use
// the older form "[kestrum-profile] <operation> stage=<name> ...", built with
// DiagLine::stage_profile().
//
// Callers decide whether a line is wanted (usually an env switch, see
// base/env.h) before building it; building costs allocations. emit() writes
// the finished line, newline included, with a single write(2) to standard
// error so lines from concurrent threads never interleave; emit_to() picks
// standard output, standard error or no stream, and can also append the line
// to the file named by an environment variable (its name ends in _FILE).
// A DiagLine is a local value of one thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrum {

enum class Channel : std::uint8_t { Profile, Validate, Debug, Dump, Experiment, Warn };

// "[kestrum/profile]" and so on.
std::string_view channel_prefix(Channel channel);

enum class DiagStream : std::uint8_t { None, Stdout, Stderr };

class DiagLine {
 public:
  // "[kestrum/<channel>][<tag>]".
  DiagLine(Channel channel, std::string_view tag);
  // "[kestrum-profile] <operation>"; add stage=... with kv().
  static DiagLine stage_profile(std::string_view operation);
  // A line starting with `prefix` exactly as given (for the few line forms
  // that carry neither a channel nor a tag, e.g. "[kestrum-build-event]").
  static DiagLine raw(std::string_view prefix);

  // " key=value". Integers in decimal, bools as true/false, text as is
  // (callers quote values that may contain blanks).
  DiagLine& kv(std::string_view key, std::string_view value);
  DiagLine& kv(std::string_view key, const char* value) {
    return kv(key, std::string_view(value));
  }
  DiagLine& kv(std::string_view key, const std::string& value) {
    return kv(key, std::string_view(value));
  }
  DiagLine& kv(std::string_view key, bool value);
  template <std::integral T>
    requires(!std::is_same_v<T, bool>)
  DiagLine& kv(std::string_view key, T value) {
    if constexpr (std::is_signed_v<T>)
      return kv_i64(key, static_cast<std::int64_t>(value));
    else
      return kv_u64(key, static_cast<std::uint64_t>(value));
  }
  // Fixed-point decimal with `decimals` digits after the point.
  DiagLine& kv(std::string_view key, double value, int decimals = 3);

  // Milliseconds as a decimal with `decimals` digits (3 by default).
  DiagLine& ms(std::string_view key, double millis, int decimals = 3);
  template <class Rep, class Period>
  DiagLine& ms(std::string_view key, std::chrono::duration<Rep, Period> d,
               int decimals = 3) {
    return ms(key,
              std::chrono::duration<double, std::milli>(d).count(), decimals);
  }
  // Nanoseconds as an integer.
  DiagLine& ns(std::string_view key, std::uint64_t nanos) {
    return kv_u64(key, nanos);
  }
  template <class Rep, class Period>
  DiagLine& ns(std::string_view key, std::chrono::duration<Rep, Period> d) {
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return kv_u64(key, n < 0 ? 0 : static_cast<std::uint64_t>(n));
  }
  // Appends `text` verbatim (e.g. a precomputed " a=1 b=2" tail).
  DiagLine& append(std::string_view text);

  // The line so far, without the newline.
  const std::string& str() const { return line_; }

  // Writes the line and a newline to standard error in one write.
  void emit() const { emit_to(DiagStream::Stderr); }
  // Writes to `stream` and, when `file_env_var` names a set, non-empty
  // variable, appends the line to that file (created when missing). A file
  // that cannot be opened or written drops the line silently: diagnostics
  // never fail the operation that prints them.
  void emit_to(DiagStream stream, const char* file_env_var = nullptr) const;

 private:
  explicit DiagLine(std::string start) : line_(std::move(start)) {}
  DiagLine& kv_u64(std::string_view key, std::uint64_t v);
  DiagLine& kv_i64(std::string_view key, std::int64_t v);
  DiagLine& key(std::string_view k);

  std::string line_;
};

// Monotonic stopwatch for profile lines.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  void restart() { start_ = std::chrono::steady_clock::now(); }
  std::chrono::nanoseconds elapsed() const {
    return std::chrono::steady_clock::now() - start_;
  }
  std::uint64_t elapsed_ns() const {
    return static_cast<std::uint64_t>(elapsed().count());
  }
  // Seconds x 1000 as a double.
  double elapsed_ms() const {
    return std::chrono::duration<double, std::milli>(elapsed()).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Milliseconds since `t`, for profile lines.
inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace kestrum
