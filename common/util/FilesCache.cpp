/*
 * Plugs file opening into the handle cache: the constructor gives the base class a factory, and a
 * new item opens its file before publishing a pointer to it.
 */
#include "common/util/FilesCache.h"

#include <memory>

namespace till {

namespace {

plat::FileOpenOptions ReadOptions() {
  plat::FileOpenOptions options;
  options.access = plat::FileAccess::kRead;
  options.share = plat::kShareRead;
  options.disposition = plat::FileDisposition::kOpenExisting;
  options.sequential_scan = true;
  return options;
}

}  // namespace

TReadFileCacheItem::TReadFileCacheItem(const std::string& path, bool cross_process)
    : TCacheItem(path, cross_process), file_(plat::File::Open(path, ReadOptions())) {
  // Points into this item, so the handle is valid only while the item lives.
  SetHandle(&file_);
}

TReadFileCacheItem::~TReadFileCacheItem() = default;

TReadFileCache::TReadFileCache(bool cross_process)
    : THandleCache(
          [](const std::string& key, bool cross) -> std::unique_ptr<TCacheItem> {
            return std::make_unique<TReadFileCacheItem>(key, cross);
          },
          cross_process) {}

plat::File* TReadFileCache::AcquireFile(const std::string& path) {
  // The cast must match the pointer type given to SetHandle.
  return static_cast<plat::File*>(Acquire(path));
}

}  // namespace till
