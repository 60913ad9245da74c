// The fan report and the five fan set-commands. Every set-command answers
// with the report as it stands after the change.
#pragma once

#include <string>

namespace lw {

// HM > FanGroup > FanInfo per fan ("0", "1", ... in index order).
std::string BuildFanReport();

// One object per request: Run stores the argument document, executes the
// command once and hands back the answer.
class SetCommandSeriesBase {
 public:
  SetCommandSeriesBase() = default;
  virtual ~SetCommandSeriesBase() = default;
  SetCommandSeriesBase(const SetCommandSeriesBase&) = delete;
  SetCommandSeriesBase& operator=(const SetCommandSeriesBase&) = delete;

  void Run(const std::string& postData, std::string& answerOut);

 protected:
  virtual void Execute() = 0;

  std::string input;  // the argument document (UTF-8)
  std::string answer;
};

// HM > FanGroup > FanInfo name, setValue.
class SetFanRpmCommand : public SetCommandSeriesBase {
 protected:
  void Execute() override;
};
// HM > FanProfile name.
class SetFanProfileCommand : public SetCommandSeriesBase {
 protected:
  void Execute() override;
};
// HM > FanGroup > FanInfo name, stopDelayTime.
class SetFanStopDelayTimeCommand : public SetCommandSeriesBase {
 protected:
  void Execute() override;
};
// HM > FanGroup > FanInfo name, sensitivityUpTime, sensitivityDownTime.
class SetFanSensitivityTimeCommand : public SetCommandSeriesBase {
 protected:
  void Execute() override;
};
// HM > FanGroup > FanInfo name, stepUpUnit, stepDownUnit.
class SetFanStepUnitCommand : public SetCommandSeriesBase {
 protected:
  void Execute() override;
};

// An attribute read as the C runtime's "%u" scan does: blanks skipped, a
// leading minus taken modulo 2^32; missing or not a number gives 0.
uint32_t ReadUnsignedAttribute(const char* text);

}  // namespace lw
