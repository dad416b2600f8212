#include "compiler/macro_join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/invariant.h"
#include "compiler/compile_pool.h"
#include "support/scoped_env.h"

namespace kestrum::compiler {
namespace {

using kestrum::test_support::ScopedEnv;

std::string report(const std::vector<double>& times) {
  testing::internal::CaptureStderr();
  report_macro_item_timings("lbl", times);
  return testing::internal::GetCapturedStderr();
}

TEST(MacroJoin, FanOutStatistics) {
  ScopedEnv off("KESTRUM_DISABLE_MACRO_PARALLELISM", "1");
  ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "");
  const std::pair<std::vector<double>, const char*> cases[] = {
      {{5.0},
       "count=1 total_work_ms=5.000 max_item_ms=5.000 mean_ms=5.000 p50_ms=5.000 p90_ms=5.000 "
       "ideal_parallelism=1.00"},
      {{3.0, 1.0},
       "count=2 total_work_ms=4.000 max_item_ms=3.000 mean_ms=2.000 p50_ms=2.000 p90_ms=3.000 "
       "ideal_parallelism=1.33"},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
       "count=10 total_work_ms=55.000 max_item_ms=10.000 mean_ms=5.500 p50_ms=5.500 "
       "p90_ms=9.000 ideal_parallelism=5.50"},
      {{0.0, 0.0, 0.0},
       "count=3 total_work_ms=0.000 max_item_ms=0.000 mean_ms=0.000 p50_ms=0.000 p90_ms=0.000 "
       "ideal_parallelism=0.00"},
  };
  for (const auto& [times, tail] : cases)
    EXPECT_EQ(report(times), std::string("[kestrum/profile][macro_fanout] label=lbl ") + tail + "\n");
  EXPECT_EQ(report({}), "");
}

TEST(MacroJoin, FanOutLineNeedsBothSwitches) {
  ScopedEnv summary("KESTRUM_PROFILE_COMPILE_SUMMARY", nullptr);
  ScopedEnv compose("KESTRUM_PROFILE_COMPOSE", nullptr);
  {
    ScopedEnv off("KESTRUM_DISABLE_MACRO_PARALLELISM", "1");
    ScopedEnv profile("KESTRUM_PROFILE_COMPILE", nullptr);
    EXPECT_EQ(report({1.0}), "");
  }
  ScopedEnv on("KESTRUM_DISABLE_MACRO_PARALLELISM", nullptr);
  ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "");
  EXPECT_EQ(report({1.0}), "");
}

// Whether a join ran sequentially, seen through its fan-out line.
bool join_reports(bool parallel_flag) {
  testing::internal::CaptureStderr();
  auto [a, b] = macro_join_if(parallel_flag, "probe", [] { return 1; }, [] { return std::string("b"); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, "b");
  return err.find("label=probe count=2") != std::string::npos;
}

TEST(MacroJoin, SwitchSelectsTheSequentialPath) {
  ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "");
  const std::pair<const char*, bool> cases[] = {
      {"FALSE", false}, {"   ", false}, {"0", false}, {"1", true}, {"true", true}, {"yes", true},
      {"2", true},
  };
  for (const auto& [value, sequential] : cases) {
    ScopedEnv env("KESTRUM_DISABLE_MACRO_PARALLELISM", value);
    EXPECT_EQ(macro_parallelism_disabled(), sequential) << value;
    EXPECT_EQ(join_reports(true), sequential) << value;
  }
  ScopedEnv unset("KESTRUM_DISABLE_MACRO_PARALLELISM", nullptr);
  EXPECT_FALSE(join_reports(true));
  // Sequential because of the flag alone: silent.
  EXPECT_FALSE(join_reports(false));
}

TEST(MacroJoin, SequentialOrderAndFailures) {
  ScopedEnv off("KESTRUM_DISABLE_MACRO_PARALLELISM", "1");
  std::vector<int> order;
  macro_join("order", [&] { order.push_back(1); }, [&] { order.push_back(2); });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  for (const char* sequential : {"1", "0"}) {
    ScopedEnv env("KESTRUM_DISABLE_MACRO_PARALLELISM", sequential);
    try {
      macro_join("fail", [] { fail_internal_invariant("first"); return 0; },
                 [] { fail_internal_invariant("second"); return 0; });
      ADD_FAILURE() << "no failure";
    } catch (const InternalInvariantViolation& v) {
      EXPECT_EQ(v.message, "first") << sequential;
    }
  }
}

TEST(CompilePool, Sizing) {
  struct Case {
    std::optional<std::string> env;
    size_t cores;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {" 4 ", 16, 4}, {"+4", 16, 4}, {"64", 2, 64}, {"0", 16, 10}, {"-2", 6, 6},
      {"four", 16, 10}, {"", 16, 10}, {std::nullopt, 16, 10}, {std::nullopt, 6, 6},
      {std::nullopt, 1, std::nullopt}, {std::nullopt, 0, std::nullopt}, {"3", 1, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compile_pool_size(c.env, c.cores), c.want)
        << (c.env ? *c.env : "<unset>") << " on " << c.cores;
}

TEST(CompilePool, WorkRunsInsideThePool) {
  tbb::task_arena* one = single_thread_compile_pool();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(run_in_pool(one, [] { return tbb::this_task_arena::max_concurrency(); }), 1);
  // Nested installs into the same pool run directly.
  EXPECT_EQ(run_in_pool(one, [one] { return run_in_pool(one, [] { return 7; }); }), 7);
  EXPECT_EQ(run_in_pool(nullptr, [] { return 3; }), 3);
  try {
    run_in_pool(one, [] { fail_internal_invariant("inside"); });
    ADD_FAILURE() << "no failure";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "inside");
  }
}

}  // namespace
}  // namespace kestrum::compiler
