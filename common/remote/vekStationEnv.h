#pragma once
// The remote-call environment of a station program: the process's server locator, activity
// registry, process-information area and broker bridge behind the call path's seam
// (TRemoteCallEnv).

#include <cstdint>
#include <string>

#include "common/remote/vekBrokerBridge.h"
#include "common/remote/vekClient.h"

namespace till {

// Locates servers through the locator, registers calls in the activity registry and takes the
// context text from the process-information area.  Every facility it uses must be started
// (StartRemoteCalls does that); one that is not is left out (no activity, empty context) and
// LocateServer falls back to the settings' fixed address.  Inside a server (the broker bridge
// reports a context) calls run in-process through the bridge (vekBrokerBridge.h).
class TStationCallEnv : public TRemoteCallEnv {
 public:
  // The bridge beside the program (BrokerBridge of vekServerEnv), if any.
  TStationCallEnv();
  // The bridge whose GetContext export is get_context (nullptr: none).
  explicit TStationCallEnv(TvekGetContextFunc get_context);

  std::string LocateServer(const std::string& service) override;
  void ForgetServer(const std::string& service) override;
  std::int32_t AddActivity(const std::string& text) override;
  std::int32_t ActivityPercent(std::int32_t number) override;
  void UpdateActivity(std::int32_t number, std::int32_t percent) override;
  void FinishActivity(std::int32_t number) override;
  std::string ProcessContextText() override;
  // True when the bridge stores a context for the calling thread.
  bool InServerContext() override;
  // Runs method through the calling thread's context.  Throws EBrokerBridgeError (no context,
  // a malformed bridge, the bridge's failure with its text).
  std::unique_ptr<TStream> ExecuteInProcess(const std::string& method,
                                            const std::string& context_text,
                                            TStream& request) override;

 private:
  TvekGetContextFunc get_context_;
};

// Starts the locator, the activity registry and the process-information area, and installs a
// TStationCallEnv for every call of the process.  Throws what starting them throws (what was
// started is stopped again).  REQUIRES: not started; no call running.
void StartRemoteCalls();
// Undoes StartRemoteCalls; does nothing when not started.  Never throws.
// REQUIRES: no call running.
void StopRemoteCalls() noexcept;

}  // namespace till
