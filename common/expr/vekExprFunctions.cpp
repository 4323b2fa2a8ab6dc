/*
 * Keeps the list of function modules and offers a call to them in turn, under one recursive lock,
 * until one reports it handled. The lock stays held while a module runs, so calls and list changes
 * from other threads wait for it.
 */
#include "common/expr/vekExprFunctions.h"

#include <algorithm>

namespace till {

TExprFunctionModuleManager& TExprFunctionModuleManager::Instance() {
  static TExprFunctionModuleManager manager;
  return manager;
}

void TExprFunctionModuleManager::Register(std::shared_ptr<TExprFunctionModule> module) {
  if (module == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& m : modules_) {
    if (m == module) return;
  }
  modules_.push_back(std::move(module));
}

void TExprFunctionModuleManager::Unregister(const TExprFunctionModule* module) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  modules_.erase(std::remove_if(modules_.begin(), modules_.end(),
                                [&](const auto& m) { return m.get() == module; }),
                 modules_.end());
}

bool TExprFunctionModuleManager::TryCall(TExprParser& parser, TExprFunc& call, Variant& value) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A copy: a module may register or unregister modules while it runs.
  const std::vector<std::shared_ptr<TExprFunctionModule>> modules = modules_;
  // The copied pointers keep a module alive even if it unregisters itself here; a module added
  // meanwhile is first asked on the next call.
  for (const auto& module : modules) {
    if (module->TryCall(parser, call, value)) return true;
  }
  return false;
}

}  // namespace till
