#pragma once
// The loader program's module loader: a TvekLoader whose progress is shown in the status popup.

#include <cstdint>
#include <string>

#include "common/loader/dmupd.h"
#include "tillboot/statusdisplay.h"

namespace till::tillboot {

class TStatusLoader : public TvekLoader {
 public:
  // REQUIRES: display outlives the loader.
  explicit TStatusLoader(TStatusDisplay& display) : display_(display) {}

  // The inherited report first (OnProgress; an exception from it goes on and the popup is not
  // touched), then the popup: TStatusDisplay::Report.
  void DoProgress(const std::string& text, std::int32_t percent) override;

 private:
  TStatusDisplay& display_;
};

}  // namespace till::tillboot
