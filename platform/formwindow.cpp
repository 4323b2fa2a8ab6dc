/*
 * Throws EFormWindowError, quoting the three measures, when a form's size is unusable.
 */
#include "platform/formwindow.h"

#include <string>

namespace plat {

void CheckFormSpec(const TFormSpec& spec) {
  // A panel of 0 passes; one of 100 in a height of 100 fails.
  if (spec.client_width <= 0 || spec.client_height <= 0 || spec.panel_height < 0 ||
      spec.panel_height >= spec.client_height) {
    throw EFormWindowError("The form's size " + std::to_string(spec.client_width) + " x " +
                           std::to_string(spec.client_height) + " with a panel of " +
                           std::to_string(spec.panel_height) + " pixels is not valid");
  }
}

}  // namespace plat
