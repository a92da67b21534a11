// The logger's quoting (%q) and list (%v) forms, and whole lines from threads.
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <thread>

#include "core/log.h"

namespace varnak {
namespace {

TEST(QuoteTest, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc3\xa7", "\"\xc3\xa7\""},            // printable letter kept
      {"\xe2\x80\x8b", R"("\u200b")"},         // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
  EXPECT_EQ(ListText({"a", "b c"}), "[a b c]");
  EXPECT_EQ(ListText({}), "[]");
}

TEST(LogTest, LinesFromManyThreadsArriveWhole) {
  ScopedLogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Logf("thread {} line {}", t, i);
    });
  for (auto& th : threads) th.join();
  const auto lines = log.Lines();
  EXPECT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("thread ", 0), 0u) << l;
}

TEST(LogTest, OneCallIsOneLineWhateverTheMessageHolds) {
  struct Case {
    std::string message;
    std::string logged;
  } cases[] = {
      {"plain", "plain"},
      {"ends with a newline\n", "ends with a newline"},
      {"a\n2030/01/01 00:00:00 forged", "a\\n2030/01/01 00:00:00 forged"},
      {"cr\rlf\r\n", "cr\\rlf\\r"},
  };
  for (const auto& c : cases) {
    ScopedLogCapture log;
    LogLine(c.message);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.logged}) << c.logged;
  }
}

// The closing line of a process is its last: a thread that keeps logging
// cannot slip a line in between it and the exit.
TEST(LogDeathTest, NoLineFollowsTheClosingLine) {
  EXPECT_EXIT(
      {
        // The closing line is asked for once the noisy thread has logged,
        // however slowly threads start (as under a sanitizer).
        static std::atomic<bool> logged{false};
        std::thread noisy([] {
          for (int i = 0; i < 1000000; ++i) {
            LogLine("noise");
            logged.store(true);
          }
        });
        noisy.detach();
        for (int i = 0; i < 10000 && !logged.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        LogLastLineAndExit("closing line", 7);
      },
      ::testing::ExitedWithCode(7), "noise\n[^\n]*closing line\n$");
}

}  // namespace
}  // namespace varnak
