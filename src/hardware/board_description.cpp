/*
 * Turns a JSON board description into a BoardDescription and builds the physical memory images it
 * implies. ParseBoardDescription reads each section through a Reader, which accepts numbers as
 * JSON integers or as C-notation text and keeps the first error message; any failure gives
 * nullopt. BuildPhysicalMemory then returns regions in a fixed order: SMBIOS entry point and
 * table, RSDP, header-only ACPI tables, MCFG, RSDT, PCI configuration words, and last the file's
 * own raw regions. The entry point and each built ACPI table get their checksum filled last so
 * their bytes sum to zero.
 */
#include "hardware/board_description.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace lw::board {
namespace {

using rapidjson::Value;

// A number given as a JSON integer or as text in C notation.
bool ToNumber(const Value& v, uint64_t* out) {
  // Unsigned integers are tried first, then negatives, which are stored as two's complement, so -1
  // gives 0xFFFFFFFFFFFFFFFF. Floats, booleans and other types fail.
  if (v.IsUint64()) {
    *out = v.GetUint64();
    return true;
  }
  if (v.IsInt64() && v.GetInt64() < 0) {
    *out = static_cast<uint64_t>(v.GetInt64());
    return true;
  }
  // Text is parsed in base 0, so "0x10", "16" and "020" all give 16; empty text, trailing
  // characters or overflow (errno) reject it.
  if (v.IsString()) {
    const char* text = v.GetString();
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0) return false;
    *out = n;
    return true;
  }
  return false;
}

// Wraps the caller's error string so every field reader reports failure the same way.
class Reader {
 public:
  explicit Reader(std::string* error) : error_(error) {}

  bool Fail(const std::string& what) {
    // Only the first message is kept, and only when the caller passed an empty string. The result
    // is always false, so callers can write return Fail(...).
    if (error_ && error_->empty()) *error_ = what;
    return false;
  }

  template <typename T>
  bool Number(const Value& obj, const char* key, T* out, bool required = false) {
    // A missing key, or obj not being an object, is accepted and leaves *out at its default unless
    // the key is required.
    if (!obj.IsObject() || !obj.HasMember(key))
      return required ? Fail(std::string("missing \"") + key + "\"") : true;
    uint64_t n = 0;
    if (!ToNumber(obj[key], &n)) return Fail(std::string("\"") + key + "\" is not a number");
    *out = static_cast<T>(n);
    return true;
  }

  bool Text(const Value& obj, const char* key, std::string* out) {
    // An absent key leaves *out unchanged.
    if (!obj.IsObject() || !obj.HasMember(key)) return true;
    if (!obj[key].IsString()) return Fail(std::string("\"") + key + "\" is not a string");
    *out = obj[key].GetString();
    return true;
  }

  bool Texts(const Value& obj, const char* key, std::vector<std::string>* out) {
    // Appends to out without clearing it first.
    if (!obj.IsObject() || !obj.HasMember(key)) return true;
    const Value& list = obj[key];
    if (!list.IsArray()) return Fail(std::string("\"") + key + "\" is not a list");
    for (const auto& s : list.GetArray()) {
      if (!s.IsString()) return Fail(std::string("\"") + key + "\" holds a non-string");
      out->push_back(s.GetString());
    }
    return true;
  }

 private:
  std::string* error_;
};

// The members of an object as plain pointers: comparing RapidJSON's member
// iterators is ambiguous under C++20 rules, which clang reports.
std::vector<const Value::Member*> Members(const Value& object) {
  std::vector<const Value::Member*> members;
  for (rapidjson::SizeType i = 0; i < object.MemberCount(); ++i)
    members.push_back(&*(object.MemberBegin() + i));
  return members;
}

// Two hex digits make a byte, high nibble first. Spaces, tabs, newlines, colons and dashes are
// skipped anywhere, even inside a byte, so "de:ad" and "d e a d" both give DE AD. Any other
// character, or an odd digit count, fails, possibly after some bytes were appended.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == ':' || c == '-') continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return high < 0;
}

