#include "base/diag.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrum {
namespace {

TEST(DiagLineTest, ChannelsAndTags) {
  const std::pair<Channel, const char*> cases[] = {
      {Channel::Profile, "[kestrum/profile][t]"},
      {Channel::Validate, "[kestrum/validate][t]"},
      {Channel::Debug, "[kestrum/debug][t]"},
      {Channel::Dump, "[kestrum/dump][t]"},
      {Channel::Experiment, "[kestrum/experiment][t]"},
      {Channel::Warn, "[kestrum/warn][t]"},
  };
  for (const auto& [channel, text] : cases)
    EXPECT_EQ(DiagLine(channel, "t").str(), text);
}

TEST(DiagLineTest, ValueFormats) {
  using namespace std::chrono_literals;
  const std::string line =
      DiagLine(Channel::Profile, "pooled_weight_load")
          .kv("bytes", std::uint64_t{4096})
          .kv("delta", -3)
          .kv("hit", true)
          .kv("mode", "Target")
          .ms("elapsed_ms", 1250us)
          .ms("wall_ms", 2.0)
          .ns("merge_ns", 1500us)
          .ns("neg_ns", -5ns)
          .kv("ratio", 0.5, 2)
          .str();
  EXPECT_EQ(line,
            "[kestrum/profile][pooled_weight_load] bytes=4096 delta=-3 "
            "hit=true mode=Target elapsed_ms=1.250 wall_ms=2.000 "
            "merge_ns=1500000 neg_ns=0 ratio=0.50");
  EXPECT_EQ(DiagLine::stage_profile("normalize_grammar")
                .kv("stage", "inline")
                .kv("iteration", 1)
                .ms("ms", 0.0004)
                .str(),
            "[kestrum-profile] normalize_grammar stage=inline iteration=1 ms=0.000");
  EXPECT_EQ(DiagLine::raw("[kestrum-build-event]").kv("a", 1).append(" b=2").str(),
            "[kestrum-build-event] a=1 b=2");
}

TEST(DiagLineTest, EmitWritesWholeLineToStderr) {
  ::testing::internal::CaptureStderr();
  DiagLine(Channel::Warn, "x").kv("k", 1).emit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[kestrum/warn][x] k=1\n");
  ::testing::internal::CaptureStdout();
  DiagLine(Channel::Debug, "y").emit_to(DiagStream::Stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[kestrum/debug][y]\n");
}

TEST(DiagLineTest, FileCopyAppendsWholeLinesFromManyThreads) {
  const std::string path = ::testing::TempDir() + "kestrum_diag_test_" +
                           std::to_string(::getpid()) + ".log";
  std::remove(path.c_str());
  ::setenv("KESTRUM_TEST_DIAG_FILE", path.c_str(), 1);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        DiagLine(Channel::Debug, "mask_queue")
            .kv("thread", t)
            .kv("i", i)
            .kv("pad", std::string(100, 'p'))
            .emit_to(DiagStream::None, "KESTRUM_TEST_DIAG_FILE");
    });
  }
  for (auto& t : threads) t.join();
  ::unsetenv("KESTRUM_TEST_DIAG_FILE");

  std::ifstream in(path);
  std::string line;
  int count = 0;
  const std::string pad = " pad=" + std::string(100, 'p');
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.rfind("[kestrum/debug][mask_queue] thread=", 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - pad.size()), pad) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::remove(path.c_str());

  // Unset variable or an unwritable path: the line is dropped, no failure.
  DiagLine(Channel::Debug, "z").emit_to(DiagStream::None, "KESTRUM_TEST_DIAG_FILE");
  ::setenv("KESTRUM_TEST_DIAG_FILE", "/nonexistent-dir/x.log", 1);
  DiagLine(Channel::Debug, "z").emit_to(DiagStream::None, "KESTRUM_TEST_DIAG_FILE");
  ::unsetenv("KESTRUM_TEST_DIAG_FILE");
}

}  // namespace
}  // namespace kestrum
