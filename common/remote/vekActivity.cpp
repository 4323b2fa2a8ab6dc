// The activity registry and its observers.
#include "common/remote/vekActivity.h"

#include <list>
#include <memory>
#include <stdexcept>

#include "common/base/vekVariant.h"
#include "platform/fileops.h"

namespace till {

namespace {

// The address of an entry is the handle AddActivityObserver gives out, so a container that moves
// its elements, such as a vector, would break removal.
struct TObserverList {
  std::recursive_mutex lock;
  std::list<TActivityObserver> entries;  // a list: entries keep their addresses
};

TObserverList& Observers() {
  // Never destroyed: observers may be removed while other globals go away.
  static auto* observers = new TObserverList;
  return *observers;
}

// The registry's methods call this while holding their own lock, so the order is registry lock
// first, observer lock second. An observer added by a callback goes to the end of the list and is
// still reached by the running loop.
void TellObservers(const TActivity& activity) {
  TObserverList& observers = Observers();
  std::lock_guard<std::recursive_mutex> guard(observers.lock);
  for (const TActivityObserver& entry : observers.entries) {
    // Calling an empty std::function would throw, so an entry without a callback is skipped.
    if (entry.notify) entry.notify(entry, activity);
  }
}

double LocalNow() {
  const plat::TLocalTime t = plat::LocalTimeNow();
  return EncodeDateTime(t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
}

// An empty pointer is the "not started" state that StartActivities and Activities test.
std::unique_ptr<TActivityList>& Registry() {
  static std::unique_ptr<TActivityList> registry;
  return registry;
}

}  // namespace

const TActivityObserver* AddActivityObserver(TActivityNotify notify, void* data) {
  TObserverList& observers = Observers();
  std::lock_guard<std::recursive_mutex> guard(observers.lock);
  observers.entries.push_back(TActivityObserver{std::move(notify), data});
  return &observers.entries.back();
}

void RemoveActivityObserver(const TActivityObserver* observer) {
  TObserverList& observers = Observers();
  std::lock_guard<std::recursive_mutex> guard(observers.lock);
  // Compares addresses, not contents: the same callback added twice makes two entries, removed
  // separately, and nullptr matches none.
  observers.entries.remove_if([&](const TActivityObserver& e) { return &e == observer; });
}

std::int32_t TActivityList::AddActivity(const std::string& description) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::int32_t number = next_number_++;
  // The key is new, so operator[] creates the entry here; the reference stays valid while
  // observers add other activities, as map nodes do not move.
  TActivity& activity = activities_[std::to_string(number)];
  activity.finished = 0;
  activity.description = description;
  activity.started = LocalNow();
  activity.progress = 0;
  TellObservers(activity);
  return number;
}

bool TActivityList::GetActivity(std::int32_t number, TActivity& record) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto it = activities_.find(std::to_string(number));
  if (it == activities_.end()) return false;
  record = it->second;
  return true;
}

void TActivityList::UpdateActivity(std::int32_t number, const TActivity& record) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto it = activities_.find(std::to_string(number));
  if (it != activities_.end()) it->second = record;
  TellObservers(record);
}

void TActivityList::FinishActivity(std::int32_t number) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto it = activities_.find(std::to_string(number));
  if (it == activities_.end()) return;
  it->second.finished = 1;
  // An observer may look the activity up (or finish it) while it is told: keep the record
  // until the notification is over and erase by key.
  const TActivity record = it->second;
  TellObservers(record);
  // Does nothing if an observer has already removed the entry, where erasing through the iterator
  // would be undefined.
  activities_.erase(std::to_string(number));
}

std::size_t TActivityList::Count() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return activities_.size();
}

void StartActivities() {
  // Replacing a live list would leave pointers obtained from Activities() dangling, so a second
  // start throws.
  if (Registry()) throw std::logic_error("The activity registry is already started");
  Registry() = std::make_unique<TActivityList>();
}

// Activities still registered vanish without a notification, and a list started later numbers from
// 0 again.
void StopActivities() noexcept { Registry().reset(); }

TActivityList* Activities() { return Registry().get(); }

}  // namespace till
