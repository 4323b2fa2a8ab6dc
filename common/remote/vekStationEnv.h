#pragma once
// The remote-call environment of a station program: the process's server locator, activity
// registry and process-information area behind the call path's seam (TRemoteCallEnv).

#include <cstdint>
#include <string>

#include "common/remote/vekClient.h"

namespace till {

// Locates servers through the locator, registers calls in the activity registry and takes the
// context text from the process-information area.  Every facility it uses must be started
// (StartRemoteCalls does that); one that is not is left out (no activity, empty context) and
// LocateServer falls back to the settings' fixed address.
class TStationCallEnv : public TRemoteCallEnv {
 public:
  std::string LocateServer(const std::string& service) override;
  void ForgetServer(const std::string& service) override;
  std::int32_t AddActivity(const std::string& text) override;
  std::int32_t ActivityPercent(std::int32_t number) override;
  void UpdateActivity(std::int32_t number, std::int32_t percent) override;
  void FinishActivity(std::int32_t number) override;
  std::string ProcessContextText() override;
};

// Starts the locator, the activity registry and the process-information area, and installs a
// TStationCallEnv for every call of the process.  Throws what starting them throws (what was
// started is stopped again).  REQUIRES: not started; no call running.
void StartRemoteCalls();
// Undoes StartRemoteCalls; does nothing when not started.  Never throws.
// REQUIRES: no call running.
void StopRemoteCalls() noexcept;

}  // namespace till
