// The fan service primitives against in-process fakes of the service
// objects, and the firmware-backed checks against a small fake ACPI library.
#include "fan/fan_service_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "hardware/acpi_access.h"
#include "hardware/bios_item.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "support/fake_dispatch.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

using test::FakeFanService;
using test::FakeFanServiceOptions;
using test::ScopedFakeDispatchFactory;

// Fixture for the service primitives. Fan count and the step-unit flag are globals, so they are
// reset both before and after each test.
class FanServiceAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetFanServiceStateForTest(); }
  void TearDown() override { ResetFanServiceStateForTest(); }

  // Builds a fake service and registers it with this test's dispatch factory, so the primitives
  // reach it when they create the service object; the returned value gives access to the fake's
  // call log and per-fan controls.
  FakeFanService Install(const FakeFanServiceOptions& options = {}) {
    auto service = FakeFanService::Make(options);
    service.Install(factory_);
    return service;
  }
  ScopedFakeDispatchFactory factory_;
};

// A null object fails with E_FAIL before any dispatch takes place.
TEST_F(FanServiceAccessTest, DispatchInvokeWithoutObjectFailsAtOnce) {
  Variant result;
  EXPECT_EQ(
      DispatchInvoke(DispatchKind::PropertyGet, &result, static_cast<DispatchObject*>(nullptr), "Count"),
      E_FAIL);
  // The service's own error passes through unchanged.
  auto object = std::make_shared<test::FakeDispatchObject>("obj");
  object->FailMember("Count", static_cast<HRESULT>(0x8000FFFFu));
  EXPECT_EQ(DispatchInvoke(DispatchKind::PropertyGet, &result, object, "Count"),
            static_cast<HRESULT>(0x8000FFFFu));
  // A member the fake does not know reports DISP_E_UNKNOWNNAME.
  EXPECT_EQ(DispatchInvoke(DispatchKind::PropertyGet, &result, object, "Other"), DISP_E_UNKNOWNNAME);
}

TEST_F(FanServiceAccessTest, PrepareReadsCountFlagAndMakesTheProfileFolder) {
  // The common app data folder is pointed at a temp directory and restored at the end, so the
  // profile folder is created inside it.
  TempDir dir;
  Paths paths = Paths::Current();
  const Paths saved = paths;
  paths.commonAppDataFolder = dir.path() / "ProgramData";
  Paths::SetCurrent(paths);
  auto service = Install({.fans = 4, .stepUnitSupported = true});

  PrepareFanService();
  // The count and the step-unit flag are published from the fake's options.
  EXPECT_EQ(fanCount.load(), 4);
  EXPECT_TRUE(stepUnitSupported.load());
  const auto folder = dir.path() / "ProgramData" / "QORV" / "QTX" / "Brisvane" / "Profiles";
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // ProfileFolder carries a trailing slash, so file names can be appended directly.
  EXPECT_EQ(ProfileFolder(), folder.string() + "/");
  // The preparation step sends its index as VT_UI4.
  auto items = service.log->Find("controls", DispatchKind::PropertyGet, "Item");
  // Preparation reads Item on the controls collection exactly once.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].args[0].type, VarType::UI4);
  Paths::SetCurrent(saved);
}

TEST_F(FanServiceAccessTest, UnreachableServiceLeavesNoFansAndLogsOncePerOutage) {
  std::vector<std::string> lines;
  SetDebugOutputSink([&](const std::string& line) { lines.push_back(line); });
  // A stale count, to show that a failed preparation clears it.
  fanCount = 3;
  // Creating the service object fails with a server execution error.
  factory_.Fail(kFanServiceProgId, CO_E_SERVER_EXEC_FAILURE);
  PrepareFanService();
  PrepareFanService();
  // With no service, the stop delay reads as 0.
  EXPECT_EQ(GetStopDelay(0), 0u);
  EXPECT_EQ(fanCount.load(), 0);
  // Two failed attempts in a row log a single line.
  EXPECT_EQ(lines.size(), 1u);

  auto service = Install({.fans = 2});
  // Recovery takes the count from the newly installed fake.
  PrepareFanService();
  EXPECT_EQ(fanCount.load(), 2);
  factory_.Fail(kFanServiceProgId, CO_E_SERVER_EXEC_FAILURE);
  PrepareFanService();
  // Outage, recovery, second outage.
  EXPECT_EQ(lines.size(), 3u);
  SetDebugOutputSink(nullptr);
}

