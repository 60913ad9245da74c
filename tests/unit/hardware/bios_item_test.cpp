/*
 * Tests the firmware item model: decoding packed value codes, building typed items from ACPI
 * packages, and turning item indexes into values, text and rationals. It also covers reading and
 * writing indexes through the library and walking firmware groups. FakeAcpiScope installs a fake
 * library whose Firmware() state holds groups, stored indexes and call counts. NoticeCapture
 * collects the notices that items show when a conversion is not supported. Bits 16 to 23 of a
 * header, the kind byte, choose the item class and, for number items, the decimal scaling.
 */
#include "hardware/bios_item.h"

#include <gtest/gtest.h>

#include "hardware_fakes.h"

namespace lw::hw {
namespace {

using testing::ChoicePackage;
using testing::FakeAcpiScope;
using testing::Firmware;
using testing::NoticeCapture;
using testing::NumberPackage;
using testing::SwitchPackage;

// Builds an item straight from the package bytes, as the group reader does for a member.
std::unique_ptr<BasicBiosItem> Make(const std::vector<uint8_t>& package) {
  return CreateBiosItem(package.data(), static_cast<uint32_t>(package.size()));
}

// Packs an exponent into the top byte and a value into the low 24 bits, so Code(-3, 1200) is
// 0xFD0004B0.
constexpr uint32_t Code(int32_t exponent, int32_t value) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(exponent)) << 24) |
         (static_cast<uint32_t>(value) & 0xFFFFFF);
}

TEST(BiosCodeTest, ValuesAreSignedDownToMinusTenThousandOnly) {
  struct Case {
    uint32_t code;
    int64_t value;
    int32_t exponent;
  } cases[] = {
      {Code(0, -10000), -10000, 0}, {Code(0, -10001), (1 << 24) - 10001, 0}, {Code(0, -1), -1, 0},
      {Code(-3, 1200), 1200, -3},   {Code(0, 0x7FFFFF), 8388607, 0},         {Code(-128, 5), 5, -128},
      {Code(127, 0), 0, 127},
  };
  // The 24-bit value is read as signed only down to -10000. Code(0, -10001) stores 0xFFD8EF, which
  // decodes as 16777216 - 10001 = 16767215, while 0x7FFFFF stays positive; the exponent byte is
  // always read as signed.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeCodeValue(c.code), c.value) << std::hex << c.code;
    EXPECT_EQ(DecodeCodeExponent(c.code), c.exponent) << std::hex << c.code;
  }
}

TEST(BiosItemTest, KindSelectsClass) {
  FakeAcpiScope acpi;
  // Kind 8 builds a string item, 7 a boolean and 0x0D a composited one; kind 5 is a plain number
  // item that is not composited.
  EXPECT_NE(dynamic_cast<BasicBiosStringItem*>(Make(ChoicePackage(0x03080001, "c", {"A"})).get()), nullptr);
  EXPECT_NE(dynamic_cast<BasicBiosBooleanItem*>(Make(SwitchPackage(0x03070002, "s")).get()), nullptr);
  EXPECT_NE(dynamic_cast<BasicBiosCompositedItem*>(Make(NumberPackage(0x030D0003, "n", 0, 1, 2)).get()),
            nullptr);
  auto number = Make(NumberPackage(0x03050004, "n", 0, 1, 2));
  EXPECT_NE(dynamic_cast<BasicBiosNumberItem*>(number.get()), nullptr);
  EXPECT_EQ(dynamic_cast<BasicBiosCompositedItem*>(number.get()), nullptr);
  EXPECT_EQ(number->GetName(), "n");
  EXPECT_EQ(number->GetHeader(), 0x03050004u);
  EXPECT_EQ(number->GetElement3Value(), 0x55u);
}