bool ParseItem(Reader& r, const Value& v, SetupItem* item) {
  if (!v.IsObject()) return r.Fail("a setup item is not an object");
  // Only "header" is required; && stops at the first failing field, so its message is the one
  // kept.
  return r.Number(v, "header", &item->header, true) && r.Text(v, "name", &item->name) &&
         r.Number(v, "element2", &item->element2) && r.Number(v, "element3", &item->element3) &&
         r.Number(v, "base", &item->base) && r.Number(v, "step", &item->step) &&
         r.Number(v, "count", &item->count) && r.Texts(v, "extras", &item->extras) &&
         r.Texts(v, "choices", &item->choices) && r.Number(v, "index", &item->index);
}

}  // namespace

// Sections are checked in this code's order, not the file's, and the first failure ends the parse
// with nullopt.
std::optional<BoardDescription> ParseBoardDescription(const std::string& json, std::string* error) {
  rapidjson::Document doc;
  doc.Parse(json.c_str(), json.size());
  if (doc.HasParseError()) {
    if (error) {
      *error = std::string("JSON error at offset ") + std::to_string(doc.GetErrorOffset()) + ": " +
               rapidjson::GetParseError_En(doc.GetParseError());
    }
    return std::nullopt;
  }
  if (!doc.IsObject()) {
    if (error) *error = "the board file is not a JSON object";
    return std::nullopt;
  }
  Reader r(error);
  BoardDescription b;
  if (!r.Text(doc, "name", &b.name)) return std::nullopt;
  if (!r.Number(doc, "tscMHz", &b.tscMHz)) return std::nullopt;

  if (doc.HasMember("cpuid")) {
    // The comma expression records the message through Fail and then returns nullopt; every
    // section uses this form.
    if (!doc["cpuid"].IsArray()) return r.Fail("\"cpuid\" is not a list"), std::nullopt;
    for (const auto& v : doc["cpuid"].GetArray()) {
      CpuIdLeaf l;
      // Only "leaf" is required; the other registers keep their defaults.
      if (!r.Number(v, "leaf", &l.leaf, true) || !r.Number(v, "subleaf", &l.subleaf) ||
          !r.Number(v, "eax", &l.eax) || !r.Number(v, "ebx", &l.ebx) || !r.Number(v, "ecx", &l.ecx) ||
          !r.Number(v, "edx", &l.edx)) {
        return std::nullopt;
      }
      b.cpuid.push_back(l);
    }
  }

  if (doc.HasMember("msr")) {
    if (!doc["msr"].IsObject()) return r.Fail("\"msr\" is not an object"), std::nullopt;
    for (const auto& m : Members(doc["msr"])) {
      uint64_t index = 0, value = 0;
      // MSR indexes are object keys, so they are parsed as text and narrowed to 32 bits; a later
      // entry with the same index replaces an earlier one.
      if (!ToNumber(m->name, &index) || !ToNumber(m->value, &value)) {
        return r.Fail(std::string("bad MSR entry \"") + m->name.GetString() + "\""), std::nullopt;
      }
      b.msr[static_cast<uint32_t>(index)] = value;
    }
  }

  if (doc.HasMember("io")) {
    const Value& io = doc["io"];
    if (!io.IsObject()) return r.Fail("\"io\" is not an object"), std::nullopt;
    if (io.HasMember("ports")) {
      if (!io["ports"].IsObject()) return r.Fail("\"ports\" is not an object"), std::nullopt;
      for (const auto& p : Members(io["ports"])) {
        uint64_t port = 0, value = 0;
        if (!ToNumber(p->name, &port) || !ToNumber(p->value, &value)) {
          return r.Fail(std::string("bad port entry \"") + p->name.GetString() + "\""), std::nullopt;
        }
        // Port values are narrowed to 32 bits.
        b.ports[static_cast<uint32_t>(port)] = static_cast<uint32_t>(value);
      }
    }
    if (io.HasMember("pci")) {
      if (!io["pci"].IsArray()) return r.Fail("\"pci\" is not a list"), std::nullopt;
      for (const auto& v : io["pci"].GetArray()) {
        PciRegister p;
        if (!r.Number(v, "bus", &p.bus) || !r.Number(v, "device", &p.device) ||
            !r.Number(v, "function", &p.function) || !r.Number(v, "offset", &p.offset, true) ||
            !r.Number(v, "value", &p.value, true)) {
          return std::nullopt;
        }
        // The limits fit the configuration address BuildPhysicalMemory builds: 8 bits of bus, 5 of
        // device, 3 of function, and a 4-byte-aligned offset below 4 KiB, so offset 0x102 is
        // rejected.
        if (p.bus > 255 || p.device > 31 || p.function > 7 || p.offset > 0xFFC || (p.offset & 3) != 0) {
          return r.Fail("a PCI register is out of range or not 4-byte aligned"), std::nullopt;
        }
        b.pci.push_back(p);
      }
    }
  }

  if (doc.HasMember("smbios")) {
    const Value& s = doc["smbios"];
    if (!s.IsObject()) return r.Fail("\"smbios\" is not an object"), std::nullopt;
    SmbiosInfo info;
    std::string version;
    if (!r.Text(s, "version", &version)) return std::nullopt;
    if (!version.empty()) {
      unsigned major = 0, minor = 0;
      // Expects "major.minor" with both parts up to 255, e.g. "2.7"; an absent or empty version
      // keeps the defaults.
      if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) != 2 || major > 255 || minor > 255) {
        return r.Fail("\"version\" is not major.minor"), std::nullopt;
      }
      info.major = static_cast<uint8_t>(major);
      info.minor = static_cast<uint8_t>(minor);
    }
    // A missing bios, system or baseboard object reads as an empty object, so its texts stay
    // empty.
    static const Value empty(rapidjson::kObjectType);
    const Value& bios = s.HasMember("bios") ? s["bios"] : empty;
    const Value& sys = s.HasMember("system") ? s["system"] : empty;
    const Value& bb = s.HasMember("baseboard") ? s["baseboard"] : empty;
    if (!r.Text(bios, "vendor", &info.biosVendor) || !r.Text(bios, "version", &info.biosVersion) ||
        !r.Text(bios, "date", &info.biosDate) || !r.Text(sys, "manufacturer", &info.systemManufacturer) ||
        !r.Text(sys, "product", &info.systemProduct) || !r.Text(sys, "serial", &info.systemSerial) ||
        !r.Text(bb, "manufacturer", &info.baseboard.manufacturer) ||
        !r.Text(bb, "product", &info.baseboard.product) || !r.Text(bb, "version", &info.baseboard.version) ||
        !r.Text(bb, "serial", &info.baseboard.serial)) {
      return std::nullopt;
    }
    b.smbios = info;
  }

  if (doc.HasMember("memory")) {
    const Value& m = doc["memory"];
    if (!m.IsObject()) return r.Fail("\"memory\" is not an object"), std::nullopt;
    // SMBIOS addresses are read only when an "smbios" section exists, wherever it sits in the
    // file, and the entry point must lie on a 16-byte boundary.
    if (b.smbios) {
      if (!r.Number(m, "smbiosEntryPoint", &b.smbios->entryPoint) ||
          !r.Number(m, "smbiosTable", &b.smbios->tableAddress)) {
        return std::nullopt;
      }
      if (b.smbios->entryPoint % 16 != 0)
        return r.Fail("\"smbiosEntryPoint\" is not 16-byte aligned"), std::nullopt;
    }
    // The ACPI table layout is taken only when "rsdp" is present; rsdt, mcfg and pciConfigBase
    // keep their defaults otherwise.
    if (m.HasMember("rsdp")) {
      AcpiTablesInfo t;
      if (!r.Number(m, "rsdp", &t.rsdp) || !r.Number(m, "rsdt", &t.rsdt) || !r.Number(m, "mcfg", &t.mcfg) ||
          !r.Number(m, "pciConfigBase", &t.pciConfigBase) || !r.Texts(m, "otherTables", &t.otherTables)) {
        return std::nullopt;
      }
      for (const auto& sig : t.otherTables) {
        // AcpiHeader copies each signature as exactly four bytes.
        if (sig.size() != 4) return r.Fail("a table signature is not 4 characters"), std::nullopt;
      }
      b.acpiTables = t;
    }
    if (m.HasMember("regions")) {
      if (!m["regions"].IsArray()) return r.Fail("\"regions\" is not a list"), std::nullopt;
      for (const auto& v : m["regions"].GetArray()) {
        MemoryRegion region;
        std::string hex;
        // The address is required; a region without "hex" gets no bytes.
        if (!r.Number(v, "address", &region.address, true) || !r.Text(v, "hex", &hex)) return std::nullopt;
        if (!ParseHex(hex, &region.bytes))
          return r.Fail("a memory region's \"hex\" is not hexadecimal"), std::nullopt;
        b.memory.push_back(std::move(region));
      }
    }
  }

  if (doc.HasMember("acpi")) {
    const Value& a = doc["acpi"];
    if (!a.IsObject()) return r.Fail("\"acpi\" is not an object"), std::nullopt;
    // Set for any "acpi" object, even an empty one.
    b.acpi.present = true;
    if (!r.Number(a, "init", &b.acpi.init)) return std::nullopt;
    if (a.HasMember("boardInfo")) {
      if (!a["boardInfo"].IsArray()) return r.Fail("\"boardInfo\" is not a list"), std::nullopt;
      for (const auto& v : a["boardInfo"].GetArray()) {
        uint64_t n = 0;
        if (!ToNumber(v, &n)) return r.Fail("\"boardInfo\" holds a non-number"), std::nullopt;
        b.acpi.boardInfo.push_back(static_cast<uint32_t>(n));
      }
    }
    if (a.HasMember("groups")) {
      if (!a["groups"].IsObject()) return r.Fail("\"groups\" is not an object"), std::nullopt;
      for (const auto& g : Members(a["groups"])) {
        uint64_t group = 0;
        // Group keys are numbers up to 255, and each value must be a list of setup items.
        if (!ToNumber(g->name, &group) || group > 255 || !g->value.IsArray()) {
          return r.Fail(std::string("bad group \"") + g->name.GetString() + "\""), std::nullopt;
        }
        auto& items = b.acpi.groups[static_cast<uint32_t>(group)];
        for (const auto& v : g->value.GetArray()) {
          SetupItem item;
          if (!ParseItem(r, v, &item)) return std::nullopt;
          items.push_back(std::move(item));
        }
      }
    }
  }
  return b;
}

