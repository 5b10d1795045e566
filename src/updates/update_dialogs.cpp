/*
 * Builds the update messages and hands them to the shell's dialog facility, whose callbacks decide
 * about the restart. The plain notice ignores its answer, the ready dialog restarts only when
 * answer_confirms accepts it, and the mandatory one restarts on whatever answer arrives. The
 * restart callbacks own an app handle, because the show functions return before the answer comes.
 */
#include "updates/update_dialogs.hpp"

#include <utility>

namespace velmora::updates {

using platform::DialogAnswer;
using platform::DialogKind;
using platform::MessageDialogSpec;

std::string update_ready_text(const std::string& version) {
  return "Velmora Deveri'ün yeni sürümü (" + version + ") hazır. Yeniden başlatınca açılır.";
}

std::string mandatory_update_text(const std::string& version) {
  return "Velmora Deveri'ün önemli bir güncellemesi (" + version + ") yüklendi. Uygulama şimdi yeniden başlayacak.";
}

bool answer_confirms(const DialogAnswer& answer, const std::optional<std::string>& ok_label) {
  switch (answer.kind) {
    case DialogAnswer::Kind::yes:
    case DialogAnswer::Kind::ok:
      return true;
    case DialogAnswer::Kind::custom:
      return answer.text == ok_label.value_or("Ok");
    case DialogAnswer::Kind::no:
    case DialogAnswer::Kind::cancel:
      return false;
  }
  return false;
}

void show_info_dialog(const platform::AppHandle& app, const std::string& text) {
  MessageDialogSpec spec{kInfoDialogTitle, text, DialogKind::info, kInfoDialogButton, std::nullopt};
  (void)app->dialogs().show(std::move(spec), [](DialogAnswer) {});
}

void show_update_ready_dialog(const platform::AppHandle& app, const std::string& version) {
  MessageDialogSpec spec{kReadyDialogTitle, update_ready_text(version), DialogKind::info, kRestartButton, kLaterButton};
  // Copied out before spec is moved into show, since the callback later compares a custom answer
  // with this same label: "Yeniden başlat" confirms, "Sonra" does not.
  std::optional<std::string> ok_label = spec.ok_label;
  (void)app->dialogs().show(std::move(spec), [app, ok_label](DialogAnswer answer) {
    restart_if_confirmed(app, answer_confirms(answer, ok_label));
  });
}

void show_mandatory_update_dialog(platform::AppHandle app, const std::string& version) {
  MessageDialogSpec spec{kMandatoryDialogTitle, mandatory_update_text(version), DialogKind::info, kRestartButton,
                         std::nullopt};
  // Fetched before the capture below moves app away; from then on this handle belongs to the
  // callback.
  auto& dialogs = app->dialogs();
  (void)dialogs.show(std::move(spec),
                     [app = std::move(app)](DialogAnswer answer) { restart_after_mandatory_update(app, answer); });
}

void restart_if_confirmed(platform::AppHandle app, bool confirmed) {
  if (confirmed) app->restart();
}

void restart_after_mandatory_update(platform::AppHandle app, const DialogAnswer&) { app->restart(); }

}  // namespace velmora::updates
