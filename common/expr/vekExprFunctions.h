#pragma once
// Function modules: the process-wide registry of handlers that evaluate calls such as
// f(a, b) in expressions, asked before the parser's own OnCallFunction event.

#include <memory>
#include <mutex>
#include <vector>

#include "common/base/vekVariant.h"

namespace till {

class TExprParser;
class TExprFunc;

// A set of functions.  TryCall reads call.GetName() and the arguments (call.Argument(i),
// evaluated as needed) and stores the result in value.
class TExprFunctionModule {
 public:
  virtual ~TExprFunctionModule() = default;
  // True when the module handled the call.  May throw; the error reaches the evaluation's
  // caller.
  virtual bool TryCall(TExprParser& parser, TExprFunc& call, Variant& value) = 0;
};

// One per process, from the first use to the process's end.  Thread-safe: TryCall runs under
// the manager's lock, which the same thread may take again (a module that evaluates an
// argument calling another function).
class TExprFunctionModuleManager {
 public:
  static TExprFunctionModuleManager& Instance();

  // Appends module; modules are asked in the order registered.  Registering a module twice
  // has no effect.
  void Register(std::shared_ptr<TExprFunctionModule> module);
  // Removes module (no effect when it is not registered).
  void Unregister(const TExprFunctionModule* module);
  // Asks each module in order and stops at the first that handles the call.
  bool TryCall(TExprParser& parser, TExprFunc& call, Variant& value);

 private:
  TExprFunctionModuleManager() = default;

  std::recursive_mutex lock_;
  std::vector<std::shared_ptr<TExprFunctionModule>> modules_;
};

}  // namespace till
