/*
 * Checks how calls in expressions travel through the process-wide module manager and then to the
 * parser's event. Table modules record each call they are offered, so the tests can tell who was
 * asked as well as who answered. The fixture registers modules and evaluates text with one parser,
 * and its destructor takes the modules out again so that later tests start without them.
 */
#include "common/expr/vekExprFunctions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/expr/vekConstraints.h"
#include "common/expr/vekExprError.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

// Handles the calls named in its table; "twice(x)" evaluates its argument (which may call
// again), "name()" returns the module's tag.
class TTableModule : public TExprFunctionModule {
 public:
  explicit TTableModule(std::string tag) : tag_(std::move(tag)) {}
  bool TryCall(TExprParser&, TExprFunc& call, Variant& value) override {
    // Recorded before the name is checked, so calls the module refuses or fails on are listed too.
    calls.push_back(call.GetName());
    if (call.GetName() == "twice") {
      value = Variant::FromInteger(call.Argument(0).Evaluate().AsInteger() * 2);
      return true;
    }
    if (call.GetName() == "who") {
      value = Variant::FromString(tag_);
      return true;
    }
    if (call.GetName() == "fail") throw EExprError("fail called");
    return false;
  }
  std::vector<std::string> calls;

 private:
  std::string tag_;
};

// Registers modules for one test and removes them afterwards: the manager is process-wide.
class FunctionModules : public ::testing::Test {
 protected:
  ~FunctionModules() override {
    // Unregistering a module that a test has already removed does nothing, so tests may remove
    // their own.
    for (const auto& m : registered_) TExprFunctionModuleManager::Instance().Unregister(m.get());
  }
  std::shared_ptr<TTableModule> Register(const std::string& tag) {
    auto module = std::make_shared<TTableModule>(tag);
    TExprFunctionModuleManager::Instance().Register(module);
    registered_.push_back(module);
    return module;
  }
  std::string Eval(const std::string& text) {
    parser_.SetExpression(text);
    return parser_.Evaluate().AsString();
  }

  TExprParser parser_;
  std::vector<std::shared_ptr<TTableModule>> registered_;
};

TEST_F(FunctionModules, ModulesFirstInOrderThenTheEvent) {
  const auto first = Register("first");
  const auto second = Register("second");
  std::vector<std::string> event_calls;
  parser_.SetOnCallFunction([&](TExprParser&, TExprFunc& call, Variant& value) {
    event_calls.push_back(call.GetName());
    value = Variant::FromString("event");
  });
  EXPECT_EQ(Eval("who()"), "first");
  EXPECT_EQ(second->calls, std::vector<std::string>{});
  // Both modules refuse "other", so the event supplies "event"; "who" stops at the first module
  // and never reaches the second. The + joins the two texts.
  EXPECT_EQ(Eval("other(1) + who()"), "eventfirst");
  EXPECT_EQ(second->calls, std::vector<std::string>{"other"});
  EXPECT_EQ(event_calls, std::vector<std::string>{"other"});

  TExprFunctionModuleManager::Instance().Unregister(first.get());
  EXPECT_EQ(Eval("who()"), "second");
  TExprFunctionModuleManager::Instance().Unregister(second.get());
  EXPECT_EQ(Eval("who()"), "event");
  parser_.SetOnCallFunction(nullptr);
  EXPECT_THROW_MESSAGE(Eval("who()"), EExprError, "Could not invoke function");
}

TEST_F(FunctionModules, NestedCallsReenterTheManagerOnOneThread) {
  Register("m");
  // From the inside out: 1 * 2 = 2, plus 1 is 3, then 6, then 12. Each outer call is still inside
  // the manager's TryCall while its argument is evaluated.
  EXPECT_EQ(Eval("twice(twice(twice(1) + 1))"), "12");
}

TEST_F(FunctionModules, RegisteringTwiceAsksOnce) {
  const auto module = Register("m");
  TExprFunctionModuleManager::Instance().Register(module);
  // The module refuses "nothing", so without this event the evaluation would throw before the
  // recorded calls are compared.
  parser_.SetOnCallFunction(
      [](TExprParser&, TExprFunc&, Variant& value) { value = Variant::FromInteger(0); });
  Eval("nothing()");
  EXPECT_EQ(module->calls, std::vector<std::string>{"nothing"});
}

TEST_F(FunctionModules, ModuleErrorsReachTheCallerAndReleaseTheLock) {
  Register("m");
  EXPECT_THROW_MESSAGE(Eval("fail()"), EExprError, "fail called");
  EXPECT_EQ(Eval("who()"), "m");
}

}  // namespace
}  // namespace till
