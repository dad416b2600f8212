#include "base/error.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum {
namespace {

TEST(ErrorTest, DisplayAndDebugTexts) {
  struct Case {
    Error error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Error::grammar_parse("m"), "Grammar parse error: m", "GrammarParse(\"m\")"},
      {Error::compilation("m"), "Compilation error: m", "Compilation(\"m\")"},
      {Error::internal_invariant("m"), "Internal compiler invariant violated: m",
       "InternalInvariant(\"m\")"},
      {Error::serialization("a\"b"), "Serialization error: a\"b",
       "Serialization(\"a\\\"b\")"},
      {Error::state("x\\y\nz"), "Constraint state error: x\\y\nz",
       "State(\"x\\\\y\\nz\")"},
      {Error::state(""), "Constraint state error: ", "State(\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ErrorTest, DebugQuoteEscapesControlsAndKeepsUtf8) {
  EXPECT_EQ(debug_quote(std::string("\t\r\x01\x1b\x7f", 5)),
            "\"\\t\\r\\u{1}\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quote(std::string("a\0b", 3)), "\"a\\0b\"");
  EXPECT_EQ(debug_quote("h\xc3\xa9"), "\"h\xc3\xa9\"");
}

TEST(ResultTest, ValueErrorAndMisuse) {
  Result<std::string> ok = std::string("v");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "v");
  EXPECT_EQ(ok->size(), 1u);

  Result<std::string> bad = Error::state("no");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), Error::state("no"));
  // Misuse is an invariant failure, not undefined behaviour.
  EXPECT_THROW((void)bad.value(), InternalInvariantViolation);
  EXPECT_THROW((void)ok.error(), InternalInvariantViolation);

  Result<std::unique_ptr<int>> moved = std::make_unique<int>(4);
  std::unique_ptr<int> p = std::move(moved).value();
  EXPECT_EQ(*p, 4);

  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = Error::compilation("c");
  EXPECT_EQ(failed.error().display(), "Compilation error: c");
  EXPECT_THROW(failed.value(), InternalInvariantViolation);
}

Result<int> parse_positive(int x) {
  if (x <= 0) return Error::grammar_parse("not positive");
  return x;
}
Result<int> doubled(int x) {
  KESTRUM_TRY(int v, parse_positive(x));
  return v * 2;
}

TEST(ResultTest, TryPropagates) {
  EXPECT_EQ(doubled(3).value(), 6);
  EXPECT_EQ(doubled(0).error().message(), "not positive");
}

TEST(CatchTest, InternalInvariantConvertsBothPayloads) {
  auto v = catch_internal_invariant([]() -> int { fail_internal_invariant("x"); });
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), Error::Kind::InternalInvariant);
  EXPECT_EQ(v.error().display(), "Internal compiler invariant violated: x");

  auto l = catch_internal_invariant(
      []() -> int { fail_compilation_resource_limit(std::string("y")); });
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().kind(), Error::Kind::Compilation);
  EXPECT_EQ(l.error().display(), "Compilation error: resource limit exceeded: y");

  auto fine = catch_internal_invariant([] { return 5; });
  EXPECT_EQ(fine.value(), 5);

  auto nothing = catch_internal_invariant([] {});
  EXPECT_TRUE(nothing.ok());
}

TEST(CatchTest, InnerResultErrorMergesWithCaughtOne) {
  // The operation's own Error is returned normally and comes out as is.
  Result<int> own = catch_internal_invariant(
      []() -> Result<int> { return Error::grammar_parse("bad"); });
  EXPECT_EQ(own.error(), Error::grammar_parse("bad"));
  Result<int> caught = catch_internal_invariant(
      []() -> Result<int> { fail_internal_invariant("deep"); });
  EXPECT_EQ(caught.error(), Error::internal_invariant("deep"));
}

TEST(CatchTest, OtherExceptionsPassThroughUnchanged) {
  // An ordinary internal failure is not converted by either net.
  try {
    (void)catch_internal_invariant(
        []() -> int { throw std::logic_error("assertion failed"); });
    FAIL() << "not rethrown";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "assertion failed");
  }
  // The resource-limit net lets a violation through with its payload.
  try {
    (void)catch_compilation_resource_limit(
        []() -> int { fail_internal_invariant("kept"); });
    FAIL() << "not rethrown";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "kept");
  }
  auto limit = catch_compilation_resource_limit(
      [] { fail_compilation_resource_limit("budget"); });
  ASSERT_FALSE(limit.ok());
  EXPECT_EQ(limit.limit().message, "budget");
  EXPECT_EQ(catch_compilation_resource_limit([] { return 7; }).value(), 7);
}

TEST(CatchTest, OrdinaryInternalFailureIsPrintedAndNotConverted) {
  Result<int> bad = Error::serialization("a\"b");
  ::testing::internal::CaptureStderr();
  try {
    (void)catch_internal_invariant(
        [&] { return bad.expect("artifact must load"); });
    FAIL() << "converted";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "artifact must load: Serialization(\"a\\\"b\")");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "artifact must load: Serialization(\"a\\\"b\")\n");
  Result<int> good = 3;
  EXPECT_EQ(good.expect("present"), 3);
  // Violations themselves print nothing.
  ::testing::internal::CaptureStderr();
  (void)catch_internal_invariant([] { fail_internal_invariant("quiet"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(CatchTest, NestedEntryPointsInnermostConverts) {
  // A child compile's caught violation reaches the parent as an ordinary
  // Error result, which the parent returns.
  auto parent = catch_internal_invariant([]() -> Result<int> {
    Result<int> child =
        catch_internal_invariant([]() -> int { fail_internal_invariant("child"); });
    if (!child.ok()) return child.error();
    return 1;
  });
  EXPECT_EQ(parent.error(), Error::internal_invariant("child"));
}

TEST(CatchTest, PayloadsCrossTaskPoolJoins) {
  // Raised on a worker inside parallel_for: arrives at the caller's net with
  // the same type and message as if raised on the calling thread.
  auto v = catch_internal_invariant([] {
    tbb::parallel_for(0, 1000, [](int i) {
      if (i == 517) fail_internal_invariant("worker " + std::to_string(i));
    });
  });
  EXPECT_EQ(v.error(), Error::internal_invariant("worker 517"));

  auto l = catch_internal_invariant([] {
    tbb::task_group g;
    g.run([] {});
    g.run([] { fail_compilation_resource_limit("join"); });
    g.wait();
  });
  EXPECT_EQ(l.error(), Error::compilation("resource limit exceeded: join"));

  try {
    tbb::parallel_for(0, 64, [](int) { fail_internal_invariant("same"); });
    FAIL();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "same");
  }
}

TEST(CheckedAtTest, OutOfRangeIsInvariantFailure) {
  std::vector<int> v{1, 2, 3};
  EXPECT_EQ(checked_at(v, 2, "states"), 3);
  checked_at(v, 0, "states") = 9;
  EXPECT_EQ(v[0], 9);
  try {
    (void)checked_at(v, 3, "states");
    FAIL();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "states: index 3 out of range (size 3)");
  }
  EXPECT_THROW(check_invariant(false, "m"), InternalInvariantViolation);
  EXPECT_NO_THROW(check_invariant(true, "m"));
}

}  // namespace
}  // namespace kestrum
