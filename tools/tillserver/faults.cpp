/*
 * Turns the text of a fault rule into a TFaultRule and works out which rules take effect on a
 * request. ParseFaultRule splits the text on ':' and checks the fields against the kKinds table.
 * TFaultSet::Plan later walks the stored rules in order, asks Matches whether the request fits and
 * then Claim for a use. The claim counter is the only part of a rule that changes after parsing,
 * and it is atomic because requests on several threads share the rules.
 */
#include "tools/tillserver/faults.h"

#include <charconv>
#include <limits>

namespace till::tillserver {
namespace {

// One row of the rule syntax. amount_name also decides whether the amount field is required, and
// it appears in the usage and error texts.
struct TKindSyntax {
  std::string_view name;
  TFaultKind kind;
  const char* amount_name;  // nullptr: the kind has no amount
  std::int64_t amount_max;
};

constexpr std::int64_t kMaxCutBytes = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMaxDelayMs = 3600000;  // one hour
constexpr std::int64_t kMaxCount = 1000000000;

constexpr TKindSyntax kKinds[] = {
    {"cut", TFaultKind::kCut, "BYTES", kMaxCutBytes},
    {"delay", TFaultKind::kDelay, "MS", kMaxDelayMs},
    {"refuse", TFaultKind::kRefuse, nullptr, 0},
    {"corrupt", TFaultKind::kCorrupt, nullptr, 0},
    {"keepalive-only", TFaultKind::kKeepAliveOnly, nullptr, 0},
};

// Bytes other than A to Z and '/' pass through unchanged, so accented letters still compare with
// regard to case.
char Fold(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c == '/') return '\\';
  return c;
}

// Empty fields are kept and there is at least one field: "" gives one empty field, "cut::10" gives
// "cut", "" and "10". ParseFaultRule relies on this when it reads fields[0] without a check. The
// views point into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(sep, start);
    fields.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// A decimal number in [min, max], nothing else.
std::optional<std::int64_t> ParseNumber(std::string_view text, std::int64_t min, std::int64_t max) {
  std::int64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "1s" yields 1 with end before the
  // "s"; the comparison rejects that. Overflow is reported in ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

bool KindApplies(TFaultKind fault, TRequestKind request) {
  switch (fault) {
    case TFaultKind::kCut:
      return request != TRequestKind::kLocatorUdp;
    case TFaultKind::kDelay:
    case TFaultKind::kRefuse:
      return true;
    case TFaultKind::kCorrupt:
      return request == TRequestKind::kFile;
    case TFaultKind::kKeepAliveOnly:
      return request == TRequestKind::kCall;
  }
  return false;
}

}  // namespace

bool TargetMatches(std::string_view target, std::string_view name) {
  // Greedy wildcard matching with one backtrack point (the last '*').
  std::size_t t = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    // Tested before the literal comparison, otherwise a '*' in name would use up the wildcard as
    // an ordinary character.
    if (t < target.size() && target[t] == '*') {
      star = t++;
      resume = n;
    } else if (t < target.size() && (target[t] == '?' || Fold(target[t]) == Fold(name[n]))) {
      ++t;
      ++n;
    } else if (star != std::string_view::npos) {
      // The last '*' swallows one more character and the rest of the pattern is tried again. For
      // "a*b*c" on "axxbyyc", the first '*' grows to "x" and then "xx" before 'b' fits.
      t = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (t < target.size() && target[t] == '*') ++t;
  return t == target.size();
}

bool TFaultRule::Matches(TRequestKind kind, std::string_view name) const {
  if (!KindApplies(kind_, kind)) return false;
  if (target_ == "@file") return kind == TRequestKind::kFile;
  if (target_ == "@call") return kind == TRequestKind::kCall;
  if (target_ == "@locator") {
    return kind == TRequestKind::kLocatorTcp || kind == TRequestKind::kLocatorUdp;
  }
  return TargetMatches(target_, name);
}

// A failed exchange reloads used, so the limit is checked against the current value before each
// new attempt and the counter cannot pass count_. With count_ 0 there is no limit, but uses are
// still counted.
bool TFaultRule::Claim() {
  std::int64_t used = claimed_.load();
  do {
    if (count_ > 0 && used >= count_) return false;
  } while (!claimed_.compare_exchange_weak(used, used + 1));
  return true;
}

std::optional<std::string> ParseFaultRule(std::string_view spec, std::unique_ptr<TFaultRule>& out) {
  const std::string quoted = "fault '" + std::string(spec) + "': ";
  const std::vector<std::string_view> fields = Split(spec, ':');
  const TKindSyntax* syntax = nullptr;
  for (const TKindSyntax& k : kKinds) {
    if (k.name == fields[0]) syntax = &k;
  }
  if (syntax == nullptr) {
    return quoted + "unknown fault '" + std::string(fields[0]) +
           "' (cut, delay, refuse, corrupt, keepalive-only)";
  }
  const std::string usage = std::string(syntax->name) + ":TARGET" +
                            (syntax->amount_name ? std::string(":") + syntax->amount_name : "") +
                            "[:COUNT]";
  // The number of fields before the optional COUNT, and so also COUNT's index: 3 in "cut:x:1:50",
  // 2 in "corrupt:x:1".
  const std::size_t fixed = syntax->amount_name ? 3 : 2;
  if (fields.size() < fixed || fields.size() > fixed + 1) return quoted + "expected " + usage;
  if (fields[1].empty()) return quoted + "empty TARGET";
  if (fields[1].starts_with("@") && fields[1] != "@file" && fields[1] != "@call" &&
      fields[1] != "@locator") {
    return quoted + "unknown request kind '" + std::string(fields[1]) +
           "' (@file, @call, @locator)";
  }

  auto rule = std::make_unique<TFaultRule>();
  rule->kind_ = syntax->kind;
  rule->target_ = std::string(fields[1]);
  rule->spec_ = std::string(spec);
  if (syntax->amount_name) {
    const auto amount = ParseNumber(fields[2], 0, syntax->amount_max);
    if (!amount) {
      return quoted + syntax->amount_name + " must be a number from 0 to " +
             std::to_string(syntax->amount_max);
    }
    rule->amount_ = *amount;
  }
  if (fields.size() == fixed + 1) {
    // The minimum is 1 because a stored 0 means unlimited.
    const auto count = ParseNumber(fields[fixed], 1, kMaxCount);
    if (!count) return quoted + "COUNT must be a number from 1 to " + std::to_string(kMaxCount);
    rule->count_ = *count;
  }
  // Assigned only after every check has passed, so an error leaves out as the caller had it.
  out = std::move(rule);
  return std::nullopt;
}

// A cut of 0 bytes is listed because only its presence is tested, while a delay of 0 is left out.
std::string TFaultPlan::Describe() const {
  std::string text;
  auto add = [&text](const std::string& item) {
    if (!text.empty()) text += ", ";
    text += item;
  };
  if (cut_after) add("cut after " + std::to_string(*cut_after) + " bytes");
  if (delay_ms > 0) add("delay " + std::to_string(delay_ms) + " ms");
  if (refuse) add("refuse");
  if (corrupt) add("corrupt");
  if (keepalive_only) add("keep-alives only");
  return text;
}

TFaultPlan TFaultSet::Plan(TRequestKind kind, std::string_view name) {
  TFaultPlan plan;
  // Indexed by the enumerator's value, so a new TFaultKind needs a larger array.
  bool taken[5] = {};
  for (const auto& rule : rules_) {
    const auto slot = static_cast<int>(rule->Kind());
    // The order matters: Claim runs last, so a rule whose kind is taken or whose target does not
    // match loses no use. A used-up rule fails in Claim and leaves the slot free for a later one.
    if (taken[slot] || !rule->Matches(kind, name) || !rule->Claim()) continue;
    taken[slot] = true;
    switch (rule->Kind()) {
      case TFaultKind::kCut:
        plan.cut_after = rule->Amount();
        break;
      case TFaultKind::kDelay:
        plan.delay_ms = rule->Amount();
        break;
      case TFaultKind::kRefuse:
        plan.refuse = true;
        break;
      case TFaultKind::kCorrupt:
        plan.corrupt = true;
        break;
      case TFaultKind::kKeepAliveOnly:
        plan.keepalive_only = true;
        break;
    }
  }
  return plan;
}

}  // namespace till::tillserver
