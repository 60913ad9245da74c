// Fan profile files: parsing and every lookup the profile reader makes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fan/settings_xml.h"

// For each fan 0 to 7 that is present, reads x and y of points 0 to 3 in both curvedata and
// extracurve, then six scalar settings of the fan.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::SettingsDocument document;
  if (!lw::ParseSettingsDocument(std::string_view(reinterpret_cast<const char*>(data), size), &document))
    return 0;
  int sink = 0;
  for (int fan = 0; fan < 8; ++fan) {
    const TiXmlElement* fanElement = lw::FindChild(document.root, "fan", std::to_string(fan));
    // An absent fan is skipped, so each lookup below starts from a found fan element.
    if (!fanElement) continue;
    for (const char* curveName : {"curvedata", "extracurve"}) {
      const TiXmlElement* curve = lw::FindChild(fanElement, curveName);
      // A missing curve skips its points; a missing point still reaches ReadIntValue as p.
      for (int point = 0; curve && point < 4; ++point) {
        const TiXmlElement* p = lw::FindChild(curve, "point", std::to_string(point));
        int value = 0;
        lw::ReadIntValue(p, "x", &value);
        sink ^= value;
        lw::ReadIntValue(p, "y", &value);
        sink ^= value;
      }
    }
    for (const char* name :
         {"rpmmode", "stepUpTime", "stepDownTime", "stepUpUnit", "stepDownUnit", "t1DelayTime"}) {
      int value = 0;
      lw::ReadIntValue(fanElement, name, &value);
      sink ^= value;
    }
  }
  // Both branches return 0; the comparison only puts the XOR of every value read to use.
  return sink == 0x7fffffff ? 0 : 0;
}