TEST_F(FanServiceAccessTest, StepUnitsPackAndUnpackNibbles) {
  // 0xA5 on fan 1's control: the high nibble is the up unit and the low nibble the down unit.
  auto service = Install({.fans = 2, .stepUnit = 0xA5});
  uint32_t up = 99, down = 99;
  GetStepUnits(1, &up, &down);
  EXPECT_EQ(up, 10u);
  EXPECT_EQ(down, 5u);

  // Each case writes up into the high nibble and down into the low one, so 1 and 2 give 0x12.
  const struct { uint32_t up, down, written; } cases[] = {{7, 7, 0x77}, {1, 2, 0x12}, {15, 0, 0xF0}};
  for (const auto& c : cases) {
    SetStepUnits(1, c.up, c.down);
    EXPECT_EQ(service.fans[1].control->Property("StepUnit").Low32(), c.written) << c.up << "/" << c.down;
  }
  EXPECT_TRUE(stepUnitSupported.load());
  // Writes for fan 1 never touch fan 0's control.
  EXPECT_EQ(service.log->Count("control0", DispatchKind::PropertyPut, "StepUnit"), 0u);
}

TEST_F(FanServiceAccessTest, UnsupportedStepUnitsAreNeitherReadNorWritten) {
  auto service = Install({.fans = 2, .stepUnitSupported = false, .stepUnit = 0x33, .t1DelayTime = 9});
  stepUnitSupported = true;  // as left by another control
  uint32_t up = 99, down = 99;
  // GetStepUnits asks fan 0's control whether step units are supported, updates the global flag
  // from the answer, and returns zeros without reading StepUnit.
  GetStepUnits(0, &up, &down);
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(down, 0u);
  EXPECT_FALSE(stepUnitSupported.load());  // refreshed by the read
  // With the flag now false, the stop delay is 0 as well.
  EXPECT_EQ(GetStopDelay(0), 0u);
  SetStepUnits(0, 1, 1);
  SetStopDelay(0, 5);
  // No getter or setter touched StepUnit or T1DelayTime on any control.
  for (const char* member : {"StepUnit", "T1DelayTime"}) {
    EXPECT_EQ(service.log->Count("", DispatchKind::PropertyGet, member), 0u) << member;
    EXPECT_EQ(service.log->Count("", DispatchKind::PropertyPut, member), 0u) << member;
  }
}

TEST_F(FanServiceAccessTest, StopDelayFollowsTheFlagsItIsGiven) {
  auto service = Install({.fans = 2, .t1DelayTime = 30});
  stepUnitSupported = true;
  // The getter reads T1DelayTime while the global flag is set.
  EXPECT_EQ(GetStopDelay(1), 30u);
  // SetStopDelay asks its own control and leaves the global flag alone.
  stepUnitSupported = false;
  SetStopDelay(1, 12);
  // The write lands although the global flag says unsupported, and the setter does not refresh
  // that flag.
  EXPECT_EQ(service.fans[1].control->Property("T1DelayTime").Low32(), 12u);
  EXPECT_FALSE(stepUnitSupported.load());
}

