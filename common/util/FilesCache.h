#pragma once
// TReadFileCache: a handle cache (common/util/handcache.h) whose items are files opened for
// reading.  The key is the file's path; the file is opened when first acquired (an existing
// file, read access, others may read but not write, read sequentially) and closed by the
// Release that brings its count to 0.  The file position is shared by every acquirer: each
// positions the file before reading.

#include <string>

#include "common/util/handcache.h"
#include "platform/file.h"

namespace till {

// An open file as a cache item; its handle is the plat::File.
class TReadFileCacheItem : public TCacheItem {
 public:
  // Opens path (see the header comment).  Throws plat::EOSError when the named mutex or the
  // file cannot be opened.
  TReadFileCacheItem(const std::string& path, bool cross_process);
  ~TReadFileCacheItem() override;

  plat::File& File() { return file_; }

 private:
  plat::File file_;
};

class TReadFileCache : public THandleCache {
 public:
  explicit TReadFileCache(bool cross_process);

  // The file's handle, shared by every acquirer in turn: the calling thread holds the item's
  // lock until its Release(path).  nullptr when the file cannot be opened (nothing is cached
  // then).  Throws EHandleCacheError when a cross-process lock is not obtained.
  plat::File* AcquireFile(const std::string& path);
};

}  // namespace till
