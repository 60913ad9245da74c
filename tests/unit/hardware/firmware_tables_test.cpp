/*
 * Tests firmware table reading: walking SMBIOS structures over hand-built bytes, the two DmiHelp
 * readers (one over a firmware table folder, one scanning memory through the driver), the RSDP,
 * RSDT and MCFG search for the PCI configuration base, and the ACPI library's board info and load
 * notices. Builders such as Structure, LegacyEntryPoint, TableHeader and LayOut assemble bytes
 * that go into Machine().memory or a BytesReader. FirmwareRootScope points the readers at a folder
 * and restores "none", which sends them to the memory scan. The scan tests check that liveMappings
 * returns to 0, so every mapping a walk opens is released.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "hardware/acpi_access.h"
#include "hardware/dmi_help.h"
#include "hardware_fakes.h"
#include "platform/firmware_tables.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace lw::hw {
namespace {

using testing::FakeAcpiScope;
using testing::FakeDriverScope;
using testing::Firmware;
using testing::Machine;
using testing::NoticeCapture;

const std::filesystem::path kFixture =
    std::filesystem::path(LW_SOURCE_DIR) / "tests/fixtures/firmware/desktop";

struct FirmwareRootScope {
  explicit FirmwareRootScope(const std::filesystem::path& root) { SetFirmwareRoot(root); }
  ~FirmwareRootScope() { SetFirmwareRoot("none"); }
};

// Grows the vector to fit and stores the value in host byte order.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  std::memcpy(b.data() + at, &v, 4);
}

// ---- SMBIOS ----

// A reader over given bytes, so walks can be tried on any table.
class BytesReader : public gs::DmiHelp {
 public:
  // The length can be set shorter than the bytes to test the table-length bound, and empty bytes
  // give a null table.
  BytesReader(std::vector<uint8_t> bytes, uint32_t length) : bytes_(std::move(bytes)), length_(length) {}
  const uint8_t* GetTable(uint32_t* length) override {
    *length = length_;
    return bytes_.empty() ? nullptr : bytes_.data();
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t length_;
};

// Builds one SMBIOS structure: the type, a length of 4 plus the formatted bytes, a zero two-byte
// handle, the formatted bytes, then each string NUL-terminated and a closing NUL. With no strings
// the set is two NULs, so Structure(127, {}, {}) is {127, 4, 0, 0, 0, 0}.
std::vector<uint8_t> Structure(uint8_t type, std::vector<uint8_t> formatted,
                               std::vector<std::string> strings) {
  // Built by appending only: g++ 12 at -O2 misreads an insert after a
  // four-byte initializer list as an overflow.
  std::vector<uint8_t> s;
  s.reserve(4 + formatted.size() + 64);
  s.push_back(type);
  s.push_back(static_cast<uint8_t>(4 + formatted.size()));
  s.push_back(0);
  s.push_back(0);
  for (uint8_t b : formatted) s.push_back(b);
  for (const auto& str : strings) {
    s.insert(s.end(), str.begin(), str.end());
    s.push_back(0);
  }
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The formatted bytes start at offset 4, so product lands at offset 5 and serial at offset 7,
// which is where WalkAll reads them.
std::vector<uint8_t> Baseboard(uint8_t product, uint8_t serial, std::vector<std::string> strings) {
  return Structure(2, {1, product, 0, serial, 0, 0, 0, 0, 0, 0x0A, 0}, std::move(strings));
}

struct Walk {
  std::vector<uint8_t> types;
  gs::BaseboardStrings board;
};

// An OpenWalk failure gives an empty Walk. Otherwise every type is recorded and each baseboard
// overwrites the strings, so the last baseboard decides.
Walk WalkAll(gs::DmiHelp& reader) {
  Walk w;
  if (!reader.OpenWalk()) return w;
  for (; !reader.IsTableEnd(); reader.NextStructure()) {
    w.types.push_back(reader.CurrentType());
    if (reader.CurrentType() == 2) {
      w.board.product = reader.GetString(reader.GetByte(5));
      w.board.serial = reader.GetString(reader.GetByte(7));
    }
  }
  return w;
}

TEST(SmbiosWalkTest, StopsAtEndStructureOrTableEnd) {
  auto board = Baseboard(2, 3, {"KRO", "X99 PRO", "AB 12"});
  auto tail = Structure(9, {1, 2}, {"after end"});
  {
    // The walk stops at type 127, so the tail is never recorded.
    auto bytes = Concat({Structure(0, {1}, {"bios"}), board, Structure(127, {}, {}), tail});
    BytesReader r(bytes, static_cast<uint32_t>(bytes.size()));
    Walk w = WalkAll(r);
    EXPECT_EQ(w.types, (std::vector<uint8_t>{0, 2}));
    EXPECT_EQ(w.board.product, "X99 PRO");
    EXPECT_EQ(w.board.serial, "AB 12");
  }
  {
    // No end structure: the table's length ends the walk even though bytes follow.
    auto bytes = Concat({Structure(0, {1}, {"bios"}), board, tail});
    BytesReader r(bytes, static_cast<uint32_t>(bytes.size() - tail.size()));
    EXPECT_EQ(WalkAll(r).types, (std::vector<uint8_t>{0, 2}));
  }
}

TEST(SmbiosWalkTest, StringsAndStringlessStructures) {
  // The type-32 structure has no strings, so it ends with two NULs the walk must step over.
  auto bytes = Concat({Structure(32, {0, 0, 0}, {}), Baseboard(0, 2, {"KRO", "SN-1"}),
                       Baseboard(9, 1, {"Late board"}), Structure(127, {}, {})});
  BytesReader r(bytes, static_cast<uint32_t>(bytes.size()));
  Walk w = WalkAll(r);
  EXPECT_EQ(w.types, (std::vector<uint8_t>{32, 2, 2}));
  // The last baseboard decides; number 0 and numbers past the set are empty.
  EXPECT_EQ(w.board.product, "");
  EXPECT_EQ(w.board.serial, "Late board");
  // Reopening goes back to the first structure; one step lands on the first baseboard, whose set
  // has two strings.
  ASSERT_TRUE(r.OpenWalk());
  r.NextStructure();
  EXPECT_EQ(r.GetString(0), "");
  EXPECT_EQ(r.GetString(1), "KRO");
  EXPECT_EQ(r.GetString(2), "SN-1");
  EXPECT_EQ(r.GetString(3), "");
}

TEST(SmbiosWalkTest, TruncatedTablesEndTheWalk) {
  auto board = Baseboard(2, 3, {"KRO", "X99 PRO", "AB 12"});
  // Each table is cut in a different place; the check asks only that the walk ends, recording at
  // most four types.
  std::vector<std::vector<uint8_t>> tables = {
      {board.begin(), board.begin() + 10},  // formatted area cut
      {board.begin(), board.end() - 4},     // string set cut, no final NULs
      {2, 0x40, 0, 0, 1, 2},                // formatted length past the end
      {2, 0, 0, 0, 0, 0, 0, 0},             // length byte 0
      {2, 4},                               // not even a header
  };
  for (const auto& t : tables) {
    BytesReader r(t, static_cast<uint32_t>(t.size()));
    Walk w = WalkAll(r);
    EXPECT_LE(w.types.size(), 4u);
  }
  BytesReader cut({board.begin(), board.end() - 4}, static_cast<uint32_t>(board.size() - 4));
  ASSERT_TRUE(cut.OpenWalk());
  // Cutting four bytes drops "12" and both NULs, so the third string reads up to the table's end.
  EXPECT_EQ(cut.GetString(3), "AB ");
}

TEST(SmbiosReaderTest, ApiReaderReadsTheFirmwareTableFolder) {
  FirmwareRootScope root(kFixture);
  auto reader = gs::CreateDmiHelp();
  ASSERT_NE(dynamic_cast<gs::DmiHelpByAPI*>(reader.get()), nullptr);
  Walk w = WalkAll(*reader);
  EXPECT_EQ(w.types, (std::vector<uint8_t>{0, 32, 2}));
  EXPECT_EQ(w.board.product, "X99 PRO");
  EXPECT_EQ(w.board.serial, "AB 12");

  auto raw = ReadRawSmbiosTable();
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[1], 3);  // major version from the 64-bit entry point
  EXPECT_EQ((*raw)[2], 2);
  // Asked with no buffer, GetSystemFirmwareTable returns the size the raw table needs.
  EXPECT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, nullptr, 0), raw->size());
}

TEST(SmbiosReaderTest, NoTableGivesEmptyStrings) {
  TempDir dir;
  // The table folder exists but holds nothing. The API reader is still chosen and yields empty
  // strings, with its walk already at the end.
  std::filesystem::create_directories(dir.path() / "dmi/tables");
  FirmwareRootScope root(dir.path());
  auto reader = gs::CreateDmiHelp();
  ASSERT_NE(dynamic_cast<gs::DmiHelpByAPI*>(reader.get()), nullptr);
  auto strings = gs::ReadBaseboardStrings(*reader);
  EXPECT_EQ(strings.product, "");
  EXPECT_EQ(strings.serial, "");
  EXPECT_TRUE(reader->IsTableEnd());
}

// Builds a 0x1F-byte legacy entry point: "_SM_" at 0, "_DMI_" at 0x10, the table length at 22 and
// its address at 24, with all other bytes zero.
std::vector<uint8_t> LegacyEntryPoint(uint32_t table, uint16_t length) {
  std::vector<uint8_t> ep(0x1F, 0);
  std::memcpy(ep.data(), "_SM_", 4);
  std::memcpy(ep.data() + 0x10, "_DMI_", 5);
  std::memcpy(ep.data() + 22, &length, 2);
  std::memcpy(ep.data() + 24, &table, 4);
  return ep;
}

TEST(SmbiosReaderTest, ScanReaderFindsTheEntryPointThroughTheDriver) {
  FakeDriverScope driver;
  NoticeCapture notices;
  auto table = Concat({Baseboard(1, 2, {"Scan Board", "S-42"}), Structure(127, {}, {})});
  // The entry point sits at 0xF05A0, on the 16-byte grid, while the table lies at an unaligned
  // address.
  Machine().memory = {{0xF0000 + 0x5A0, LegacyEntryPoint(0x7A5123, static_cast<uint16_t>(table.size()))},
                      {0x7A5123, table}};
  {
    auto reader = gs::CreateDmiHelp();  // firmware root is "none"
    ASSERT_NE(dynamic_cast<gs::DmiHelpByScanMem*>(reader.get()), nullptr);
    auto strings = gs::ReadBaseboardStrings(*reader);
    EXPECT_EQ(strings.product, "Scan Board");
    EXPECT_EQ(strings.serial, "S-42");
  }
  EXPECT_EQ(Machine().liveMappings, 0);
  EXPECT_TRUE(notices.Take().empty());
}

TEST(SmbiosReaderTest, ScanReaderFailuresShowTheirNotices) {
  FakeDriverScope driver;
  NoticeCapture notices;
  // Anchor off the 16-byte grid, and an entry point cut by the end of the area.
  Machine().memory = {{0xF0000 + 0x108, LegacyEntryPoint(0x1000, 16)}, {0xFFFF0, {'_', 'S', 'M', '_'}}};
  {
    auto reader = gs::CreateDmiHelp();
    EXPECT_FALSE(reader->OpenWalk());
    EXPECT_TRUE(reader->IsTableEnd());
  }
  Machine().memory = {{0xF0000, LegacyEntryPoint(0x1000, 16)}};  // table lies nowhere
  {
    auto reader = gs::CreateDmiHelp();
    EXPECT_FALSE(reader->OpenWalk());
  }
  auto shown = notices.Take();
  // Each failure shows one notice under the DmiHelp caption: the first scan finds no usable
  // anchor, and the second cannot map the table.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].caption, "DmiHelp");
  EXPECT_EQ(shown[0].text, "Can not find SMBIOS Header");
  EXPECT_EQ(shown[1].caption, "DmiHelp");
  EXPECT_EQ(shown[1].text, "Can not map DMI header");
  EXPECT_EQ(Machine().liveMappings, 0);
}

// ---- ACPI tables ----

std::vector<uint8_t> TableHeader(const char* signature, uint32_t length) {
  // A zeroed 36-byte ACPI header carrying the given signature and length.
  std::vector<uint8_t> t(36, 0);
  std::memcpy(t.data(), signature, 4);
  Put32(t, 4, length);
  return t;
}

// BIOS area with an RSDP at rsdpOffset, a root table listing the given
// tables, and each table at its own address.
void LayOut(uint32_t rsdpOffset, const std::vector<std::string>& signatures, uint32_t declaredEntries = 0) {
  // The RSDP's bytes 16 to 19 point at the RSDT at 0x7FFE0000. Table i sits at 0x7FF00000 + 0x100
  // x i, and an MCFG is 60 bytes with base 0xE0000000 + i at offset 44, so the base returned tells
  // which entry was found. declaredEntries lets the RSDT's length claim a count other than the
  // number of entries written.
  std::vector<uint8_t> rsdp = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  Put32(rsdp, 16, 0x7FFE0000);
  auto& memory = Machine().memory;
  memory.push_back({0xF0000 + rsdpOffset, rsdp});
  uint32_t entries = declaredEntries ? declaredEntries : static_cast<uint32_t>(signatures.size());
  auto rsdt = TableHeader("RSDT", 36 + 4 * entries);
  for (uint32_t i = 0; i < signatures.size(); ++i) {
    uint32_t at = 0x7FF00000 + 0x100 * i;
    Put32(rsdt, 36 + 4 * i, at);
    auto t = TableHeader(signatures[i].c_str(), signatures[i] == "MCFG" ? 60 : 36);
    if (signatures[i] == "MCFG") Put32(t, 44, 0xE0000000 + i);
    memory.push_back({at, t});
  }
  memory.push_back({0x7FFE0000, rsdt});
}

// The search compares the first seven characters at every offset of the 64 KiB area and returns
// the lowest match, so the later copy at 0x11 wins. A partial signature near the end is not found.
TEST(AcpiTablesTest, RsdpIsFoundAtAnyByteOffset) {
  std::vector<uint8_t> bios(0x10000, 0);
  std::memcpy(bios.data() + 0x1233, "RSD PTR", 7);
  EXPECT_EQ(FindRsdp(bios.data()), 0x1233u);
  std::memcpy(bios.data() + 0x0011, "RSD PTRX", 8);  // the eighth character is not compared
  EXPECT_EQ(FindRsdp(bios.data()), 0x0011u);
  std::vector<uint8_t> none(0x10000, 0);
  std::memcpy(none.data() + 0xFFFA, "RSD PT", 6);
  EXPECT_FALSE(FindRsdp(none.data()));
}

// Only the first 256 RSDT entries are looked at, so an MCFG at index 255 gives 0xE00000FF and one
// at index 256 gives 0. An RSDP whose 20 bytes would run past the end of the area also gives 0.
TEST(AcpiTablesTest, McfgFoundByScanningMemory) {
  std::vector<std::string> many(300, "SSDT");
  std::vector<std::string> lateMcfg = many;
  lateMcfg[256] = "MCFG";
  std::vector<std::string> lastCounted = many;
  lastCounted[255] = "MCFG";
  struct Case {
    const char* name;
    uint32_t rsdpOffset;
    std::vector<std::string> tables;
    uint32_t base;
  } cases[] = {
      {"unaligned RSDP", 0x6B73, {"FACP", "APIC", "MCFG"}, 0xE0000002},
      {"no MCFG", 0x100, {"FACP", "APIC"}, 0},
      {"MCFG past the 256th entry", 0x40, lateMcfg, 0},
      {"MCFG as the 256th entry", 0x40, lastCounted, 0xE00000FF},
      {"RSDP at the very end of the area", 0xFFF0, {"MCFG"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriverScope driver;
    LayOut(c.rsdpOffset, c.tables);
    EXPECT_EQ(GetPciConfigBase(), c.base);
    // Every mapping opened during the search must be released, whether or not an MCFG was found.
    EXPECT_EQ(Machine().liveMappings, 0);
  }
}

TEST(AcpiTablesTest, ScanFailuresGiveNoBase) {
  FakeDriverScope driver;
  EXPECT_EQ(FindMcfgAddress(), 0u);  // nothing mapped at all
  LayOut(0x20, {"APIC", "MCFG"});
  // LayOut stores the RSDP first and the tables next, so element 1 is the APIC table, the first
  // RSDT entry.
  Machine().memory.erase(Machine().memory.begin() + 1);  // the first entry cannot be mapped
  EXPECT_EQ(FindMcfgAddress(), 0u);
  std::vector<uint8_t> buffer(kMcfgBufferSize, 0);
  EXPECT_FALSE(ReadMcfgTable(buffer.data()));
}

// With the fixture folder the base comes from its MCFG file, without the driver. The caches are
// reset before switching to an empty folder so that the base is read anew.
TEST(AcpiTablesTest, McfgThroughTheFirmwareTableFolder) {
  FakeDriverScope driver;  // must not be needed
  FirmwareRootScope root(kFixture);
  EXPECT_EQ(GetPciConfigBase(), 0xEEC00000u);
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "acpi/tables");
  ResetAcpiCachesForTesting();
  SetFirmwareRoot(dir.path());
  std::vector<uint8_t> buffer(kMcfgBufferSize, 0xAB);
  EXPECT_TRUE(ReadMcfgTable(buffer.data()));  // no table: buffer left as it was
  EXPECT_EQ(buffer[44], 0xAB);
  EXPECT_EQ(GetPciConfigBase(), 0u);
}

// ReadBoardInfo succeeds even with two elements, but it writes a value only when a third element
// exists.
TEST(AcpiLibraryTest, BoardInfoIsTheThirdElement) {
  FakeAcpiScope acpi;
  uint32_t value = 77;
  Firmware().boardInfo = {1, 2};
  EXPECT_TRUE(ReadBoardInfo(&value));
  EXPECT_EQ(value, 77u);
  Firmware().boardInfo = {1, 2, 0x103, 4};
  EXPECT_TRUE(ReadBoardInfo(&value));
  EXPECT_EQ(value, 0x103u);
}

// With no fixture, this test saves and restores Paths itself. Unlike the driver library, each
// failed attempt shows its own notice, with an empty caption.
TEST(AcpiLibraryTest, MissingLibraryIsNoticedAtEveryAttempt) {
  TempDir empty;
  Paths saved = Paths::Current();
  Paths::SetCurrent(Paths::ForProgramFolder(empty.path()));
  SetAcpiLibraryForTesting(nullptr);
  NoticeCapture notices;
  EXPECT_EQ(EnsureAcpiInit(), 0);
  EXPECT_EQ(EnsureAcpiInit(), 0);
  auto shown = notices.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].caption, "");
  EXPECT_EQ(shown[0].text, "Can not load kracpi.dll");
  Paths::SetCurrent(saved);
}

}  // namespace
}  // namespace lw::hw