TEST_F(FanServiceAccessTest, SensitivityTimesAreWrittenUpThenDown) {
  auto service = Install({.fans = 1, .stepUpTime = 3, .stepDownTime = 4});
  uint32_t up = 0, down = 0;
  GetSensitivityTimes(0, &up, &down);
  EXPECT_EQ(up, 3u);
  EXPECT_EQ(down, 4u);
  // Clearing the log leaves only the setter's calls.
  service.log->Clear();
  SetSensitivityTimes(0, 11, 22);
  EXPECT_THAT(service.log->Summary(), ::testing::Contains("control0.put StepUpTime"));
  auto puts = service.log->Find("control0", DispatchKind::PropertyPut, "StepUpTime");
  ASSERT_EQ(puts.size(), 1u);
  // Times are sent as VT_UI4.
  EXPECT_EQ(puts[0].args[0].type, VarType::UI4);
  EXPECT_EQ(service.fans[0].control->Property("StepUpTime").Low32(), 11u);
  EXPECT_EQ(service.fans[0].control->Property("StepDownTime").Low32(), 22u);
}

TEST_F(FanServiceAccessTest, RpmModeOnAndOff) {
  auto service = Install({.fans = 2, .stepUpTime = 7, .stepDownTime = 7});
  SetRpmMode(1, true);
  std::vector<std::string> control1;
  // Collects every member name used on control 1, whatever the call kind, in call order.
  for (const auto& call : service.log->Calls()) {
    if (call.object == "control1") control1.push_back(call.member);
  }
  EXPECT_THAT(control1,
              ::testing::ElementsAre("StepUpTime", "StepDownTime", "EnableRpmMode", "RpmTolerance"));
  auto rpm = service.log->Find("control1", DispatchKind::Method, "EnableRpmMode");
  ASSERT_EQ(rpm.size(), 1u);
  EXPECT_EQ(rpm[0].args[0].type, VarType::UI4);
  EXPECT_EQ(rpm[0].args[0].bits, 1u);
  auto tolerance = service.fans[1].control->Property("RpmTolerance");
  // The tolerance ends as VT_I4 1.
  EXPECT_EQ(tolerance.type, VarType::I4);
  EXPECT_EQ(tolerance.bits, 1u);

  service.log->Clear();
  // The tolerance is zeroed by hand so the off path can be seen writing it back to 1.
  service.fans[1].control->SetProperty("RpmTolerance", Variant::I4(0));
  SetRpmMode(1, false);
  // Switching off leaves the step times alone.
  EXPECT_EQ(service.log->Count("control1", DispatchKind::PropertyPut, "StepUpTime"), 0u);
  EXPECT_EQ(service.log->Count("control1", DispatchKind::PropertyPut, "StepDownTime"), 0u);
  rpm = service.log->Find("control1", DispatchKind::Method, "EnableRpmMode");
  ASSERT_EQ(rpm.size(), 1u);
  EXPECT_EQ(rpm[0].args[0].bits, 0u);
  EXPECT_EQ(service.fans[1].control->Property("RpmTolerance").bits, 1u);
}

TEST_F(FanServiceAccessTest, FailingMembersDoNotStopTheSequence) {
  auto service = Install({.fans = 1});
  // The first put fails, and the second must still be sent.
  service.fans[0].control->FailMember("StepUpTime", E_FAIL);
  SetSensitivityTimes(0, 5, 6);
  EXPECT_EQ(service.fans[0].control->Property("StepDownTime").Low32(), 6u);
  // A missing control: nothing is called through an object we did not get.
  service.log->Clear();
  SetRpmMode(3, true);
  EXPECT_EQ(service.log->Count("", DispatchKind::Method, "EnableRpmMode"), 0u);
}

// ---- firmware-backed checks ----------------------------------------------

// A fake ACPI library whose buffers carry a pointer to a package of ours.
struct FakeArg {
  // Raw bytes of an integer or string element; FakeArgData returns these unless method is set.
  std::vector<uint8_t> data;
  void* method = nullptr;  // a group member: the item's package
  uint32_t type = 0;       // hw::kAcpiArgString for names
};
// An argument list whose elements sit contiguously in a vector, so FakeNextArg can step through
// them with pointer arithmetic.
struct FakePackage {
  std::vector<FakeArg> args;
};

