// The argument-list buffer of kracpi.so: the elements of an ACPI result
// package in one self-contained block, so a copy of the bytes walks the same
// way as the original. Layout: u32 magic, u32 count, then per element u32
// type, u32 data size (a multiple of 4, at least 4), data. Integer data is a
// u32; string data is NUL-terminated; a method reference holds a u32 id.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kracpi {

constexpr uint32_t kArgListMagic = 0x4C41524B;  // "KRAL"
constexpr uint32_t kArgInteger = 1;
constexpr uint32_t kArgString = 2;
constexpr uint32_t kArgMethod = 3;

class ArgListBuilder {
 public:
  ArgListBuilder() { bytes_.resize(8); }
  void AddInteger(uint32_t value) { Add(kArgInteger, &value, 4); }
  void AddMethod(uint32_t id) { Add(kArgMethod, &id, 4); }
  void AddString(const std::string& text) {
    Add(kArgString, text.c_str(), static_cast<uint32_t>(text.size() + 1));
  }
  uint32_t Count() const { return count_; }
  // The finished list; empty when it does not fit capacity.
  std::vector<uint8_t> Finish() const {
    std::vector<uint8_t> out = bytes_;
    uint32_t header[2] = {kArgListMagic, count_};
    std::memcpy(out.data(), header, sizeof header);
    return out;
  }

 private:
  void Add(uint32_t type, const void* data, uint32_t size) {
    uint32_t padded = (size + 3u) & ~3u;
    if (padded < 4) padded = 4;
    size_t at = bytes_.size();
    bytes_.resize(at + 8 + padded, 0);
    std::memcpy(bytes_.data() + at, &type, 4);
    std::memcpy(bytes_.data() + at + 4, &padded, 4);
    std::memcpy(bytes_.data() + at + 8, data, size);
    ++count_;
  }
  std::vector<uint8_t> bytes_;
  uint32_t count_ = 0;
};

inline uint32_t ReadU32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint32_t ArgCount(const void* buffer) {
  if (!buffer || ReadU32(buffer) != kArgListMagic) return 0;
  return ReadU32(static_cast<const uint8_t*>(buffer) + 4);
}
inline void* FirstArg(void* buffer) { return buffer ? static_cast<uint8_t*>(buffer) + 8 : nullptr; }
// Reads only the current element's header, so stepping past the last
// element is harmless as long as the result is not looked into.
inline void* NextArg(void* arg) {
  if (!arg) return nullptr;
  return static_cast<uint8_t*>(arg) + 8 + ReadU32(static_cast<uint8_t*>(arg) + 4);
}
inline uint32_t ArgType(void* arg) { return arg ? ReadU32(arg) : 0; }
inline void* ArgData(void* arg) { return arg ? static_cast<uint8_t*>(arg) + 8 : nullptr; }

}  // namespace kracpi
