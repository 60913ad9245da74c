// Prints what the server would see of this machine's hardware: the
// processor class and why, its ratios, time-stamp rate and frequency, the
// PCI configuration base, the baseboard strings and the reference clock
// item. With --board (or LOOKWATCH_BOARD_FILE) the plug-ins serve that
// simulated board instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hardware/acpi_access.h"
#include "hardware/bios_item.h"
#include "hardware/board_description.h"
#include "hardware/cpu_data.h"
#include "hardware/dmi_help.h"
#include "hardware/driver_io.h"
#include "platform/firmware_tables.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace {

// Printed for --help, for any unknown argument and for an option given without its value.
void Usage() {
  std::puts(
      "usage: lookwatch-probe [--board FILE] [--firmware-root DIR|none]\n"
      "  --board FILE          serve the simulated board FILE (sets LOOKWATCH_BOARD_FILE)\n"
      "  --firmware-root DIR   read firmware tables below DIR instead of /sys/firmware;\n"
      "                        'none' scans physical memory through the driver library.\n"
      "                        Default with a board file: none (the board's memory).");
}

// Labels are padded to 24 columns so the values line up.
void Line(const char* label, const std::string& value) { std::printf("%-24s %s\n", label, value.c_str()); }

// format must consume exactly one double.
std::string Format(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Always eight hex digits after 0x, e.g. 255 prints as 0x000000FF.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

// Options change process-wide state before anything reads it: --board exports the board file
// variable, and the firmware root is set before FirmwareRoot() is first read below.
int main(int argc, char** argv) {
  // Notices go to standard error; keep the two streams in order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string firmwareRoot;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--board") && i + 1 < argc) {
      std::error_code ec;
      // Made absolute so the variable names the same file if the working directory changes; if
      // that fails, the argument is passed as given.
      std::filesystem::path file = std::filesystem::absolute(argv[++i], ec);
      setenv(lw::board::kBoardFileVariable, (ec ? std::filesystem::path(argv[i]) : file).c_str(), 1);
    } else if (!std::strcmp(argv[i], "--firmware-root") && i + 1 < argc) {
      firmwareRoot = argv[++i];
    } else {
      Usage();
      // --help exits with 0, anything else with 2.
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  std::string board = lw::board::BoardFilePath();
  if (!firmwareRoot.empty()) {
    lw::SetFirmwareRoot(firmwareRoot);
  } else if (!board.empty() && !lw::Settings::Instance().Get("FirmwareRoot")) {
    // The simulated board's tables live in its memory, not in this machine's /sys.
    lw::SetFirmwareRoot("none");
  }
  // An empty path means memory scan, as the line printed below says.
  std::filesystem::path root = lw::FirmwareRoot();

  Line("board file:", board.empty() ? "(none: this machine's devices)" : board);
  Line("firmware tables:", root.empty() ? "none (memory scan through the driver library)" : root.string());

  lw::hw::LoadDriverIo();
  std::filesystem::path systemFolder = lw::Paths::Current().systemFolder;
  // The library counts as loaded when DriverIo().module is non-null; the probe goes on either way.
  Line("driver library:", lw::hw::DriverIo().module ? (systemFolder / "KrIO.so").string() + " (loaded)"
                                                    : (systemFolder / "KrIO.so").string() + " (not loaded)");

  // Zero means no firmware access, and the board information is then not read.
  int32_t acpi = lw::hw::EnsureAcpiInit();
  Line("firmware access:", acpi ? "AcpiInit = " + std::to_string(acpi)
                                : "AcpiInit = 0 (the server shows the processor clock as N/A)");
  uint32_t boardInfo = 0;
  if (acpi && lw::hw::ReadBoardInfo(&boardInfo)) Line("board information:", Hex(boardInfo));

  Line("processor class:", lw::hw::DescribeCpuChoice());
  auto sampler = lw::hw::CreateCpuData();
  lw::hw::BasicCpuData& cpu = *sampler->object;
  float current = cpu.GetCurrentRatio();
  float maximum = cpu.GetMaxRatio();
  // Hundredths of a MHz: 240000 prints as 2400.00 MHz.
  uint64_t rate = cpu.MeasureTscRate();
  Line("current ratio:", Format("%.2f", current));
  Line("maximum ratio:", Format("%.2f", maximum));
  Line("time-stamp rate:",
       std::to_string(rate) + " (hundredths of a MHz) = " + Format("%.2f MHz", rate * 0.01));
  // The sampler gets the rate and ratio just measured and printed before it is handed to
  // QueryCpuClock.
  sampler->tscRate = static_cast<uint32_t>(rate);
  sampler->currentRatio = current;
  float ratio = 0, maxRatio = 0, frequency = 0;
  lw::hw::QueryCpuClock(*sampler, &ratio, &maxRatio, &frequency);
  // bclk is frequency over ratio, e.g. 3600 / 36 = 100.0; a zero ratio prints inf or nan.
  Line("reported clock:", Format("value %4.3f MHz", frequency) + Format(", bclk %3.1f", frequency / ratio) +
                              Format(", ratio %3.1f", ratio) + Format(" (maximum %3.1f)", maxRatio));

  Line("PCI configuration base:", Hex(lw::hw::GetPciConfigBase()));

  auto reader = gs::CreateDmiHelp();
  // The reader's dynamic type tells the source: DmiHelpByAPI reads firmware tables, any other
  // reader scans memory.
  const char* kind = dynamic_cast<gs::DmiHelpByAPI*>(reader.get()) ? "firmware tables" : "memory scan";
  gs::BaseboardStrings bb = gs::ReadBaseboardStrings(*reader);
  Line("baseboard product:", "\"" + bb.product + "\" (" + kind + ")");
  Line("baseboard serial:", "\"" + bb.serial + "\"");

  if (lw::hw::BasicBiosItem* item = lw::hw::FindReferenceClockItem()) {
    uint32_t index = 0;
    std::string text = "[" + Hex(item->GetHeader()) + "] \"" + item->GetName() + "\"";
    // A failed index read still prints the header and name, marked unreadable.
    if (item->GetItem(&index)) {
      text += " index " + std::to_string(index) + " = " + item->IndexToString(index);
    } else {
      text += " (current index unreadable)";
    }
    Line("reference clock item:", text);
  } else {
    Line("reference clock item:", "(none)");
  }
  // The processor object is released here, ahead of the sampler and the other locals going out of
  // scope.
  sampler->object.reset();
  return 0;
}
