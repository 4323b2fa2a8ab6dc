/*
 * Passes a progress report to the inherited loader, then to the popup.
 */
#include "tillboot/statusloader.h"

namespace till::tillboot {

void TStatusLoader::DoProgress(const std::string& text, std::int32_t percent) {
  TvekLoader::DoProgress(text, percent);
  display_.Report(text, percent);
}

}  // namespace till::tillboot
