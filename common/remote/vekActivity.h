#pragma once
// The process's activity registry: every remote call in progress (its text, start time and
// progress) under a number, and the observers told about each change.
//
// The registry exists between StartActivities and StopActivities, which the client library
// calls when it starts and stops; Activities() is nullptr before and after.  Observers are
// process-wide and outlive the registry.
//
// Locking: the registry's lock serialises AddActivity, GetActivity, UpdateActivity and
// FinishActivity and the notifications they make; observers are called under it and under the
// observer list's own lock, in the order they were added, on the thread that changed the
// activity.  Both locks are recursive: an observer may call the registry (and the observer
// list) from its own thread, but must not block on another thread that does.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace till {

// One activity.  Copied in and out of the registry by value.
struct TActivity {
  std::uint8_t finished = 0;  // 0 while running, 1 in the notification of FinishActivity
  std::string description;    // remote calls: method + " em " + server address
  double started = 0;         // local time of AddActivity, days since 1899-12-30
  std::int32_t progress = 0;  // last reported percentage
};

// An observer's entry, handed back to its callback with each activity record.
struct TActivityObserver;
using TActivityNotify =
    std::function<void(const TActivityObserver& self, const TActivity& activity)>;
struct TActivityObserver {
  TActivityNotify notify;
  void* data = nullptr;  // the registrant's own, passed back untouched
};

// Adds an observer at the end of the list.  The returned entry stays valid until it is
// removed; the list owns it.  Thread-safe.
const TActivityObserver* AddActivityObserver(TActivityNotify notify, void* data = nullptr);
// Removes an observer added before; an entry that is not in the list is ignored.
// Thread-safe.  REQUIRES: not called from inside an observer's notification.
void RemoveActivityObserver(const TActivityObserver* observer);

class TActivityList {
 public:
  // Registers a running activity (progress 0, started now) and tells the observers.  Numbers
  // count from 0 and are never given twice by one list.
  std::int32_t AddActivity(const std::string& description);
  // Copies the stored activity into record; leaves record as it was when number is not
  // registered (then returns false).
  bool GetActivity(std::int32_t number, TActivity& record);
  // Copies record into the stored activity when number is registered; the observers are told
  // with record either way.
  void UpdateActivity(std::int32_t number, const TActivity& record);
  // Marks the activity finished, tells the observers and removes it.  A number that is not
  // registered does nothing.
  void FinishActivity(std::int32_t number);
  // The number of activities registered now.
  std::size_t Count();

 private:
  std::recursive_mutex lock_;
  std::int32_t next_number_ = 0;
  // Keyed by the number in decimal, as the registry has always kept them.
  std::map<std::string, TActivity> activities_;
};

// Creates the process's registry.  REQUIRES: not started; not concurrent with Activities() or
// StopActivities().
void StartActivities();
// Destroys it; does nothing when it is not started.  Never throws.
void StopActivities() noexcept;
// The registry, nullptr when it is not started.  The pointer stays valid until
// StopActivities.
TActivityList* Activities();

}  // namespace till
