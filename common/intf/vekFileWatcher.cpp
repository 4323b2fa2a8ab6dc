#include "common/intf/vekFileWatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fileops.h"
#include "platform/filewatch.h"
#include "platform/system.h"
#include "platform/text.h"

namespace till {

namespace {

using Clock = std::chrono::steady_clock;

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return plat::AnsiLower(x) == plat::AnsiLower(y);
         });
}

std::atomic<TWatcherErrorBox> error_box{nullptr};

void ShowError(const std::string& message) {
  if (TWatcherErrorBox box = error_box.load()) {
    box(message);
  } else {
    plat::ShowMessageBox(message, kWatcherErrorCaption);
  }
}

// The folder notified for a watched file.
std::string FolderOf(const std::string& path) {
  std::string folder = plat::ExtractFileDir(path);
  return folder.empty() ? std::string(".") : folder;
}

}  // namespace

TWatcherErrorBox SetWatcherErrorBox(TWatcherErrorBox box) { return error_box.exchange(box); }

struct TFileWatcher::TImpl {
  struct TItem {
    TFileWatcherItem watch;
    std::uint64_t id;  // tells a watch from a later one with the same fields
    std::optional<plat::TFileTime> time_added;  // the file's time when the watch was added
  };

  plat::TFolderWatch notes;

  // The watch list and the changed path.  Recursive: callbacks run under it and may add and
  // remove watches.
  mutable std::recursive_mutex lock;
  std::vector<TItem> items;
  std::uint64_t next_id = 1;
  std::string changed_path;

  std::atomic<int> stop{0};

  // The end of the thread, for Stop.
  std::mutex end_lock;
  std::condition_variable end_signal;
  bool ended = false;

  std::thread thread;
  std::optional<bool> stop_result;  // guarded by stop_call
  std::mutex stop_call;

  // One round's view of the watched files, in the order of the list, each path once.
  struct TWatched {
    std::string path;
    std::size_t folder;  // index into folders
    std::optional<plat::TFileTime> time;
  };
  std::vector<TWatched> watched;
  std::vector<std::string> folders;

