// KrIO.so and kracpi.so serving the desktop board file, as the server and
// the probe load them.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "hardware/acpi_access.h"
#include "hardware/bios_item.h"
#include "hardware/cpu_data.h"
#include "hardware/dmi_help.h"
#include "hardware/driver_io.h"
#include "hardware_fakes.h"
#include "platform/firmware_tables.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace lw::hw {
namespace {

using testing::NoticeCapture;

// The same board file reaches the plug-ins through the environment variable set below and reaches
// the probe through its --board option, so both report the same values.
const std::string kBoard = std::string(LW_SOURCE_DIR) + "/board/boards/desktop.json";

// The plug-ins read the board file named here, whichever test loads them first.
const bool kBoardChosen = [] { return setenv("LOOKWATCH_BOARD_FILE", kBoard.c_str(), 1) == 0; }();

// Each test starts and ends with no firmware folder, no loaded driver or ACPI library, and empty
// ACPI, BIOS and CPU caches. A library loaded by one test is therefore never reused by the next,
// and each first load is seen afresh.
class BoardPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kBoardChosen);
    // Kept so TearDown can undo UseFolder, which replaces the process-wide Paths.
    saved_ = Paths::Current();
    // With the root set to "none", firmware lookups go through the loaded libraries rather than a
    // folder of table files.
    SetFirmwareRoot("none");
    SetDriverIoForTesting(nullptr);
    SetAcpiLibraryForTesting(nullptr);
    ResetAcpiCachesForTesting();
    ResetBiosCachesForTesting();
    ResetCpuCachesForTesting();
  }
  void TearDown() override {
    SetDriverIoForTesting(nullptr);
    SetAcpiLibraryForTesting(nullptr);
    ResetAcpiCachesForTesting();
    ResetBiosCachesForTesting();
    ResetCpuCachesForTesting();
    Paths::SetCurrent(saved_);
  }
  // The program folder decides where the plug-in libraries are looked for; an empty folder makes
  // every load fail.
  static void UseFolder(const std::filesystem::path& folder) {
    Paths::SetCurrent(Paths::ForProgramFolder(folder));
  }

  Paths saved_;
};

TEST_F(BoardPluginTest, DriverLibraryServesTheBoard) {
  UseFolder(LW_BIN_DIR);
  // Two threads reaching the first load together get one table.
  std::thread a(LoadDriverIo), b(LoadDriverIo);
  a.join();
  b.join();
  // The address is taken after both threads finish, and the later LoadDriverIo must leave it
  // unchanged, so a reference a caller holds stays valid.
  const DriverIoTable* table = &DriverIo();
  ASSERT_NE(table->module, nullptr);
  LoadDriverIo();
  EXPECT_EQ(&DriverIo(), table);

  EXPECT_EQ(ReadMsr(0xCE), 0x2200u);
  // A write is kept and read back, while 0x12345 reads 0.
  WriteMsr(0x30A, 0x1234);
  EXPECT_EQ(ReadMsr(0x30A), 0x1234u);
  EXPECT_EQ(ReadMsr(0x12345), 0u);
  OutPortD(0xCF8, 0x8000C3D4);  // bus 0, device 0x18, function 3, register 0xD4
  // The 0xCFC read returns the register picked by the preceding 0xCF8 write, so the two calls must
  // stay in this order; an empty bus reads all ones.
  EXPECT_EQ(InPortD(0xCFC), 0x16u);
  OutPortD(0xCF8, 0x80010000);  // no device on bus 1
  EXPECT_EQ(InPortD(0xCFC), 0xFFFFFFFFu);

  EXPECT_EQ(GetPciConfigBase(), 0xE0000000u);
  EXPECT_EQ(ReadNumBoostStates(), 2u);
  auto board = gs::ReadBaseboardStrings();
  EXPECT_EQ(board.product, "LW-Z990 DESKTOP");
  EXPECT_EQ(board.serial, "SIM0000A1B2C3");
}

// Without KrIO the table's module stays null, every read gives 0, a write goes through without
// failing, and no notice is shown, unlike the ACPI library, which notices every failed attempt.
TEST_F(BoardPluginTest, MissingDriverLibraryReadsZeroSilently) {
  TempDir empty;
  UseFolder(empty.path());
  NoticeCapture notices;
  LoadDriverIo();
  EXPECT_EQ(DriverIo().module, nullptr);
  EXPECT_EQ(ReadMsr(0xCE), 0u);
  EXPECT_EQ(InPortD(0xCFC), 0u);
  WriteMsr(0xCE, 1);
  EXPECT_EQ(GetPciConfigBase(), 0u);
  EXPECT_EQ(ReadNumBoostStates(), 0u);
  EXPECT_TRUE(notices.Take().empty());
}

