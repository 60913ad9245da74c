/*
 * Tests DeviceStore, which keeps (id, type, os) records in memory and mirrors each one as an INI
 * section with DeviceType and DeviceOs keys, loading any existing file when it is constructed.
 * AddDevice reports kAdded, kAlreadyRegistered (the first record is kept and the file is
 * untouched), kRefused for text the file cannot hold, or kWriteFailed. The tests also cover the
 * sorted listing with a capacity, concurrent adders and readers, and the process-wide
 * Instance/Release pair that builds the store from the current Paths.
 */
#include "commands/device_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ini_file.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DeviceStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path Ini() const { return dir_.path() / "CommServiceAccessInfo.ini"; }
  TempDir dir_;
};

TEST_F(DeviceStoreTest, AddedPhoneIsWrittenAndSurvivesReloadAndFirstRegistrationWins) {
  {
    // The store lives only in this block, so the file checks below do not depend on the object
    // still being alive.
    DeviceStore store(Ini());
    EXPECT_EQ(store.Count(), 0u);
    DeviceRecord rec;
    EXPECT_EQ(store.AddDevice("abc", "phone", "android", &rec), AddDeviceResult::kAdded);
    EXPECT_EQ(rec, (DeviceRecord{"abc", "phone", "android"}));
  }
  EXPECT_EQ(GetPrivateProfileString("abc", "DeviceType", "", Ini()), "phone");
  EXPECT_EQ(GetPrivateProfileString("abc", "DeviceOs", "", Ini()), "android");
  std::string before = ReadAll(Ini());

  DeviceStore reloaded(Ini());
  ASSERT_EQ(reloaded.Count(), 1u);
  DeviceRecord rec;
  // The out record receives the stored first registration, not the new arguments.
  EXPECT_EQ(reloaded.AddDevice("abc", "tablet", "ios", &rec), AddDeviceResult::kAlreadyRegistered);
  EXPECT_EQ(rec, (DeviceRecord{"abc", "phone", "android"}));
  EXPECT_EQ(ReadAll(Ini()), before);
}

// Plain byte order puts "" before "C" before "a", since uppercase letters sort before lowercase
// ones.
TEST_F(DeviceStoreTest, ListsInAscendingByteOrderUpToCapacity) {
  DeviceStore store(Ini());
  for (const char* id : {"b", "a", "C", ""})
    ASSERT_EQ(store.AddDevice(id, "t", "o"), AddDeviceResult::kAdded);
  DeviceRecord out[3];
  // With capacity 3 and four devices, only the first three in order are written and the call
  // returns 3. Capacity 0 writes nothing and returns 0.
  ASSERT_EQ(store.ListDevices(out, 3), 3u);
  EXPECT_EQ(out[0].id, "");
  EXPECT_EQ(out[1].id, "C");
  EXPECT_EQ(out[2].id, "a");
  EXPECT_EQ(store.ListDevices(out, 0), 0u);
  // The empty id (a registration without arguments) is a section of its own too.
  DeviceStore reloaded(Ini());
  EXPECT_EQ(reloaded.ListDevices(), store.ListDevices());
}

TEST_F(DeviceStoreTest, TextsTheFileCannotHoldAreRefusedAndLeaveItUntouched) {
  DeviceStore store(Ini());
  ASSERT_EQ(store.AddDevice("abc", "phone", "android"), AddDeviceResult::kAdded);
  std::string before = ReadAll(Ini());
  // The cases cover a newline, a carriage return, an embedded NUL, control characters, section
  // brackets, leading and trailing blanks, bad characters in type or os (a newline, DEL 0x7f), and
  // a case-only twin of "abc".
  struct Case {
    std::string id, type, os;
  } cases[] = {
      {"a\nb", "t", "o"},  {"a\rb", "t", "o"}, {std::string("a\0b", 3), "t", "o"},
      {"a\x01", "t", "o"}, {"a[b", "t", "o"},  {"a]b", "t", "o"},
      {" a", "t", "o"},    {"a ", "t", "o"},   {"x", "t\n[y]", "o"},
      {"x", "t", "o\x7f"}, {"ABC", "t", "o"},  // the file cannot tell it from "abc"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.AddDevice(c.id, c.type, c.os), AddDeviceResult::kRefused) << c.id << "/" << c.type;
  }
  EXPECT_EQ(store.Count(), 1u);
  // A refused add must leave the stored count and the file bytes as they were.
  EXPECT_EQ(ReadAll(Ini()), before);
  // Blanks and punctuation inside an id are fine.
  EXPECT_EQ(store.AddDevice("fcm:A b=c;d#e\xc3\xa9", "t", "o"), AddDeviceResult::kAdded);
  // The id survives a reload intact, and it lists last because 'f' sorts after 'a'.
  EXPECT_EQ(DeviceStore(Ini()).ListDevices().back().id, "fcm:A b=c;d#e\xc3\xa9");
}

