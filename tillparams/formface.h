#pragma once
// The settings editor's window model seen through the platform's form window
// (platform/formwindow.h): the model's controls as the window's, and the window's events
// applied to the model.  No window here, so that every path is tested without a display.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/formwindow.h"
#include "tillparams/paramsform.h"

namespace till::tillparams {

// Saves the values OK gives (settingsfile.h SaveClientSettings in the program).
using TSaveSettings = std::function<void(const std::vector<std::pair<std::string, std::string>>&)>;

// The window of form: its title, caption, geometry and controls in the model's order (so the
// index of an event is the index in form.Controls()).  OK is the default button, Cancelar the
// cancel button.
plat::TFormSpec FormSpec(TParamsForm& form);

// The model's controls as the window shows them.
std::vector<plat::TFormControl> FormControls(TParamsForm& form);

// One event of the window applied to form: check boxes, edits and selections change the model;
// entering a list may fill it and picking a branch fetches its state code; OK checks and saves
// (through save) and closes, Cancelar closes.  A failed server call, a refused OK or a failed
// save becomes the reply's error, shown in the error box; the window stays.  An event for a
// control that cannot have it is ignored.
plat::TFormReply ApplyFormEvent(TParamsForm& form, const plat::TFormEvent& event,
                                const TSaveSettings& save);

}  // namespace till::tillparams
