/*
 * Decodes firmware setup items from ACPI library packages and turns an item's index into a number,
 * a fraction or text. CreateBiosItem reads the header from the package's first element and picks a
 * class by its kind. LoadDescription then copies the package, stores the header and passes the
 * remaining elements to that class's ParseDescription. Number items decode a base and a step code,
 * each a signed 24-bit value with a signed 8-bit exponent, so index k past the extra strings means
 * base + k*step times a power of ten. BiosGroupReader walks a group's members through AcpiGGrp and
 * AcpiCallMethod, and two mutex-guarded process-wide caches keep group 3's reference clock item
 * and group 4's items.
 */
#include "hardware/bios_item.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/notices.h"

namespace lw::hw {
namespace {

// ItemKey of a group 4 header with id 0x1D, so the attribute and kind bits never take part in the
// match.
constexpr uint32_t kDualModeKey = 0x0400001D;
// Item id searched for in group 3 by FindReferenceClockItem.
constexpr uint32_t kReferenceClockId = 0x11;

// The notice is captioned "BiosItem", and snprintf cuts its text to 63 characters.
void UnsupportedNotice(const char* operation, uint32_t header) {
  char text[64];
  std::snprintf(text, sizeof text, "Item[%x] does not supports %s", header, operation);
  ShowNotice("BiosItem", text);
}

// Multiplies by ten times times; a zero or negative count leaves the value unchanged.
int64_t Pow10Times(int64_t value, int32_t times) {
  // Wrapping like the firmware's own 64-bit arithmetic, never undefined.
  uint64_t v = static_cast<uint64_t>(value);
  for (int32_t i = 0; i < times; ++i) v *= 10u;
  return static_cast<int64_t>(v);
}

// Extra decimal shift by item kind: kinds 1, 2, 3 and 12 move the point left by 2, 3, 1 and 3
// places, and any other kind adds nothing.
int32_t KindExponentShift(uint32_t kind) {
  switch (kind) {
    case 1:
      return -2;
    case 2:
      return -3;
    case 3:
      return -1;
    case 12:
      return -3;
    default:
      return 0;
  }
}

// Counts factors of ten, e.g. 1200 gives 2 and -50 gives 1; zero returns 0 at once because the
// loop would never end on it.
int TrailingDecimalZeros(int64_t v) {
  if (v == 0) return 0;
  int n = 0;
  while (v % 10 == 0) {
    v /= 10;
    ++n;
  }
  return n;
}

// The decoded codes of a number item after the step exponent is folded in.
struct Decoded {
  int64_t base;
  int64_t step;
  int32_t exponent;  // of the value, kind scaling included
  int32_t decimals;  // before trailing zeros are taken off
};

// Brings base and step to one shared exponent so the raw value is base + k*step in integers. A
// negative step exponent f scales the base up and lowers the shared exponent; a positive one
// scales only the step. Example: base 100 at exponent 0, step 5 at exponent -1, kind 1: base
// becomes 1000, exponent -1-2 = -3 and decimals 0+1+2 = 3, so k = 2 gives 1010 × 10^-3 = 1.010.
Decoded Decode(uint32_t baseCode, uint32_t stepCode, uint32_t kind) {
  Decoded d{};
  d.base = DecodeCodeValue(baseCode);
  d.step = DecodeCodeValue(stepCode);
  int32_t e = DecodeCodeExponent(baseCode);
  int32_t f = DecodeCodeExponent(stepCode);
  if (f < 0) {
    d.base = Pow10Times(d.base, -f);
    e += f;
  } else if (f > 0) {
    d.step = Pow10Times(d.step, f);
  }
  d.exponent = e + KindExponentShift(kind);
  d.decimals = -DecodeCodeExponent(baseCode) + (f < 0 ? -f : 0) - KindExponentShift(kind);
  return d;
}

// Uses repeated multiplication or division by ten; exponent 0 returns v untouched.
double ScaleByPowerOf10(double v, int32_t exponent) {
  for (int32_t i = 0; i < exponent; ++i) v *= 10.0;
  for (int32_t i = 0; i > exponent; --i) v /= 10.0;
  return v;
}

// Computed in unsigned 64-bit arithmetic, so an overflow wraps instead of being undefined.
int64_t RawValue(const Decoded& d, int64_t k) {
  uint64_t raw = static_cast<uint64_t>(k) * static_cast<uint64_t>(d.step) + static_cast<uint64_t>(d.base);
  return static_cast<int64_t>(raw);
}

}  // namespace

int64_t DecodeCodeValue(uint32_t code) {
  // The low 24 bits are sign-extended, so 0xFFFFFF gives -1. Anything below -10000 is read
  // unsigned instead, so 0x800000 gives 8388608.
  uint32_t bits = code & 0xFFFFFF;
  int64_t value = (bits & 0x800000) ? static_cast<int64_t>(bits) - 0x1000000 : static_cast<int64_t>(bits);
  if (value < -10000) value = bits;
  return value;
}

// The top byte is read as a signed exponent, e.g. 0xFE gives -2.
int32_t DecodeCodeExponent(uint32_t code) { return static_cast<int8_t>(static_cast<uint8_t>(code >> 24)); }

// ---- BasicBiosItem ----

AcpiArg BasicBiosItem::Element(uint32_t i) const {
  // Null when the description is empty, the walk functions are unresolved, or i is not below the
  // element count; element 0 is the header, and i steps are taken from the first element.
  const AcpiLibraryTable& lib = AcpiLibrary();
  if (description.empty() || !lib.AcpiFirstArg || !lib.AcpiNextArg || !lib.AcpiGetArgCount) return nullptr;
  // The library functions take non-const pointers, so constness is cast away for the calls.
  auto* bytes = const_cast<uint8_t*>(description.data());
  if (i >= lib.AcpiGetArgCount(bytes)) return nullptr;
  AcpiArg arg = lib.AcpiFirstArg(bytes);
  for (uint32_t k = 0; k < i && arg; ++k) arg = lib.AcpiNextArg(arg);
  return arg;
}

// The element's first four bytes are copied with memcpy, so the data needs no alignment; a null
// element or missing data gives 0.
uint32_t BasicBiosItem::ArgInteger(AcpiArg arg) {
  const AcpiLibraryTable& lib = AcpiLibrary();
  if (!arg || !lib.AcpiGetArgData) return 0;
  const void* data = lib.AcpiGetArgData(arg);
  if (!data) return 0;
  uint32_t v;
  std::memcpy(&v, data, 4);
  return v;
}

const char* BasicBiosItem::ArgString(AcpiArg arg) {
  const AcpiLibraryTable& lib = AcpiLibrary();
  if (!arg || !lib.AcpiGetArgData) return "";
  // An element that is not a string has no terminator to stop at.
  if (lib.AcpiGetArgType && lib.AcpiGetArgType(arg) != kAcpiArgString) return "";
  const char* s = static_cast<const char*>(lib.AcpiGetArgData(arg));
  return s ? s : "";
}

// Element 3 counts from the header at 0; 0 when that element is absent.
uint32_t BasicBiosItem::GetElement3Value() const { return ArgInteger(Element(3)); }

int32_t BasicBiosItem::SetItem(uint32_t value, uint32_t flag) {
  if (auto fn = AcpiLibrary().AcpiSetItem) return fn(header, value, flag);
  return -1;
}

bool BasicBiosItem::SetIndex(uint32_t index) {
  // Writes the index with flag 1; bit 0 of the library's result tells success, and false when
  // AcpiSetItem is not resolved.
  if (auto fn = AcpiLibrary().AcpiSetItem) return (fn(header, index, 1) & 1) != 0;
  return false;
}

bool BasicBiosItem::GetItem(uint32_t* index) {
  if (!index) return false;
  // A null index is refused before the library is called; bit 0 of AcpiGetItem's result tells
  // success.
  if (auto fn = AcpiLibrary().AcpiGetItem) return (fn(header, index) & 1) != 0;
  return false;
}

void BasicBiosItem::IndexToRational(uint32_t, int32_t*, int32_t*) {
  // The base class has no index mapping, so it and the two methods below show a notice and return
  // nothing useful (0.0 or empty text).
  UnsupportedNotice("IndexToRational", header);
}

double BasicBiosItem::IndexToValue(uint32_t) {
  UnsupportedNotice("IndexToValue", header);
  return 0.0;
}

std::string BasicBiosItem::IndexToString(uint32_t) {
  UnsupportedNotice("IndexToString", header);
  return {};
}

// The base item accepts any description.
bool BasicBiosItem::ParseDescription(AcpiArg, uint32_t) { return true; }

bool BasicBiosItem::LoadDescription(const uint8_t* bytes, uint32_t size) {
  // The copy is kept whatever happens below, so Element and GetName read it later.
  description.assign(bytes, bytes + size);
  descriptionSize = size;
  const AcpiLibraryTable& lib = AcpiLibrary();
  if (!lib.AcpiGetArgCount || !lib.AcpiFirstArg || !lib.AcpiNextArg || !lib.AcpiGetArgData ||
      description.empty()) {
    return false;
  }
  uint32_t n = lib.AcpiGetArgCount(description.data());
  // Fewer than three elements fails, and the header keeps its previous value.
  if (n < 3) return false;
  AcpiArg first = lib.AcpiFirstArg(description.data());
  // Element 0 is the header; parsing goes on from element 1 with the header no longer counted.
  header = ArgInteger(first);
  return ParseDescription(lib.AcpiNextArg(first), n - 1);
}

// Element 1 is the name; empty text when it is missing or not a string.
std::string BasicBiosItem::GetName() const { return ArgString(Element(1)); }

// ---- number items ----

namespace {
// Common start of every description: elements 1 and 2 stepped over, so the
// walk stands at element 3 with remaining - 2 elements left.
AcpiArg SkipNameAndSpare(AcpiArg arg, uint32_t* remaining) {
  const AcpiLibraryTable& lib = AcpiLibrary();
  // Callers check remaining >= 2 before this, so both steps stay inside the package.
  arg = lib.AcpiNextArg(arg);
  arg = lib.AcpiNextArg(arg);
  *remaining = *remaining >= 2 ? *remaining - 2 : 0;
  return arg;
}
}  // namespace

bool BasicBiosNumberItem::ParseDescription(AcpiArg arg, uint32_t remaining) {
  if (remaining < 2) return false;
  arg = SkipNameAndSpare(arg, &remaining);  // at element 3
  const AcpiLibraryTable& lib = AcpiLibrary();
  // Elements 4, 5 and 6 hold the base code, step code and index count, while element 3 is passed
  // over; an optional element 7 counts the extra strings that follow it.
  if (remaining < 4) return false;
  arg = lib.AcpiNextArg(arg);  // element 4
  baseCode = ArgInteger(arg);
  arg = lib.AcpiNextArg(arg);
  stepCode = ArgInteger(arg);
  arg = lib.AcpiNextArg(arg);
  indexCount = ArgInteger(arg);
  remaining -= 4;  // elements 3 to 6 used
  // Nothing after element 6 means no extra strings.
  if (remaining == 0) return true;
  if (remaining < 2) return false;
  arg = lib.AcpiNextArg(arg);  // element 7
  uint32_t m = ArgInteger(arg);
  remaining -= 1;
  // After element 7, m must be from 1 to what is left: with 4 remaining on entry, 3 are left and m
  // may be 1 to 3.
  if (m == 0 || m > remaining) return false;
  for (uint32_t i = 0; i < m; ++i) {
    arg = lib.AcpiNextArg(arg);
    // Stores the pointers ArgString returns, not copies of the text.
    extraStrings.push_back(ArgString(arg));
  }
  // Extra strings take the lowest indexes: with count 10 and two extras, indexes 0 and 1 are texts
  // and 2 to 11 are steps 0 to 9.
  indexCount += m;
  return true;
}

void BasicBiosNumberItem::IndexToRational(uint32_t index, int32_t* numerator, int32_t* denominator) {
  // An extra-string index has no number, so the outputs are left untouched after the notice.
  if (index < ExtraStringCount()) {
    ShowNotice("IndexToRational Fail", "Can not convert extra string to value");
    return;
  }
  Decoded d = Decode(baseCode, stepCode, ItemKind(header));
  int64_t raw = RawValue(d, static_cast<int64_t>(index) - ExtraStringCount());
  uint32_t num = static_cast<uint32_t>(raw);
  uint32_t den = 1;
  // The exponent becomes a power-of-ten denominator, or multiplies the numerator, in 32 bits; raw
  // 1010 at exponent -3 gives 1010/1000.
  for (int32_t i = 0; i < -d.exponent; ++i) den *= 10u;
  for (int32_t i = 0; i < d.exponent; ++i) num *= 10u;
  if (numerator) *numerator = static_cast<int32_t>(num);
  if (denominator) *denominator = static_cast<int32_t>(den);
}

double BasicBiosNumberItem::IndexToValue(uint32_t index) {
  if (index < ExtraStringCount()) {
    ShowNotice("IndexToValue Fail", "Can not convert extra string to value");
    return 0.0;
  }
  // Same raw value as IndexToRational, scaled to a double; extra-string indexes give 0.0 after the
  // notice.
  Decoded d = Decode(baseCode, stepCode, ItemKind(header));
  int64_t raw = RawValue(d, static_cast<int64_t>(index) - ExtraStringCount());
  return ScaleByPowerOf10(static_cast<double>(raw), d.exponent);
}

std::string BasicBiosNumberItem::IndexToString(uint32_t index) {
  // An extra-string index returns its text directly.
  if (index < ExtraStringCount()) return extraStrings[index];
  Decoded d = Decode(baseCode, stepCode, ItemKind(header));
  double v = ScaleByPowerOf10(
      static_cast<double>(RawValue(d, static_cast<int64_t>(index) - ExtraStringCount())), d.exponent);
  // The decimal places drop the trailing zeros that base and step share, then stay within 0 to 5.
  // Example: base 1000 and step 10 at exponent -2 with 2 decimals keep 1, so raw 1030 prints as
  // "10.3".
  int t = std::min(TrailingDecimalZeros(d.base), TrailingDecimalZeros(d.step));
  int decimals = std::clamp(d.decimals - t, 0, 5);
  // A value scaled past the double range is written as a word rather than by snprintf.
  if (!std::isfinite(v)) return std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
  // Fixed-point digits of the magnitude; the sign is put back only for
  // values that are not tiny, so -0.0000001 prints as 0.
  char digits[512];
  std::snprintf(digits, sizeof digits, "%.*f", decimals, std::fabs(v));
  std::string text = digits;
  if (std::signbit(v) && v < -0.000001) text.insert(text.begin(), '-');
  return text;
}

// ---- composite, choice and switch items ----

int32_t BasicBiosCompositedItem::SetItem(uint32_t, uint32_t) { return -1; }
// Composite items never call the library: SetItem gives -1, and SetIndex and GetItem always fail.
bool BasicBiosCompositedItem::SetIndex(uint32_t) { return false; }
bool BasicBiosCompositedItem::GetItem(uint32_t*) { return false; }

bool BasicBiosStringItem::ParseDescription(AcpiArg arg, uint32_t remaining) {
  if (remaining < 2) return false;
  arg = SkipNameAndSpare(arg, &remaining);  // at element 3
  const AcpiLibraryTable& lib = AcpiLibrary();
  // Element 3 is passed over, element 4 holds the choice count, and that many strings follow; the
  // count must be from 1 to what is left after elements 3 and 4.
  if (remaining < 3) return false;
  arg = lib.AcpiNextArg(arg);  // element 4
  uint32_t c = ArgInteger(arg);
  remaining -= 2;  // elements 3 and 4
  if (c == 0 || c > remaining) return false;
  for (uint32_t i = 0; i < c; ++i) {
    arg = lib.AcpiNextArg(arg);
    choices.push_back(ArgString(arg));
  }
  choiceCount = c;
  return true;
}

std::string BasicBiosStringItem::IndexToString(uint32_t index) {
  // The firmware gives indexes below the count; an index past the list is
  // answered with an empty text rather than a read outside it.
  if (index >= choices.size()) return {};
  return choices[index];
}

bool BasicBiosBooleanItem::ParseDescription(AcpiArg arg, uint32_t remaining) {
  // A switch reads nothing past the name; it only needs element 3 to exist.
  if (remaining < 2) return false;
  SkipNameAndSpare(arg, &remaining);
  return remaining >= 1;
}

std::unique_ptr<BasicBiosItem> CreateBiosItem(const uint8_t* buffer, uint32_t size) {
  // The header stays 0 when the buffer is null or empty or the library is incomplete; kind 0, and
  // any kind other than choice, switch or composite, makes a number item.
  uint32_t header = 0;
  const AcpiLibraryTable& lib = AcpiLibrary();
  if (buffer && size && lib.AcpiGetArgCount && lib.AcpiFirstArg && lib.AcpiGetArgData) {
    auto* bytes = const_cast<uint8_t*>(buffer);
    if (lib.AcpiGetArgCount(bytes) >= 1) {
      if (const void* data = lib.AcpiGetArgData(lib.AcpiFirstArg(bytes))) std::memcpy(&header, data, 4);
    }
  }
  std::unique_ptr<BasicBiosItem> item;
  switch (ItemKind(header)) {
    case kKindChoice:
      item = std::make_unique<BasicBiosStringItem>();
      break;
    case kKindSwitch:
      item = std::make_unique<BasicBiosBooleanItem>();
      break;
    case kKindComposite:
      item = std::make_unique<BasicBiosCompositedItem>();
      break;
    default:
      item = std::make_unique<BasicBiosNumberItem>();
      break;
  }
  // LoadDescription's result is ignored, so an unparsed description still yields an item, and a
  // null buffer gives a bare item with header 0.
  if (buffer) item->LoadDescription(buffer, size);
  return item;
}

// ---- group walk ----

bool BiosGroupReader::Open(uint32_t group) {
  // Both buffers hold kAcpiBufferSize bytes, and AcpiGGrp returning 0 counts as failure. A failed
  // open empties the buffers and zeroes count and position, so AtEnd is true at once.
  const AcpiLibraryTable& lib = AcpiLibrary();
  listBuffer.assign(kAcpiBufferSize, 0);
  itemBuffer.assign(kAcpiBufferSize, 0);
  uint32_t size = kAcpiBufferSize;
  if (!lib.AcpiGGrp || !lib.AcpiGetArgCount || !lib.AcpiFirstArg || !lib.AcpiNextArg || !lib.AcpiGetArgData ||
      !lib.AcpiCallMethod || lib.AcpiGGrp(group, listBuffer.data(), &size) == 0) {
    listBuffer.clear();
    itemBuffer.clear();
    count = 0;
    position = 0;
    return false;
  }
  count = lib.AcpiGetArgCount(listBuffer.data());
  member = lib.AcpiFirstArg(listBuffer.data());
  position = 0;
  // The first member is described at once, so CurrentHeader is valid right after a successful
  // Open.
  Describe();
  return true;
}

void BiosGroupReader::Describe() {
  if (AtEnd() || itemBuffer.empty()) return;
  const AcpiLibraryTable& lib = AcpiLibrary();
  uint32_t size = kAcpiBufferSize;
  // The member's data is the method passed to AcpiCallMethod, which fills itemBuffer with that
  // item's description. The size is capped at the buffer size, and the header comes from the
  // description's first element.
  if (lib.AcpiCallMethod(lib.AcpiGetArgData(member), itemBuffer.data(), &size) != 0) {
    itemSize = size > kAcpiBufferSize ? kAcpiBufferSize : size;
    if (lib.AcpiGetArgCount(itemBuffer.data()) >= 1) {
      if (const void* data = lib.AcpiGetArgData(lib.AcpiFirstArg(itemBuffer.data()))) {
        std::memcpy(&currentHeader, data, 4);
      }
    }
  }
}

void BiosGroupReader::Next() {
  if (AtEnd()) return;
  ++position;
  // The member moves only while another exists, so AcpiNextArg is never called past the last one.
  if (!AtEnd()) {
    member = AcpiLibrary().AcpiNextArg(member);
    Describe();
  }
}

std::unique_ptr<BasicBiosItem> BiosGroupReader::CreateCurrentItem() const {
  // A reader whose Open failed has empty buffers and yields a header-0 item.
  if (itemBuffer.empty()) return CreateBiosItem(nullptr, 0);
  return CreateBiosItem(itemBuffer.data(), itemSize);
}

// ---- process-wide lookups ----

namespace {
// walked turns true only after a successful Open. A failed Open is retried on the next call, while
// a walk that found nothing answers null from then on.
struct ReferenceClockCache {
  std::mutex mutex;
  bool walked = false;
  std::unique_ptr<BasicBiosItem> item;
};
ReferenceClockCache& ClockCache() {
  static auto* cache = new ReferenceClockCache;  // lives until the process ends
  return *cache;
}
}  // namespace

BasicBiosItem* FindReferenceClockItem() {
  ReferenceClockCache& cache = ClockCache();
  // The lock is held for the whole walk, so callers that arrive together cause only one walk.
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.walked) return cache.item.get();
  BiosGroupReader reader;
  if (!reader.Open(3)) return nullptr;
  for (; !reader.AtEnd(); reader.Next()) {
    // Each member with id 0x11 replaces the previous match, so the last one in the group is kept.
    if (ItemId(reader.CurrentHeader()) == kReferenceClockId) cache.item = reader.CreateCurrentItem();
  }
  cache.walked = true;
  return cache.item.get();
}

