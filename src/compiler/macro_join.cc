// Macro joins: the parallelism switch and the fan-out statistics line.
#include "compiler/macro_join.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/env.h"

namespace kestrum::compiler {

bool macro_parallelism_disabled() {
  return env_flag_enabled("KESTRUM_DISABLE_MACRO_PARALLELISM");
}

void report_macro_item_timings(std::string_view label, const std::vector<double>& times_ms) {
  if (!macro_parallelism_disabled()) return;
  if (!env_present("KESTRUM_PROFILE_COMPILE") && !env_present("KESTRUM_PROFILE_COMPILE_SUMMARY") &&
      !env_present("KESTRUM_PROFILE_COMPOSE"))
    return;
  if (times_ms.empty()) return;

  std::vector<double> s = times_ms;
  // IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
  auto total_order_key = [](double d) {
    int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
  };
  std::sort(s.begin(), s.end(),
            [&](double x, double y) { return total_order_key(x) < total_order_key(y); });
  const size_t n = s.size();
  double total = -0.0;
  for (double v : s) total += v;
  const double max_item = s[n - 1];
  const double mean = total / static_cast<double>(n);
  const double p50 = n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) * 0.5;
  const double k_real = std::ceil(0.9 * static_cast<double>(n));
  size_t k = k_real <= 0 || std::isnan(k_real) ? 0
             : k_real >= static_cast<double>(std::numeric_limits<size_t>::max())
                 ? std::numeric_limits<size_t>::max()
                 : static_cast<size_t>(k_real);
  k = std::min(k, n);
  const double p90 = k == 0 ? s[0] : s[k - 1];
  const double ideal = max_item > 0 ? total / max_item : 0.0;

  DiagLine(Channel::Profile, "macro_fanout")
      .kv("label", label)
      .kv("count", n)
      .ms("total_work_ms", total)
      .ms("max_item_ms", max_item)
      .ms("mean_ms", mean)
      .ms("p50_ms", p50)
      .ms("p90_ms", p90)
      .kv("ideal_parallelism", ideal, 2)
      .emit();
}

}  // namespace kestrum::compiler
