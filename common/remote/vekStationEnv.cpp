/*
 * Supplies remote calls with the services of this process: server lookup, activity list, context
 * text and in-process execution through the broker bridge. StartRemoteCalls starts the services
 * and installs the environment last; StopRemoteCalls withdraws it first and stops them in reverse
 * order. The lookup, activity and context methods also cope with a service that is not running.
 */
#include "common/remote/vekStationEnv.h"

#include <memory>

#include "common/intf/vekServerEnv.h"
#include "common/remote/vekActivity.h"
#include "common/remote/vekLocator.h"
#include "common/remote/vekProcessInfo.h"

namespace till {

namespace {

// InstallRemoteCallEnv receives only the raw pointer, so ownership stays here. A non-null value
// also marks the remote calls as started.
std::unique_ptr<TStationCallEnv> g_env;

}  // namespace

TStationCallEnv::TStationCallEnv()
    : get_context_(reinterpret_cast<TvekGetContextFunc>(BrokerBridge().get_context)) {}

TStationCallEnv::TStationCallEnv(TvekGetContextFunc get_context) : get_context_(get_context) {}

std::string TStationCallEnv::LocateServer(const std::string& service) {
  if (!LocatorStarted()) return TRemoteCallEnv::LocateServer(service);
  // The qualification is needed: a plain LocateServer would find this member and recurse.
  return till::LocateServer(service);
}

void TStationCallEnv::ForgetServer(const std::string& service) {
  if (LocatorStarted()) till::ForgetServer(service);
}

std::int32_t TStationCallEnv::AddActivity(const std::string& text) {
  TActivityList* list = Activities();
  return list != nullptr ? list->AddActivity(text) : 0;
}

std::int32_t TStationCallEnv::ActivityPercent(std::int32_t number) {
  TActivityList* list = Activities();
  // Without a list the default progress of a fresh record is returned.
  TActivity record;
  if (list != nullptr) list->GetActivity(number, record);
  return record.progress;
}

void TStationCallEnv::UpdateActivity(std::int32_t number, std::int32_t percent) {
  TActivityList* list = Activities();
  if (list == nullptr) return;
  TActivity record;
  // The record is read first so that its other fields survive the update.
  list->GetActivity(number, record);
  record.progress = percent;
  list->UpdateActivity(number, record);
}

void TStationCallEnv::FinishActivity(std::int32_t number) {
  if (TActivityList* list = Activities()) list->FinishActivity(number);
}

std::string TStationCallEnv::ProcessContextText() {
  TProcessInfoStream* info = ProcessInfo();
  return info != nullptr ? info->ContextText() : std::string();
}

bool TStationCallEnv::InServerContext() { return BridgeContext(get_context_) != nullptr; }

std::unique_ptr<TStream> TStationCallEnv::ExecuteInProcess(const std::string& method,
                                                           const std::string& context_text,
                                                           TStream& request) {
  return ExecuteInBridge(BridgeContext(get_context_), method, context_text, request);
}

void StartRemoteCalls() {
  StartActivities();
  try {
    StartProcessInfo();
    try {
      StartLocator();
    } catch (...) {
      // Undoes only what had started, innermost first; the outer handler then stops the
      // activities.
      StopProcessInfo();
      throw;
    }
  } catch (...) {
    StopActivities();
    throw;
  }
  g_env = std::make_unique<TStationCallEnv>();
  InstallRemoteCallEnv(g_env.get());
}

void StopRemoteCalls() noexcept {
  if (!g_env) return;
  // Must precede the reset, or the installed pointer would refer to a destroyed object.
  InstallRemoteCallEnv(nullptr);
  g_env.reset();
  StopLocator();
  StopProcessInfo();
  StopActivities();
}

}  // namespace till