  // Step 1: the paths, their folders and times, and one notification per folder.  A file
  // whose time differs from the one known before (from the previous round, or taken when
  // its watch was added) changed while the list was being renewed, and is reported now.
  void Collect(TFileWatcher& self) {
    std::vector<TWatched> before = std::move(watched);
    watched.clear();
    folders.clear();
    {
      std::lock_guard<std::recursive_mutex> hold(lock);
      for (const TItem& item : items) {
        const bool seen = std::any_of(watched.begin(), watched.end(), [&](const TWatched& w) {
          return SameText(w.path, item.watch.path);
        });
        if (seen) continue;
        auto old = std::find_if(before.begin(), before.end(), [&](const TWatched& w) {
          return SameText(w.path, item.watch.path);
        });
        watched.push_back(
            TWatched{item.watch.path, 0, old != before.end() ? old->time : item.time_added});
      }
    }
    for (const TWatched& w : watched) folders.push_back(FolderOf(w.path));
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (TWatched& w : watched) {
      w.folder = static_cast<std::size_t>(
          std::lower_bound(folders.begin(), folders.end(), FolderOf(w.path)) - folders.begin());
    }
    // Notifications first, then the times: a change after the times were taken is always
    // reported.
    notes.SetFolders(folders);
    std::vector<std::size_t> all(folders.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    Check(all, self);
  }

  // Waits until the folders that reported changes have been quiet for kWatcherSettleMs (at
  // most kWatcherSettleLimitMs), adding those that report meanwhile.  True when woken.
  bool Settle(std::vector<std::size_t>& changed) {
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(kWatcherSettleLimitMs);
    while (Clock::now() < limit && stop.load() == 0) {
      plat::TFolderWaitResult more = notes.Wait(kWatcherSettleMs);
      changed.insert(changed.end(), more.changed.begin(), more.changed.end());
      if (more.woken) return true;
      if (more.changed.empty()) break;
    }
    return false;
  }

  // Step 3: the watched files of the changed folders whose times differ.
  void Check(const std::vector<std::size_t>& changed, TFileWatcher& self) {
    for (TWatched& w : watched) {
      if (std::find(changed.begin(), changed.end(), w.folder) == changed.end()) continue;
      std::optional<plat::TFileTime> time = plat::FileWriteTime(w.path);
      if (time == w.time) continue;
      w.time = time;
      Notify(w.path, self);
      if (stop.load() != 0) return;
    }
  }

  // Calls every watch on path.  Exceptions are shown once the list is unlocked.
  void Notify(const std::string& path, TFileWatcher& self) {
    std::vector<std::string> errors;
    {
      std::lock_guard<std::recursive_mutex> hold(lock);
      changed_path = path;
      std::vector<std::uint64_t> ids;
      for (const TItem& item : items) {
        if (SameText(item.watch.path, path)) ids.push_back(item.id);
      }
      for (std::uint64_t id : ids) {
        if (stop.load() != 0) break;
        // A callback before may have removed this watch.
        auto it = std::find_if(items.begin(), items.end(),
                               [id](const TItem& item) { return item.id == id; });
        if (it == items.end() || it->watch.callback == nullptr) continue;
        const TFileWatcherItem watch = it->watch;
        try {
          watch.callback(self, watch.library);
        } catch (const std::exception& e) {
          errors.emplace_back(e.what());
        } catch (...) {
          errors.emplace_back(kWatcherUnknownError);
        }
      }
    }
    for (const std::string& message : errors) {
      try {
        ShowError(message);
      } catch (...) {
        // A box that fails has nowhere to report to; the thread goes on.
      }
    }
  }
};

TFileWatcher::TFileWatcher() : impl_(std::make_unique<TImpl>()) {}

TFileWatcher::~TFileWatcher() {
  // Only reached once the thread has ended or let go of it (it holds a reference while it
  // runs), so nothing waits here.
  if (impl_->thread.joinable()) impl_->thread.detach();
}

std::shared_ptr<TFileWatcher> TFileWatcher::Start() {
  std::shared_ptr<TFileWatcher> watcher(new TFileWatcher());
  std::shared_ptr<TFileWatcher> for_thread = watcher;
  watcher->impl_->thread = std::thread([self = std::move(for_thread)] { self->Run(); });
  return watcher;
}

void TFileWatcher::Run() {
  TImpl& d = *impl_;
  try {
    while (d.stop.load() == 0) {
      d.Collect(*this);
      for (;;) {
        plat::TFolderWaitResult r = d.notes.Wait(plat::kWaitInfinite);
        if (d.stop.load() != 0) break;
        bool woken = r.woken;
        if (!r.changed.empty()) {
          if (d.Settle(r.changed)) woken = true;
          if (d.stop.load() != 0) break;
          d.Check(r.changed, *this);
        }
        if (woken) break;  // the list changed: collect again
      }
    }
  } catch (const std::exception& e) {
    // The wait itself failed: nothing more can be watched.
    try {
      ShowError(e.what());
    } catch (...) {
    }
  }
  std::lock_guard<std::mutex> hold(d.end_lock);
  d.ended = true;
  d.end_signal.notify_all();
}

void TFileWatcher::Add(const std::string& path, TWatchCallback callback, void* library) {
  std::optional<plat::TFileTime> time = plat::FileWriteTime(path);
  {
    std::lock_guard<std::recursive_mutex> hold(impl_->lock);
    impl_->items.push_back(
        TImpl::TItem{TFileWatcherItem{path, callback, library}, impl_->next_id++, time});
  }
  impl_->notes.Wake();
}

bool TFileWatcher::Remove(const std::string& path, void* library) {
  std::lock_guard<std::recursive_mutex> hold(impl_->lock);
  auto it = std::find_if(impl_->items.begin(), impl_->items.end(), [&](const TImpl::TItem& item) {
    return item.watch.library == library && SameText(item.watch.path, path);
  });
  if (it == impl_->items.end()) return false;
  impl_->items.erase(it);
  // The thread's view keeps the path until its next round; it finds no watch to call.
  return true;
}

std::string TFileWatcher::ChangedPath() const {
  std::lock_guard<std::recursive_mutex> hold(impl_->lock);
  return impl_->changed_path;
}

bool TFileWatcher::Stop(std::uint32_t timeout_ms) {
  TImpl& d = *impl_;
  std::lock_guard<std::mutex> once(d.stop_call);
  if (d.stop_result) return *d.stop_result;
  d.stop.fetch_add(1);
  d.notes.Wake();
  bool ended = false;
  if (d.thread.get_id() != std::this_thread::get_id()) {
    std::unique_lock<std::mutex> hold(d.end_lock);
    ended = d.end_signal.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                  [&d] { return d.ended; });
  }
  if (ended) {
    d.thread.join();  // the thread is past its last step
  } else {
    d.thread.detach();
  }
  d.stop_result = ended;
  return ended;
}

// ---- the process-wide watcher

namespace {

struct TProcessWatcher {
  std::mutex lock;
  int references = 0;
  std::shared_ptr<TFileWatcher> watcher;
};

// Never destroyed: a watcher still referenced at exit is left to the end of the process.
TProcessWatcher& Process() {
  static TProcessWatcher* process = new TProcessWatcher;
  return *process;
}

std::shared_ptr<TFileWatcher> Current() {
  TProcessWatcher& p = Process();
  std::lock_guard<std::mutex> hold(p.lock);
  return p.watcher;
}

}  // namespace

void AcquireWatcher() {
  TProcessWatcher& p = Process();
  std::lock_guard<std::mutex> hold(p.lock);
  if (p.references == 0) p.watcher = TFileWatcher::Start();
  ++p.references;
}

bool ReleaseWatcher() {
  std::shared_ptr<TFileWatcher> last;
  {
    TProcessWatcher& p = Process();
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.references == 0) return true;
    if (--p.references > 0) return true;
    last = std::move(p.watcher);
  }
  // Outside the lock: a callback still running may call AddWatch or RemoveWatch.
  return last->Stop(kWatcherStopWaitMs);
}

bool AddWatch(const std::string& path, TWatchCallback callback, void* library) {
  std::shared_ptr<TFileWatcher> watcher = Current();
  if (!watcher) return false;
  watcher->Add(path, callback, library);
  return true;
}

bool RemoveWatch(const std::string& path, TWatchCallback /*callback*/, void* library) {
  std::shared_ptr<TFileWatcher> watcher = Current();
  return watcher && watcher->Remove(path, library);
}

}  // namespace till