TEST(BiosItemTest, NumberValuesAndTexts) {
  FakeAcpiScope acpi;
  NoticeCapture notices;
  struct Case {
    uint32_t header;
    uint32_t base, step;
    std::vector<std::string> extras;
    uint32_t index;
    double value;
    std::string text;
  } cases[] = {
      {0x03000001, Code(-3, 1200), Code(0, 25), {}, 0, 1.2, "1.200"},
      {0x03000001, Code(-3, 1200), Code(0, 25), {}, 4, 1.3, "1.300"},
      {0x03000001, Code(-3, 1200), Code(0, 25), {"Auto"}, 1, 1.2, "1.200"},
      {0x03030002, Code(0, 5), Code(0, 1), {}, 0, 0.5, "0.5"},
      {0x03030002, Code(0, 5), Code(0, 1), {}, 1, 0.6, "0.6"},
      // Step exponent below 0 moves the base; trailing zeros shorten the text.
      {0x03000003, Code(-1, 1000), Code(-1, 1), {}, 0, 100.0, "100.00"},
      {0x03000003, Code(-1, 1000), Code(-1, 1), {}, 5, 100.05, "100.05"},
      {0x03000004, Code(0, 100), Code(0, 100), {}, 2, 300.0, "300"},
      // Kind 1 is hundredths, kind 2 and 12 thousandths.
      {0x03010005, Code(0, 150), Code(0, 5), {}, 2, 1.6, "1.60"},
      {0x03020006, Code(0, 1500), Code(0, 1), {}, 10, 1.51, "1.510"},
      {0x030C0007, Code(0, 1500), Code(0, 10), {}, 1, 1.51, "1.51"},
      // Step exponent above 0 scales the step.
      {0x03000008, Code(0, 1), Code(2, 5), {}, 3, 1501.0, "1501"},
      {0x03000009, Code(-3, -500), Code(0, 250), {}, 1, -0.25, "-0.25"},
      {0x03000009, Code(-3, -500), Code(-3, 250), {}, 1, -0.49975, "-0.49975"},
      {0x0300000A, Code(0, -3), Code(0, 1), {}, 1, -2.0, "-2"},
  };
  // A value is (base + index × step) scaled by the base exponent, e.g. (1200 + 4 × 25) × 10^-3 =
  // 1.3. A negative step exponent adds to the base's: (10000 + 5) × 10^-2 = 100.05. A positive one
  // multiplies the step: 1 + 3 × 500 = 1501. Kind 1 divides by 100: (150 + 2 × 5) / 100 = 1.6.
  for (const auto& c : cases) {
    auto item = Make(NumberPackage(c.header, "n", c.base, c.step, 10, c.extras));
    SCOPED_TRACE(c.text);
    EXPECT_NEAR(item->IndexToValue(c.index), c.value, 1e-9);
    EXPECT_EQ(item->IndexToString(c.index), c.text);
  }
  // Number conversions show no notices.
  EXPECT_TRUE(notices.Take().empty());
}

TEST(BiosItemTest, TinyNegativeValuesPrintWithoutSign) {
  FakeAcpiScope acpi;
  // -1 x 10^-7, five decimals at most.
  auto item = Make(NumberPackage(0x03000001, "n", Code(-7, -1), Code(0, 1), 3));
  EXPECT_LT(item->IndexToValue(0), 0.0);
  // -1e-7 rounds to zero at five decimals and is printed without a minus sign.
  EXPECT_EQ(item->IndexToString(0), "0.00000");
}

TEST(BiosItemTest, ExtraStringsComeFirst) {
  FakeAcpiScope acpi;
  NoticeCapture notices;
  auto item = Make(NumberPackage(0x03000001, "n", Code(-3, 1200), Code(0, 25), 41, {"Auto"}));
  // 41 numeric indexes plus one extra string.
  EXPECT_EQ(item->GetIndexCount(), 42u);
  EXPECT_EQ(item->IndexToString(0), "Auto");
  EXPECT_EQ(item->IndexToString(1), "1.200");
  EXPECT_EQ(item->IndexToValue(0), 0.0);
  int32_t num = 7, den = 9;
  // Converting the extra string fails with a notice and leaves the outputs as they were.
  item->IndexToRational(0, &num, &den);
  EXPECT_EQ(num, 7);
  EXPECT_EQ(den, 9);
  auto shown = notices.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].caption, "IndexToValue Fail");
  EXPECT_EQ(shown[0].text, "Can not convert extra string to value");
  EXPECT_EQ(shown[1].caption, "IndexToRational Fail");
  EXPECT_EQ(shown[1].text, "Can not convert extra string to value");

  item->IndexToRational(5, &num, &den);  // 1.300 = 1300 / 1000
  EXPECT_EQ(num, 1300);
  EXPECT_EQ(den, 1000);
  auto scaled = Make(NumberPackage(0x03000002, "n", Code(2, 3), Code(0, 1), 4));
  scaled->IndexToRational(1, &num, &den);  // (1 + 3) x 100
  EXPECT_EQ(num, 400);
  EXPECT_EQ(den, 1);
}

