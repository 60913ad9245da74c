// Firmware setup items. Each item is described by a package from the ACPI
// library: header, name, and kind-specific elements. Items read and write
// their current index through the library and turn an index into a number,
// a fraction or display text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hardware/acpi_access.h"

namespace lw::hw {

// Header: bits 31:24 group, 23:20 attribute, 19:16 kind, 15:0 item id.
constexpr uint32_t ItemGroup(uint32_t header) { return header >> 24; }
constexpr uint32_t ItemKind(uint32_t header) { return (header >> 16) & 0xF; }
constexpr uint32_t ItemId(uint32_t header) { return header & 0xFFFF; }
constexpr uint32_t ItemKey(uint32_t header) { return header & 0xFF00FFFF; }

constexpr uint32_t kKindSwitch = 7;
constexpr uint32_t kKindChoice = 8;
constexpr uint32_t kKindComposite = 13;

class BasicBiosItem {
 public:
  virtual ~BasicBiosItem() = default;

  virtual uint32_t GetIndexCount() const { return 0; }
  virtual uint32_t GetElement3Value() const;
  virtual bool HasAttribute8() const { return ((header >> 20) & 0xF) == 8; }
  // AcpiSetItem's whole result (-1 when the library is absent).
  virtual int32_t SetItem(uint32_t value, uint32_t flag);
  virtual bool SetIndex(uint32_t index);
  virtual bool GetItem(uint32_t* index);
  virtual void IndexToRational(uint32_t index, int32_t* numerator, int32_t* denominator);
  virtual double IndexToValue(uint32_t index);
  virtual std::string IndexToString(uint32_t index);
  virtual bool ParseDescription(AcpiArg arg, uint32_t remaining);

  bool LoadDescription(const uint8_t* bytes, uint32_t size);
  std::string GetName() const;
  uint32_t GetHeader() const { return header; }

 protected:
  // Element i of the owned description (null past the end).
  AcpiArg Element(uint32_t i) const;
  static uint32_t ArgInteger(AcpiArg arg);
  static const char* ArgString(AcpiArg arg);

  std::vector<uint8_t> description;
  uint32_t descriptionSize = 0;
  uint32_t header = 0;
};

class BasicBiosNumberItem : public BasicBiosItem {
 public:
  uint32_t GetIndexCount() const override { return indexCount; }
  void IndexToRational(uint32_t index, int32_t* numerator, int32_t* denominator) override;
  double IndexToValue(uint32_t index) override;
  std::string IndexToString(uint32_t index) override;
  bool ParseDescription(AcpiArg arg, uint32_t remaining) override;

  uint32_t ExtraStringCount() const { return static_cast<uint32_t>(extraStrings.size()); }

 protected:
  std::vector<const char*> extraStrings;
  uint32_t indexCount = 0;
  uint32_t stepCode = 0;
  uint32_t baseCode = 0;
};

class BasicBiosCompositedItem : public BasicBiosNumberItem {
 public:
  int32_t SetItem(uint32_t value, uint32_t flag) override;
  bool SetIndex(uint32_t index) override;
  bool GetItem(uint32_t* index) override;
};

class BasicBiosStringItem : public BasicBiosItem {
 public:
  uint32_t GetIndexCount() const override { return choiceCount; }
  std::string IndexToString(uint32_t index) override;
  bool ParseDescription(AcpiArg arg, uint32_t remaining) override;

 protected:
  uint32_t choiceCount = 0;
  std::vector<const char*> choices;
};

class BasicBiosBooleanItem : public BasicBiosItem {
 public:
  bool ParseDescription(AcpiArg arg, uint32_t remaining) override;
};

// Numeric code decoding, shared with tests and the probe.
int64_t DecodeCodeValue(uint32_t code);     // bits 23:0, signed down to -10000
int32_t DecodeCodeExponent(uint32_t code);  // bits 31:24, signed

// The item class for the header's kind, filled from the description; the
// item is returned whatever the description gave.
std::unique_ptr<BasicBiosItem> CreateBiosItem(const uint8_t* buffer, uint32_t size);

// One walk over a group's items.
class BiosGroupReader {
 public:
  bool Open(uint32_t group);
  bool AtEnd() const { return position >= count; }
  void Next();
  uint32_t CurrentHeader() const { return currentHeader; }
  std::unique_ptr<BasicBiosItem> CreateCurrentItem() const;

 private:
  void Describe();

  std::vector<uint8_t> listBuffer;
  AcpiArg member = nullptr;
  uint32_t position = 0;
  uint32_t count = 0;
  std::vector<uint8_t> itemBuffer;
  uint32_t itemSize = 0;
  uint32_t currentHeader = 0;
};

// The reference clock item of group 3 (id 0x11), found once per process; a
// group that cannot be opened is tried again at the next call.
BasicBiosItem* FindReferenceClockItem();

// Group 4's items, read once per process.
class BiosItemRegistry {
 public:
  static BiosItemRegistry& Instance();
  // The item with key 0x0400001D (group 4, id 29), or null.
  BasicBiosItem* FindDualModeItem();
  // Any item of an already read group by key, or null.
  BasicBiosItem* FindItem(uint32_t key);

 private:
  friend void ResetBiosCachesForTesting();
  std::mutex mutex_;
  std::map<uint32_t, std::unique_ptr<BasicBiosItem>> items_;
  std::map<uint32_t, std::vector<uint32_t>> groups_;
};

// Tests: forget the reference clock item and the registry's contents.
void ResetBiosCachesForTesting();

}  // namespace lw::hw
