#pragma once
// The update manager's three message dialogs and the answers that restart the application.
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace velmora::updates {

inline constexpr const char* kInfoDialogTitle = "Velmora Deveri";
inline constexpr const char* kInfoDialogButton = "Tamam";
inline constexpr const char* kReadyDialogTitle = "Yeni sürüm hazır";
inline constexpr const char* kRestartButton = "Yeniden başlat";
inline constexpr const char* kLaterButton = "Sonra";
inline constexpr const char* kMandatoryDialogTitle = "Güncelleme yüklendi";

std::string update_ready_text(const std::string& version);
std::string mandatory_update_text(const std::string& version);

// The dialog facility's confirm rule: yes or ok, or a custom answer whose text is the confirm label ("Ok" when
// the dialog has none).
bool answer_confirms(const platform::DialogAnswer& answer, const std::optional<std::string>& ok_label);

// Each returns at once; a dialog that cannot be shown is dropped with its callback.
void show_info_dialog(const platform::AppHandle& app, const std::string& text);
void show_update_ready_dialog(const platform::AppHandle& app, const std::string& version);
void show_mandatory_update_dialog(platform::AppHandle app, const std::string& version);

// Restarts when confirmed; otherwise only lets go of the handle.
void restart_if_confirmed(platform::AppHandle app, bool confirmed);
// Restarts whatever the answer.
void restart_after_mandatory_update(platform::AppHandle app, const platform::DialogAnswer& answer);

}  // namespace velmora::updates