BiosItemRegistry& BiosItemRegistry::Instance() {
  static auto* registry = new BiosItemRegistry;  // lives until the process ends
  return *registry;
}

BasicBiosItem* BiosItemRegistry::FindDualModeItem() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A recorded group 4 means it was already read, so only the map is searched.
  if (groups_.count(4)) {
    auto it = items_.find(kDualModeKey);
    return it == items_.end() ? nullptr : it->second.get();
  }
  BasicBiosItem* found = nullptr;
  std::vector<uint32_t> headers;
  BiosGroupReader reader;
  if (reader.Open(4)) {
    for (; !reader.AtEnd(); reader.Next()) {
      uint32_t h = reader.CurrentHeader();
      auto item = reader.CreateCurrentItem();
      BasicBiosItem* raw = item.get();
      // emplace keeps the first item for a key. For a duplicate, the new item is dropped and found
      // points at the stored one.
      auto inserted = items_.emplace(ItemKey(h), std::move(item));
      headers.push_back(h);
      if (ItemGroup(h) == 4 && ItemId(h) == 0x1D)
        found = inserted.second ? raw : inserted.first->second.get();
    }
  }
  // Group 4 is recorded even when Open failed, so later calls do not reopen it.
  groups_[4] = std::move(headers);
  return found;
}

BasicBiosItem* BiosItemRegistry::FindItem(uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only items stored by FindDualModeItem are found; nothing is read from the library here.
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second.get();
}

void ResetBiosCachesForTesting() {
  {
    // Each cache is cleared under its own lock in turn; pointers handed out earlier are destroyed
    // with their items.
    ReferenceClockCache& cache = ClockCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.walked = false;
    cache.item.reset();
  }
  BiosItemRegistry& r = BiosItemRegistry::Instance();
  std::lock_guard<std::mutex> lock(r.mutex_);
  r.items_.clear();
  r.groups_.clear();
}

}  // namespace lw::hw
