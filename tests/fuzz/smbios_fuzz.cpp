// Random SMBIOS data through the structure walk, the raw firmware-table
// header and the memory-scan reader. Every read must stay inside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hardware/dmi_help.h"
#include "platform/notices.h"

namespace {

class BytesReader : public gs::DmiHelp {
 public:
  BytesReader(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}
  const uint8_t* GetTable(uint32_t* length) override {
    *length = size_;
    return data_;
  }

 private:
  const uint8_t* data_;
  uint32_t size_;
};

void WalkEverything(gs::DmiHelp& reader) {
  if (!reader.OpenWalk()) return;
  for (int guard = 0; !reader.IsTableEnd() && guard < 100000; ++guard) {
    for (uint32_t offset = 0; offset < reader.CurrentLength() + 2u; ++offset) {
      (void)reader.GetString(reader.GetByte(offset));
    }
    (void)reader.GetString(255);
    reader.NextStructure();
  }
  (void)gs::ReadBaseboardStrings(reader);
}

// Physical memory made of the input: every mapping is an exact-size copy,
// so a read past what was asked for is caught.
struct InputMemory {
  const uint8_t* data;
  size_t size;
  std::vector<std::unique_ptr<uint8_t[]>> live;
  const uint8_t* Map(uint32_t physical, uint32_t length) {
    if (size == 0 || length == 0 || length > (1u << 20)) return nullptr;
    auto bytes = std::make_unique<uint8_t[]>(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = data[(uint64_t{physical} + i) % size];
    live.push_back(std::move(bytes));
    return live.back().get();
  }
  void Unmap(const uint8_t* p) {
    for (auto& b : live) {
      if (b.get() == p) b.reset();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    lw::SetNoticeSink([](const lw::Notice&) {});
    return true;
  }();
  (void)quiet;
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> copy(data, data + size);  // exact size for the sanitizer
  auto n = static_cast<uint32_t>(size);

  BytesReader table(copy.data(), n);
  WalkEverything(table);

  uint32_t length = 0;
  if (const uint8_t* start = gs::TableInRawSmbios(copy.data(), n, &length)) {
    BytesReader raw(start, length);
    WalkEverything(raw);
  }

  InputMemory memory{copy.data(), copy.size(), {}};
  gs::DmiHelpByScanMem scan([&](uint32_t a, uint32_t l) { return memory.Map(a, l); },
                            [&](const uint8_t* p) { memory.Unmap(p); });
  WalkEverything(scan);
  return 0;
}