TEST_F(BoardPluginTest, AcpiLibraryServesTheBoard) {
  UseFolder(LW_BIN_DIR);
  // EnsureAcpiInit reports 1 when the library loads; ReadBoardInfo then gives the board's value 3.
  EXPECT_EQ(EnsureAcpiInit(), 1);
  uint32_t info = 0;
  EXPECT_TRUE(ReadBoardInfo(&info));
  EXPECT_EQ(info, 3u);

  // The clock item's current index is 1, which maps to 100.0, while index 0 shows as "Auto" and
  // index 2 as "100.01", so an index and its value are different numbers.
  BasicBiosItem* clock = FindReferenceClockItem();
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock->GetName(), "BCLK Frequency");
  uint32_t index = 0;
  ASSERT_TRUE(clock->GetItem(&index));
  EXPECT_EQ(index, 1u);
  EXPECT_DOUBLE_EQ(clock->IndexToValue(index), 100.0);
  EXPECT_EQ(clock->IndexToString(0), "Auto");
  EXPECT_EQ(clock->IndexToString(2), "100.01");

  BasicBiosItem* dual = BiosItemRegistry::Instance().FindDualModeItem();
  ASSERT_NE(dual, nullptr);
  EXPECT_EQ(dual->GetName(), "CPU Fan Mode Control");

  BiosGroupReader reader;
  // Group 4 is walked item by item and only the item whose header matches is built, as an owned
  // object; the loop runs on to AtEnd either way.
  ASSERT_TRUE(reader.Open(4));
  std::unique_ptr<BasicBiosItem> fan;
  for (; !reader.AtEnd(); reader.Next()) {
    if (reader.CurrentHeader() == 0x04070050) fan = reader.CreateCurrentItem();
  }
  ASSERT_TRUE(fan);
  EXPECT_EQ(fan->GetName(), "System Fan 3 Control Mode");
  EXPECT_FALSE(fan->SetIndex(2));  // a switch has two positions
  EXPECT_TRUE(fan->SetIndex(1));
  ASSERT_TRUE(fan->GetItem(&index));
  EXPECT_EQ(index, 1u);
  // Setting index 0 at the end leaves the switch at its first position.
  EXPECT_TRUE(fan->SetIndex(0));
}

TEST_F(BoardPluginTest, LibraryWithoutAnEntryPointIsNoticedOnce) {
  // This folder holds a kracpi library that lacks an entry point the loader asks for after
  // AcpiInit.
  UseFolder(std::filesystem::path(LW_BIN_DIR).parent_path() / "test-plugins/without-arg-data");
  NoticeCapture notices;
  EXPECT_EQ(EnsureAcpiInit(), 0);
  // AcpiInit was resolved before the missing export: no second load.
  EXPECT_EQ(EnsureAcpiInit(), 1);
  auto shown = notices.Take();
  // Only one notice appears across both calls.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Can not load kracpi.dll");
}

TEST_F(BoardPluginTest, ProbePrintsTheBoardsValues) {
  std::string probe = std::string(LW_BIN_DIR) + "/lookwatch-probe";
  ASSERT_TRUE(std::filesystem::exists(probe)) << "build lookwatch-probe first";
  // stderr is merged into the pipe so a failing probe's messages show up in the assertion output.
  std::string command = probe + " --board " + kBoard + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose gives the probe's exit status; 0 means it ran to the end without error.
  EXPECT_EQ(pclose(pipe), 0) << out;
  for (const char* expected :
       {"processor class:         BasicCpuDataIntel (GenuineIntel, leaf 1 signature 0x000306C3",
        "current ratio:           38.00", "maximum ratio:           34.00",
        "PCI configuration base:  0xE0000000", "baseboard product:       \"LW-Z990 DESKTOP\"",
        "baseboard serial:        \"SIM0000A1B2C3\"",
        "reference clock item:    [0x03000011] \"BCLK Frequency\" index 1 = 100.00"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
  // The board's counter runs at its own 3400 MHz, so the base clock comes out
  // as the board's 100 MHz whatever this machine's counter does.
  const size_t bclk = out.find("bclk ");
  ASSERT_NE(bclk, std::string::npos) << out;
  // The five characters of "bclk " are skipped and std::stod reads the number that follows, which
  // must land within 1 MHz of 100.
  EXPECT_NEAR(std::stod(out.substr(bclk + 5)), 100.0, 1.0) << out;
}

}  // namespace
}  // namespace lw::hw