TEST(BiosItemTest, UnsupportedConversionsGiveTheirNotices) {
  FakeAcpiScope acpi;
  NoticeCapture notices;
  // Boolean items support none of the three conversions: each gives 0, empty text or unchanged
  // outputs, and shows a notice.
  auto toggle = Make(SwitchPackage(0x04070010, "s"));
  EXPECT_EQ(toggle->IndexToValue(1), 0.0);
  EXPECT_EQ(toggle->IndexToString(1), "");
  int32_t num = 3, den = 4;
  toggle->IndexToRational(1, &num, &den);
  EXPECT_EQ(num, 3);
  auto choice = Make(ChoicePackage(0x0308001D, "c", {"Disabled", "Enabled"}));
  EXPECT_EQ(choice->IndexToString(1), "Enabled");
  // A choice item gives text for an index but no value.
  EXPECT_EQ(choice->IndexToValue(1), 0.0);
  auto shown = notices.Take();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].caption, "BiosItem");
  // The header is printed in lowercase hex without leading zeros.
  EXPECT_EQ(shown[0].text, "Item[4070010] does not supports IndexToValue");
  EXPECT_EQ(shown[1].text, "Item[4070010] does not supports IndexToString");
  EXPECT_EQ(shown[2].text, "Item[4070010] does not supports IndexToRational");
  EXPECT_EQ(shown[3].text, "Item[308001d] does not supports IndexToValue");
}

TEST(BiosItemTest, MalformedDescriptionsLeaveItemsPartlyFilled) {
  FakeAcpiScope acpi;
  // Number item whose extra-string count exceeds the strings present.
  kracpi::ArgListBuilder b;
  // The integers describe a number item, and the last one asks for more extra strings than the
  // single string that follows.
  for (uint32_t v : {0x03000001u, 0u, 0u, 0u, 5u, 1u, 3u, 2u}) b.AddInteger(v);
  b.AddString("only one");
  auto bytes = b.Finish();
  auto item = Make(bytes);
  // The extra string is not taken: three numeric indexes remain, and index 0 prints the base, 5.
  EXPECT_EQ(item->GetIndexCount(), 3u);
  EXPECT_EQ(item->IndexToString(0), "5");

  // Choice list that claims more choices than it has, and one with none.
  kracpi::ArgListBuilder c;
  for (uint32_t v : {0x03080002u, 0u, 0u, 0u, 3u}) c.AddInteger(v);
  c.AddString("A");
  // Missing choices leave the item with no indexes.
  EXPECT_EQ(Make(c.Finish())->GetIndexCount(), 0u);

  // Fewer than three elements: the header is never read.
  kracpi::ArgListBuilder d;
  d.AddInteger(0x03070003);
  d.AddString("x");
  EXPECT_EQ(Make(d.Finish())->GetHeader(), 0u);
  // An empty package still gives an item, one with no indexes.
  EXPECT_EQ(Make({})->GetIndexCount(), 0u);
}

TEST(BiosItemTest, ReadsAndWritesIndexesThroughTheLibrary) {
  FakeAcpiScope acpi;
  auto item = Make(NumberPackage(0x04060018, "dual", 0, 1, 2));
  uint32_t index = 99;
  // Nothing is stored yet for this header, so the read fails.
  EXPECT_FALSE(item->GetItem(&index));
  EXPECT_TRUE(item->SetIndex(1));
  EXPECT_TRUE(item->GetItem(&index));
  EXPECT_EQ(index, 1u);
  auto composite = Make(NumberPackage(0x030D0001, "c", 0, 1, 2));
  // Composited items refuse both writes and reads, and nothing reaches the firmware store.
  EXPECT_FALSE(composite->SetIndex(1));
  EXPECT_EQ(composite->SetItem(1, 1), -1);
  EXPECT_FALSE(composite->GetItem(&index));
  EXPECT_EQ(Firmware().indexes.count(0x030D0001), 0u);
}