TEST_F(DeviceStoreTest, WriteFailureAddsNothing) {
  // A regular file is used as the parent folder, so the INI path can never be created.
  std::ofstream(dir_.path() / "file") << "x";
  DeviceStore store(dir_.path() / "file" / "CommServiceAccessInfo.ini");
  EXPECT_EQ(store.AddDevice("abc", "phone", "android"), AddDeviceResult::kWriteFailed);
  EXPECT_EQ(store.Count(), 0u);
}

TEST_F(DeviceStoreTest, LoadsHandWrittenFile) {
  // The file is hand-written with CRLF line ends, blanks around '=', a comment line and a section
  // without DeviceOs, whose os loads as empty.
  std::ofstream(Ini())
      << "[p1]\r\nDeviceType = phone\r\nDeviceOs=android\r\n[p2]\r\nDeviceType=tab\r\n; c\r\n";
  DeviceStore store(Ini());
  auto list = store.ListDevices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (DeviceRecord{"p1", "phone", "android"}));
  EXPECT_EQ(list[1], (DeviceRecord{"p2", "tab", ""}));
}

TEST_F(DeviceStoreTest, ConcurrentRegistrationsAndReadersLoseNothing) {
  DeviceStore store(Ini());
  std::atomic<bool> done{false};
  // The reader sizes its buffer from Count, but writers may add devices before ListDevices runs,
  // so the listing must stop at the given capacity. Strictly rising ids also prove there are no
  // duplicates.
  std::thread reader([&] {
    while (!done) {
      size_t n = store.Count();
      std::vector<DeviceRecord> buf(n);
      size_t m = store.ListDevices(buf.data(), n);
      ASSERT_LE(m, n);
      for (size_t i = 1; i < m; ++i) ASSERT_LT(buf[i - 1].id, buf[i].id);
    }
  });
  std::vector<std::thread> writers;
  // 8 threads each add 25 distinct ids, 200 in all, and each immediately re-adds its id to check
  // that the duplicate is seen.
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        std::string id = "dev" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(store.AddDevice(id, "phone", std::to_string(t)), AddDeviceResult::kAdded);
        EXPECT_EQ(store.AddDevice(id, "x", "y"), AddDeviceResult::kAlreadyRegistered);
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(store.Count(), 200u);
  // Reloading while the store is alive proves that every concurrent add reached the file.
  DeviceStore reloaded(Ini());
  EXPECT_EQ(reloaded.ListDevices(), store.ListDevices());
}

TEST_F(DeviceStoreTest, InstanceLoadsFromTheDataFolderAndReleaseStartsOver) {
  Paths saved = Paths::Current();
  Paths p = Paths::WithStateDir(dir_.path(), dir_.path());
  Paths::SetCurrent(p);
  // The singleton is released first so that Instance builds from the Paths set just above.
  DeviceStore::Release();
  std::shared_ptr<DeviceStore> first = DeviceStore::Instance();
  EXPECT_EQ(first->IniPath(), dir_.path() / "CommServiceAccessInfo.ini");
  EXPECT_EQ(DeviceStore::Instance(), first);
  ASSERT_EQ(first->AddDevice("abc", "phone", "android"), AddDeviceResult::kAdded);
  DeviceStore::Release();
  DeviceStore::Release();         // twice is harmless
  EXPECT_EQ(first->Count(), 1u);  // a holder keeps its store
  // After Release, Instance builds a new store that reads back what the old one wrote.
  std::shared_ptr<DeviceStore> second = DeviceStore::Instance();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->ListDevices(), first->ListDevices());
  DeviceStore::Release();
  Paths::SetCurrent(saved);
}

}  // namespace
}  // namespace lw
