#include "base/diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kestrum {
namespace {

// Writes all of `s` to `fd`; one write(2) unless the kernel takes less
// (pipes and files take a whole short line at once).
void write_all(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view channel_prefix(Channel channel) {
  switch (channel) {
    case Channel::Profile: return "[kestrum/profile]";
    case Channel::Validate: return "[kestrum/validate]";
    case Channel::Debug: return "[kestrum/debug]";
    case Channel::Dump: return "[kestrum/dump]";
    case Channel::Experiment: return "[kestrum/experiment]";
    case Channel::Warn: return "[kestrum/warn]";
  }
  return "[kestrum]";
}

DiagLine::DiagLine(Channel channel, std::string_view tag) {
  line_.reserve(96);
  line_ += channel_prefix(channel);
  line_ += '[';
  line_ += tag;
  line_ += ']';
}

DiagLine DiagLine::stage_profile(std::string_view operation) {
  std::string s = "[kestrum-profile] ";
  s += operation;
  return DiagLine(std::move(s));
}

DiagLine DiagLine::raw(std::string_view prefix) {
  return DiagLine(std::string(prefix));
}

DiagLine& DiagLine::key(std::string_view k) {
  line_ += ' ';
  line_ += k;
  line_ += '=';
  return *this;
}

DiagLine& DiagLine::kv(std::string_view k, std::string_view value) {
  key(k);
  line_ += value;
  return *this;
}

DiagLine& DiagLine::kv(std::string_view k, bool value) {
  return kv(k, value ? std::string_view("true") : std::string_view("false"));
}

DiagLine& DiagLine::kv_u64(std::string_view k, std::uint64_t v) {
  key(k);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  line_.append(buf, r.ptr);
  return *this;
}

DiagLine& DiagLine::kv_i64(std::string_view k, std::int64_t v) {
  key(k);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  line_.append(buf, r.ptr);
  return *this;
}

DiagLine& DiagLine::kv(std::string_view k, double value, int decimals) {
  key(k);
  if (std::isnan(value)) {
    line_ += "NaN";
  } else if (std::isinf(value)) {
    line_ += value > 0 ? "inf" : "-inf";
  } else {
    // to_chars is locale-independent (always a '.' point).
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value,
                           std::chars_format::fixed,
                           decimals < 0 ? 0 : (decimals > 17 ? 17 : decimals));
    if (r.ec == std::errc()) line_.append(buf, r.ptr);
  }
  return *this;
}

DiagLine& DiagLine::ms(std::string_view k, double millis, int decimals) {
  return kv(k, millis, decimals);
}

DiagLine& DiagLine::append(std::string_view text) {
  line_ += text;
  return *this;
}

void DiagLine::emit_to(DiagStream stream, const char* file_env_var) const {
  std::string out;
  out.reserve(line_.size() + 1);
  out += line_;
  out += '\n';
  if (stream == DiagStream::Stderr) write_all(STDERR_FILENO, out);
  if (stream == DiagStream::Stdout) write_all(STDOUT_FILENO, out);
  if (file_env_var != nullptr) {
    const char* env = std::getenv(file_env_var);
    const std::string path = env != nullptr ? env : "";
    if (!path.empty()) {
      // O_APPEND makes each write land whole at the end, even with several
      // threads or processes appending.
      const int fd =
          ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        write_all(fd, out);
        ::close(fd);
      }
    }
  }
}

}  // namespace kestrum
