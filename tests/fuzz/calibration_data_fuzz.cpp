// FanCalibrationData.xml: parsing and the rpm table lookups.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fan/settings_xml.h"

// For fans 0 to 7, reads RPM_0 to RPM_10 from the fan's rpmtable and RpmLimitation from the fan
// element; a missing table skips the RPM reads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::SettingsDocument document;
  if (!lw::ParseSettingsDocument(std::string_view(reinterpret_cast<const char*>(data), size), &document))
    return 0;
  int sink = 0;
  for (int fan = 0; fan < 8; ++fan) {
    const TiXmlElement* fanElement = lw::FindChild(document.root, "fan", std::to_string(fan));
    const TiXmlElement* table = lw::FindChild(fanElement, "rpmtable");
    for (int k = 0; table && k < 11; ++k) {
      char name[16];
      std::snprintf(name, sizeof name, "RPM_%d", k);
      int value = 0;
      lw::ReadIntValue(table, name, &value);
      sink ^= value;
    }
    int limitation = 0;
    lw::ReadIntValue(fanElement, "RpmLimitation", &limitation);
    sink ^= limitation;
  }
  // Both branches return 0; the comparison only puts the XOR of every value read to use.
  return sink == 0x7fffffff ? 0 : 0;
}