// Firmware state behind the fake functions. The group package has one member per item, each
// pointing at that item's own package, and values holds the index FakeGetItem reports for each
// header.
struct FakeAcpi {
  FakePackage group;
  // Held through unique_ptr so the packages that group members point at keep their addresses as
  // the vector grows.
  std::vector<std::unique_ptr<FakePackage>> items;
  std::map<uint32_t, uint32_t> values;
  // When false, FakeGGrp refuses to open the group.
  bool groupOpens = true;

  // Adds an item package made of the header, a NUL-terminated name and three fixed integer
  // elements, links it into the group and records its current value.
  void AddItem(uint32_t header, const std::string& name, uint32_t value) {
    auto item = std::make_unique<FakePackage>();
    FakeArg h;
    h.data.resize(4);
    // The header is copied in the host's byte order.
    std::memcpy(h.data.data(), &header, 4);
    FakeArg n;
    n.data.assign(name.begin(), name.end());
    n.data.push_back(0);
    n.type = hw::kAcpiArgString;
    item->args = {h, n, FakeArg{{0, 0, 0, 0}, nullptr}, FakeArg{{2, 0, 0, 0}, nullptr},
                  FakeArg{{0, 0, 0, 0}, nullptr}};
    FakeArg member;
    member.method = item.get();
    group.args.push_back(member);
    values[header] = value;
    items.push_back(std::move(item));
  }
};

// The extern "C" fakes take no context argument, so they reach the fixture's state through this
// pointer.
FakeAcpi* activeAcpi = nullptr;

// A buffer carries only a pointer to a FakePackage. PackageIn and PutPackage copy it with memcpy,
// which works whatever the buffer's alignment.
FakePackage* PackageIn(void* buffer) {
  FakePackage* p = nullptr;
  std::memcpy(&p, buffer, sizeof p);
  return p;
}
void PutPackage(void* buffer, uint32_t* size, const FakePackage* p) {
  std::memcpy(buffer, &p, sizeof p);
  *size = sizeof p;
}

extern "C" {
int32_t FakeInit() { return 1; }
// Only group 4 exists, and only while groupOpens is set; a return of 0 means failure.
int32_t FakeGGrp(uint32_t group, void* buffer, uint32_t* size) {
  if (group != 4 || !activeAcpi->groupOpens) return 0;
  PutPackage(buffer, size, &activeAcpi->group);
  return 1;
}
// Calling a group member hands back the item package that its data pointed at.
int32_t FakeCallMethod(void* method, void* buffer, uint32_t* size) {
  PutPackage(buffer, size, static_cast<FakePackage*>(method));
  return 1;
}
uint32_t FakeArgCount(void* buffer) { return static_cast<uint32_t>(PackageIn(buffer)->args.size()); }
hw::AcpiArg FakeFirstArg(void* buffer) {
  auto* p = PackageIn(buffer);
  // An empty package yields a null first argument.
  return p->args.empty() ? nullptr : &p->args[0];
}
hw::AcpiArg FakeNextArg(hw::AcpiArg arg) { return static_cast<FakeArg*>(arg) + 1; }
uint32_t FakeArgType(hw::AcpiArg arg) { return static_cast<FakeArg*>(arg)->type; }
void* FakeArgData(hw::AcpiArg arg) {
  auto* a = static_cast<FakeArg*>(arg);
  // Group members return their package pointer as data, and the reader later passes that pointer
  // to FakeCallMethod.
  return a->method ? a->method : a->data.data();
}
int32_t FakeGetItem(uint32_t header, uint32_t* index) {
  // Unknown headers fail and leave *index untouched.
  auto it = activeAcpi->values.find(header);
  if (it == activeAcpi->values.end()) return 0;
  *index = it->second;
  return 1;
}
}

