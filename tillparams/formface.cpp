/*
 * Translates between the parameter form's own controls and the plain descriptions and events of
 * the platform's form window. FormSpec gives the fixed sizes and captions with a first copy of the
 * controls; ApplyFormEvent applies one event to the form and replies with a fresh copy. An event
 * names its control by position in form.Controls(), so that order must not change between a copy
 * and the events that answer it.
 */
#include "tillparams/formface.h"

#include <exception>

namespace till::tillparams {
namespace {

plat::TFormControlKind KindOf(TControlKind kind) {
  switch (kind) {
    case TControlKind::kLabel:
      return plat::TFormControlKind::kLabel;
    case TControlKind::kComboBox:
      return plat::TFormControlKind::kComboBox;
    case TControlKind::kCheckBox:
      return plat::TFormControlKind::kCheckBox;
    case TControlKind::kEdit:
      return plat::TFormControlKind::kEdit;
    case TControlKind::kButton:
      return plat::TFormControlKind::kButton;
  }
  // Reached only by a value outside the named kinds. With no default in the switch, compilers can
  // warn when a new kind is not handled.
  return plat::TFormControlKind::kLabel;
}

}  // namespace

std::vector<plat::TFormControl> FormControls(TParamsForm& form) {
  std::vector<plat::TFormControl> controls;
  for (const TControl* c : form.Controls()) {
    plat::TFormControl f;
    f.name = c->name;
    f.kind = KindOf(c->kind);
    f.on_panel = c->on_panel;
    f.left = c->left;
    f.top = c->top;
    f.width = c->width;
    f.height = c->height;
    f.caption = c->caption;
    f.bold = c->bold;
    f.font_height = c->font_height;
    f.visible = c->visible;
    f.enabled = c->enabled;
    f.checked = c->checked;
    f.text = c->text;
    // Only the texts are copied, in the same order, because selected is an index into this list.
    for (const TListItem& item : c->items) f.items.push_back(item.text);
    f.selected = c->selected;
    // The two buttons are recognised by address, so their names and captions can change freely.
    f.is_default = c == &form.button_ok;
    f.is_cancel = c == &form.button_cancel;
    controls.push_back(std::move(f));
  }
  return controls;
}

plat::TFormSpec FormSpec(TParamsForm& form) {
  plat::TFormSpec spec;
  spec.app_title = kAppTitle;
  spec.caption = kWindowCaption;
  spec.client_width = kClientWidth;
  spec.client_height = kClientHeight;
  spec.panel_height = kPanelHeight;
  spec.page_caption = kPageCaption;
  spec.controls = FormControls(form);
  return spec;
}

plat::TFormReply ApplyFormEvent(TParamsForm& form, const plat::TFormEvent& event,
                                const TSaveSettings& save) {
  plat::TFormReply reply;
  const std::vector<TControl*>& controls = form.Controls();
  // An event with an index outside the list changes nothing but still gets a full reply.
  if (event.index >= 0 && event.index < static_cast<int>(controls.size())) {
    TControl& control = *controls[static_cast<std::size_t>(event.index)];
    using TKind = plat::TFormEvent::TKind;
    try {
      if (event.kind == TKind::kChecked && control.kind == TControlKind::kCheckBox) {
        form.SetChecked(control, event.value != 0);
      } else if (event.kind == TKind::kText && control.kind == TControlKind::kEdit) {
        form.SetText(control, event.text);
      } else if (event.kind == TKind::kSelected && control.kind == TControlKind::kComboBox &&
                 event.value >= -1 && event.value < static_cast<int>(control.items.size())) {
        // The range is checked before the call: with three items, -1 to 2 are passed on and 3 is
        // ignored.
        form.Select(control, event.value);
      } else if (event.kind == TKind::kEntered && control.kind == TControlKind::kComboBox) {
        form.Enter(control);
      } else if (event.kind == TKind::kPressed && &control == &form.button_ok) {
        const TOkResult ok = form.Ok();
        if (ok.message) {
          reply.error = *ok.message;
        } else {
          // Saving comes before the close flag, so when save throws, the reply carries the error
          // and the form stays open with the user's entries.
          save(ok.writes);
          reply.close = true;
        }
      } else if (event.kind == TKind::kPressed && &control == &form.button_cancel) {
        reply.close = true;
      }
    } catch (const std::exception& e) {
      reply.error = e.what();
      reply.close = false;
    }
  }
  // Copied after the event, even an ignored or failed one, so the reply shows the form as it now
  // stands, including changes to controls other than the event's own.
  reply.controls = FormControls(form);
  return reply;
}

}  // namespace till::tillparams