TEST(BiosGroupTest, WalkVisitsEveryMemberInOrder) {
  FakeAcpiScope acpi;
  Firmware().groups[4] = {SwitchPackage(0x04070010, "CPU fan"), NumberPackage(0x04060018, "dual", 0, 1, 2),
                          ChoicePackage(0x0408001D, "mode", {"A", "B"})};
  BiosGroupReader reader;
  ASSERT_TRUE(reader.Open(4));
  std::vector<uint32_t> headers;
  std::vector<std::string> names;
  // Members come back in group order with their headers and names.
  for (; !reader.AtEnd(); reader.Next()) {
    headers.push_back(reader.CurrentHeader());
    names.push_back(reader.CreateCurrentItem()->GetName());
  }
  EXPECT_EQ(headers, (std::vector<uint32_t>{0x04070010, 0x04060018, 0x0408001D}));
  EXPECT_EQ(names, (std::vector<std::string>{"CPU fan", "dual", "mode"}));
  BiosGroupReader missing;
  // A group the firmware lacks fails to open and leaves the reader at its end.
  EXPECT_FALSE(missing.Open(9));
  EXPECT_TRUE(missing.AtEnd());
}

TEST(BiosGroupTest, ReferenceClockItemIsRetriedUntilOneWalkCompletes) {
  FakeAcpiScope acpi;
  Firmware().groupsFail = true;
  // Failed walks are not cached, so each call opens the group again.
  EXPECT_EQ(FindReferenceClockItem(), nullptr);
  EXPECT_EQ(FindReferenceClockItem(), nullptr);
  EXPECT_EQ(Firmware().ggrpCalls, 2);
  Firmware().groupsFail = false;
  Firmware().groups[3] = {NumberPackage(0x03000011, "first", Code(0, 100), Code(0, 1), 10),
                          NumberPackage(0x03000012, "other", 0, 1, 2),
                          NumberPackage(0x03010011, "last", Code(0, 200), Code(0, 1), 10)};
  // Headers ending in 0x0011 match, and of the two, the later one in the walk is returned.
  BasicBiosItem* item = FindReferenceClockItem();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetName(), "last");
  Firmware().groups[3].clear();
  // Once a walk completes, the item is kept and the emptied group is not reopened, so the count
  // stays at two failed opens plus one successful one.
  EXPECT_EQ(FindReferenceClockItem(), item);
  EXPECT_EQ(Firmware().ggrpCalls, 3);
}

TEST(BiosGroupTest, RegistryReadsGroupFourOnce) {
  FakeAcpiScope acpi;
  Firmware().groups[4] = {NumberPackage(0x04060018, "dual", 0, 1, 2),
                          ChoicePackage(0x0408001D, "mode", {"A"}),
                          SwitchPackage(0x0407001D, "duplicate key")};
  // The registry walks group 4 on first use and keys each item by its header with the kind byte
  // cleared. So 0x04060018 is found as 0x04000018, and the switch 0x0407001D shares a key with
  // 0x0408001D.
  BasicBiosItem* dual = BiosItemRegistry::Instance().FindDualModeItem();
  ASSERT_NE(dual, nullptr);
  EXPECT_EQ(dual->GetName(), "mode");  // an existing key keeps its first item
  EXPECT_EQ(BiosItemRegistry::Instance().FindItem(0x04000018)->GetName(), "dual");
  Firmware().groups.clear();
  // Later lookups use the kept items, and the cleared groups are never read.
  EXPECT_EQ(BiosItemRegistry::Instance().FindDualModeItem(), dual);
  EXPECT_EQ(Firmware().ggrpCalls, 1);
}

}  // namespace
}  // namespace lw::hw