std::optional<BoardDescription> LoadBoardDescription(const std::string& path, std::string* error) {
  // The file is read whole in binary mode before parsing; a path that cannot be opened reports
  // "cannot open" with the path.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseBoardDescription(text.str(), error);
}

std::string BoardFilePath() {
  // Empty when the variable is unset.
  const char* value = std::getenv(kBoardFileVariable);
  return value ? value : "";
}

namespace {

// Each helper stores in host byte order at a byte offset; the buffer must already reach at plus
// the size.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Makes bytes [from, from+count) sum to zero by setting the byte at slot.
void Checksum(std::vector<uint8_t>& b, size_t from, size_t count, size_t slot) {
  // The slot is cleared first so its old value does not count. A sum of 0x37 gives 0xC9, and a sum
  // of 0 gives 0 because 0x100 wraps in the byte.
  b[slot] = 0;
  uint8_t sum = 0;
  for (size_t i = from; i < from + count; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[slot] = static_cast<uint8_t>(0x100 - sum);
}

// One structure: formatted area, then its strings (empty texts get number 0).
class StructureWriter {
 public:
  // Appends a zero-filled formatted area at the current end. Each structure must be finished
  // before the next writer starts, since Finish appends at the end of out.
  StructureWriter(std::vector<uint8_t>& out, uint8_t type, uint8_t length, uint16_t handle)
      : out_(out), at_(out.size()) {
    out_.resize(at_ + length, 0);
    out_[at_] = type;
    out_[at_ + 1] = length;
    Put16(out_, at_ + 2, handle);
  }
  void String(uint8_t offset, const std::string& text) {
    if (text.empty()) return;
    strings_.push_back(text);
    // String numbers start at 1 in call order; an empty text leaves the byte at 0.
    out_[at_ + offset] = static_cast<uint8_t>(strings_.size());
  }
  void Byte(uint8_t offset, uint8_t v) { out_[at_ + offset] = v; }
  void Finish() {
    for (const auto& s : strings_) {
      out_.insert(out_.end(), s.begin(), s.end());
      out_.push_back(0);
    }
    // Each string ends in NUL and the set ends with one more NUL, so a structure without strings
    // ends in two NULs.
    if (strings_.empty()) out_.push_back(0);
    out_.push_back(0);
  }

 private:
  std::vector<uint8_t>& out_;
  size_t at_;
  std::vector<std::string> strings_;
};

// Standard 36-byte header: signature, length at 4, revision 1 at 8, then fixed OEM and creator
// fields. The checksum byte at 9 is left 0 for the caller, and length must be at least 36.
std::vector<uint8_t> AcpiHeader(const char* signature, uint32_t length) {
  std::vector<uint8_t> t(length, 0);
  std::memcpy(t.data(), signature, 4);
  Put32(t, 4, length);
  t[8] = 1;
  std::memcpy(t.data() + 10, "KROSIM", 6);
  std::memcpy(t.data() + 16, "LOOKWTCH", 8);
  Put32(t, 24, 1);
  std::memcpy(t.data() + 28, "KRO ", 4);
  Put32(t, 32, 1);
  return t;
}

}  // namespace

// Builds four structures with handles 0 to 3: types 0, 1 and 2 with their string fields, then type
// 127 closing the table; the entry point's structure count of 4 matches them.
std::vector<uint8_t> BuildSmbiosTable(const SmbiosInfo& s) {
  std::vector<uint8_t> t;
  {
    StructureWriter bios(t, 0, 0x12, 0);
    bios.String(4, s.biosVendor);
    bios.String(5, s.biosVersion);
    bios.String(8, s.biosDate);
    bios.Finish();
  }
  {
    StructureWriter sys(t, 1, 0x1B, 1);
    sys.String(4, s.systemManufacturer);
    sys.String(5, s.systemProduct);
    sys.String(7, s.systemSerial);
    sys.Finish();
  }
  {
    StructureWriter bb(t, 2, 0x0F, 2);
    bb.String(4, s.baseboard.manufacturer);
    bb.String(5, s.baseboard.product);
    bb.String(6, s.baseboard.version);
    bb.String(7, s.baseboard.serial);
    bb.Byte(9, 0x09);   // hosting board, replaceable
    bb.Byte(13, 0x0A);  // motherboard
    bb.Finish();
  }
  {
    StructureWriter end(t, 127, 4, 3);
    end.Finish();
  }
  return t;
}

std::vector<MemoryRegion> BuildPhysicalMemory(const BoardDescription& board) {
  std::vector<MemoryRegion> regions;
  if (board.smbios) {
    const SmbiosInfo& s = *board.smbios;
    std::vector<uint8_t> table = BuildSmbiosTable(s);
    // The 31-byte entry point: anchor, length at 5, version at 6 and 7, a maximum structure size
    // of 0x100 at 8, then the intermediate anchor at 0x10 with table length, table address and
    // structure count.
    std::vector<uint8_t> ep(0x1F, 0);
    std::memcpy(ep.data(), "_SM_", 4);
    ep[5] = 0x1F;
    ep[6] = s.major;
    ep[7] = s.minor;
    Put16(ep, 8, 0x100);
    std::memcpy(ep.data() + 0x10, "_DMI_", 5);
    Put16(ep, 0x16, static_cast<uint16_t>(table.size()));
    Put32(ep, 0x18, s.tableAddress);
    Put16(ep, 0x1C, 4);
    // Version as two nibbles, e.g. 2.7 gives 0x27.
    ep[0x1E] = static_cast<uint8_t>((s.major << 4) | (s.minor & 0xF));
    // The intermediate checksum is computed first because the whole-structure checksum at 4 sums
    // over it.
    Checksum(ep, 0x10, 0x0F, 0x15);
    Checksum(ep, 0, 0x1F, 4);
    regions.push_back({s.entryPoint, ep});
    regions.push_back({s.tableAddress, table});
  }
  if (board.acpiTables) {
    const AcpiTablesInfo& a = *board.acpiTables;
    // 20-byte RSDP with the RSDT address at 16 and revision byte 15 left 0; its checksum covers
    // all 20 bytes.
    std::vector<uint8_t> rsdp(20, 0);
    std::memcpy(rsdp.data(), "RSD PTR ", 8);
    std::memcpy(rsdp.data() + 9, "KROSIM", 6);
    Put32(rsdp, 16, a.rsdt);
    Checksum(rsdp, 0, 20, 8);
    regions.push_back({a.rsdp, rsdp});

    std::vector<uint32_t> entries;
    // Other tables sit 0x400 past the RSDT and 0x100 apart, so with the RSDT at 0xE0000 two tables
    // land at 0xE0400 and 0xE0500; each holds a header only.
    uint32_t next = a.rsdt + 0x400;
    for (const auto& sig : a.otherTables) {
      std::vector<uint8_t> t = AcpiHeader(sig.c_str(), 36);
      Checksum(t, 0, t.size(), 9);
      regions.push_back({next, t});
      entries.push_back(next);
      next += 0x100;
    }
    if (a.pciConfigBase != 0) {
      // A 60-byte MCFG with the configuration base as 64 bits at offset 44, where GetPciConfigBase
      // reads it, segment 0 and buses 0 to 255.
      std::vector<uint8_t> mcfg = AcpiHeader("MCFG", 60);
      Put64(mcfg, 44, a.pciConfigBase);
      mcfg[54] = 0;    // first bus
      mcfg[55] = 255;  // last bus
      Checksum(mcfg, 0, mcfg.size(), 9);
      regions.push_back({a.mcfg, mcfg});
      entries.push_back(a.mcfg);
    }
    // Lists the other tables first, then MCFG, at 4 bytes each after the 36-byte header.
    std::vector<uint8_t> rsdt = AcpiHeader("RSDT", static_cast<uint32_t>(36 + 4 * entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) Put32(rsdt, 36 + 4 * i, entries[i]);
    Checksum(rsdt, 0, rsdt.size(), 9);
    regions.push_back({a.rsdt, rsdt});

    for (const auto& p : board.pci) {
      // PCI registers are placed only when ACPI tables with a non-zero configuration base are
      // described.
      if (a.pciConfigBase == 0) break;
      std::vector<uint8_t> v(4);
      Put32(v, 0, p.value);
      // Each register becomes a 4-byte region at base + (bus<<20 | device<<15 | function<<12 |
      // offset); bus 0, device 31, function 3, offset 0x40 lands at base + 0xFB040.
      uint64_t at =
          a.pciConfigBase + ((uint64_t{p.bus} << 20) | (p.device << 15) | (p.function << 12) | p.offset);
      regions.push_back({at, v});
    }
  }
  // Regions from the file come last, after every built one.
  for (const auto& m : board.memory) regions.push_back(m);
  return regions;
}

}  // namespace lw::board
