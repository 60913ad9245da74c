/*
 * Checks LogFile: the exact text of one entry, entries that run on when a message lacks a line
 * break, recreation of a deleted file and its folder, whole lines under four writers, and silent
 * loss when the path cannot be opened.
 */
#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace lw {
namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogFileTest, EntryStartsWithMonthFirstStampAndTwoSpaces) {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 6;
  t.tm_mday = 4;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  // tm_mon counts from zero, so 6 prints as 07; the inner "\n" becomes "\r\n" and no line break is
  // added at the end.
  EXPECT_EQ(LogFile::FormatEntry(t, "a\nb"), "07/04/2026, 09:05:03  a\r\nb");
}

TEST(LogFileTest, MessagesWithoutLineBreakRunOnAndDeletedFileIsRecreated) {
  TempDir dir;
  LogFile log(dir.path() / "sub" / "x.log", 0);
  log.Write("Failed to StartServer");
  log.Write("next\n");
  std::string text = ReadAll(log.Path());
  EXPECT_NE(text.find("Failed to StartServer"), std::string::npos);
  // The first message is 21 characters without a line break, so the next entry's 20-character
  // stamp and two spaces follow it directly: "next" begins 21 + 20 + 2 past its start.
  EXPECT_EQ(text.find("Failed to StartServer") + 21 + 2 + 20, text.rfind("  next\r\n") + 2);
  std::filesystem::remove(log.Path());
  log.Write("again\n");
  EXPECT_NE(ReadAll(log.Path()).find("again\r\n"), std::string::npos);
}

TEST(LogFileTest, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  LogFile log(dir.path() / "c.log", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Write(std::string(50, static_cast<char>('a' + t)) + "\n");
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(ReadAll(log.Path()));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // Each line is the 22-character stamp and spaces, the 50 letters, and the '\r' that getline
    // leaves before '\n'; 4 threads × 200 writes give 800 lines.
    ASSERT_EQ(line.size(), 22u + 50u + 1u) << line;
    EXPECT_EQ(line.substr(22, 50), std::string(50, line[22]));
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST(LogFileTest, UnwritableFileLosesEntriesSilently) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "isdir.log");
  LogFile log(dir.path() / "isdir.log", 0);
  log.Write("lost\n");  // opening a folder as a file fails
  EXPECT_TRUE(std::filesystem::is_directory(log.Path()));
  // A later write after the failed one must still return normally.
  log.Write("still fine\n");
}

}  // namespace
}  // namespace lw