class FirmwareChecksTest : public ::testing::Test {
 protected:
  // Installs the fake table and clears the firmware caches and the fan globals, because answers
  // found once are kept.
  void SetUp() override {
    activeAcpi = &acpi_;
    table_.AcpiInit = FakeInit;
    table_.AcpiGGrp = FakeGGrp;
    table_.AcpiCallMethod = FakeCallMethod;
    table_.AcpiGetArgCount = FakeArgCount;
    table_.AcpiFirstArg = FakeFirstArg;
    table_.AcpiNextArg = FakeNextArg;
    table_.AcpiGetArgType = FakeArgType;
    table_.AcpiGetArgData = FakeArgData;
    table_.AcpiGetItem = FakeGetItem;
    hw::SetAcpiLibraryForTesting(&table_);
    hw::ResetBiosCachesForTesting();
    ResetFanServiceStateForTest();
  }
  // Reverses SetUp, so later tests see neither the fake table nor cached items.
  void TearDown() override {
    hw::SetAcpiLibraryForTesting(nullptr);
    hw::ResetBiosCachesForTesting();
    ResetFanServiceStateForTest();
    activeAcpi = nullptr;
  }
  FakeAcpi acpi_;
  hw::AcpiLibraryTable table_;
};

TEST_F(FirmwareChecksTest, FanModeItemNamesByFanIndex) {
  // An unrelated item; only the fan-mode items should be named.
  acpi_.AddItem(0x04010001, "Other", 0);
  acpi_.AddItem(0x04070010, "CPU Fan Control Mode", 1);
  acpi_.AddItem(0x040700E2, "Assistant Fan 6 Mode", 0);
  EXPECT_EQ(FanModeItemName(0), "CPU Fan Control Mode");
  EXPECT_EQ(FanModeItemName(6), "Assistant Fan 6 Mode");
  EXPECT_EQ(FanModeItemName(1), "");  // its item is not on this board
  // Indexes past 6 and negative ones give an empty name.
  EXPECT_EQ(FanModeItemName(7), "");
  EXPECT_EQ(FanModeItemName(-1), "");
  acpi_.groupOpens = false;
  // With the group unopenable the lookup finds nothing, even for index 0, which was found before.
  EXPECT_EQ(FanModeItemName(0), "");
}

TEST_F(FirmwareChecksTest, DualModeItemValueAndAvailability) {
  // Without the 0x060018 item the value is 1.
  acpi_.AddItem(0x04010001, "Other", 0);
  EXPECT_EQ(DualModeItemValue(), 1u);

  acpi_.AddItem(0x12060018, "Dual Mode", 0);  // matched on the low 24 bits
  EXPECT_EQ(DualModeItemValue(), 0u);
  acpi_.values[0x12060018] = 2;
  // The value is read again on each call, so the change shows without a cache reset.
  EXPECT_EQ(DualModeItemValue(), 2u);

  // Available needs the 0x0400001D item too; the answer is kept.
  EXPECT_FALSE(DualModeAvailable());
  acpi_.AddItem(0x0400001D, "Fan Dual Mode", 1);
  EXPECT_FALSE(DualModeAvailable());
  ResetFanServiceStateForTest();
  hw::ResetBiosCachesForTesting();
  // After both resets the two items are seen and the answer becomes true.
  EXPECT_TRUE(DualModeAvailable());
}

TEST_F(FirmwareChecksTest, CpuFanManualModeOnlyInDualMode) {
  ScopedFakeDispatchFactory factory;
  auto service = FakeFanService::Make({.fans = 2});
  service.Install(factory);
  // With no dual-mode items, the manual-mode call is skipped.
  EnableCpuFanManualMode();
  EXPECT_EQ(service.log->Count("", DispatchKind::Method, "EnableManualMode"), 0u);

  // Both caches are reset so the dual-mode items added next are seen.
  ResetFanServiceStateForTest();
  hw::ResetBiosCachesForTesting();
  acpi_.AddItem(0x04060018, "Dual Mode", 1);
  acpi_.AddItem(0x0400001D, "Fan Dual Mode", 1);
  EnableCpuFanManualMode();
  // Only the CPU fan, control 0, is switched to manual mode.
  EXPECT_EQ(service.log->Count("control0", DispatchKind::Method, "EnableManualMode"), 1u);
  EXPECT_EQ(service.log->Count("control1", DispatchKind::Method, "EnableManualMode"), 0u);
}

}  // namespace
}  // namespace lw
