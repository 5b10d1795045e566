/*
 * Turns page messages into native actions: the dispatcher matches the request's name and runs a
 * handler, which reads the JSON arguments, does the work and answers through the request's
 * responder. The public readers fill the argument records through required and optional, which
 * both end in convert, where JSON type and integer range are checked. Errors travel as Result
 * values, and a handler rejects with the first one before it has any effect. Results of window
 * calls are discarded, so a resolved answer means that the arguments were accepted, not that the
 * action worked.
 */
#include "app/commands.hpp"

#include <limits>
#include <type_traits>
#include <utility>

#include "app/attest.hpp"
#include "app/notifications.hpp"
#include "app/zoom.hpp"
#include "support/text.hpp"

namespace velmora::app {
namespace {

using nlohmann::json;
using platform::Result;

// Longer titles and bodies are cut to these lengths, not refused.
constexpr std::size_t TITLE_CHARS = 120;
constexpr std::size_t BODY_CHARS = 300;

// A zoom_step call without its key gives: invalid args `dir` for command `zoom_step`: missing
// required key.
std::unexpected<platform::Error> argument_error(std::string_view command, std::string_view key,
                                                std::string_view detail) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return platform::fail(std::move(text), platform::ErrorCode::invalid_input);
}

template <class T>
std::string_view type_words() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "an unsigned 32-bit integer";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "a signed 32-bit integer";
  } else {
    // Reading an argument into a type without wording here fails to compile, so a new argument
    // type needs its own branch above.
    static_assert(std::is_same_v<T, std::int64_t>);
    return "a signed 64-bit integer";
  }
}

std::string_view json_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "an integer";
    // The parser stores 1.0 and 1e3 as floats, so both are refused where an integer is expected,
    // although their values are whole.
    case json::value_t::number_float:
      return "a number with a fraction or exponent";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "another JSON value";
  }
}

// Converts one present, non-null member; JSON numbers must be integers within T's range.
template <class T>
Result<T> convert(const json& value, std::string_view command, std::string_view key) {
  const auto wrong_type = [&] {
    std::string detail = "expected ";
    detail.append(type_words<T>()).append(", found ").append(json_kind(value));
    return argument_error(command, key, detail);
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return wrong_type();
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return wrong_type();
    return value.get<bool>();
  } else {
    if (!value.is_number_integer()) return wrong_type();
    bool in_range = false;
    // The parser keeps non-negative integers as unsigned and negative ones as signed, and each is
    // compared in its own form so that nothing wraps before the check. For a 32-bit unsigned
    // target, 4294967296 fails here, while -1 takes the other branch and fails there.
    if (value.is_number_unsigned()) {
      in_range = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else {
      const auto signed_value = value.get<std::int64_t>();
      in_range = std::in_range<T>(signed_value);
    }
    if (!in_range) {
      std::string detail = value.dump();
      detail.append(" is out of range for ").append(type_words<T>());
      return argument_error(command, key, detail);
    }
    return value.get<T>();
  }
}

// Arguments that are not an object give null, so they are reported as a missing key or read as
// absent, depending on the caller. The pointer refers into args and is good only while args lives
// unchanged.
const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A missing key and an explicit null are both errors, but with different texts.
template <class T>
Result<T> required(const json& args, std::string_view command, std::string_view key) {
  const json* value = member(args, key);
  if (value == nullptr) return argument_error(command, key, "missing required key");
  if (value->is_null()) {
    std::string detail = "expected ";
    detail.append(type_words<T>()).append(", found null");
    return argument_error(command, key, detail);
  }
  return convert<T>(*value, command, key);
}

// Missing and null both read as absent; a value of the wrong type is still an error.
template <class T>
Result<std::optional<T>> optional(const json& args, std::string_view command, std::string_view key) {
  const json* value = member(args, key);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto converted = convert<T>(*value, command, key);
  if (!converted) return std::unexpected(converted.error());
  return std::optional<T>(std::move(*converted));
}

// A request without a responder still has its command carried out; the answer is just dropped.
void answer(platform::CommandRequest& request, json value) {
  if (request.responder) request.responder->resolve(std::move(value));
}

void answer_error(platform::CommandRequest& request, const platform::Error& error) {
  if (request.responder) request.responder->reject(error.message);
}

// When this returns true the request has already been rejected, so the caller must return without
// answering again.
bool calling_window_missing(platform::CommandRequest& request) {
  if (request.window) return false;
  if (request.responder) {
    request.responder->reject("command `" + request.name + "` must be called from a window's web view");
  }
  return true;
}

void desktop_notify(const platform::AppHandle& app, platform::CommandRequest& request) {
  auto args = read_notify_args(request.args);
  if (!args) return answer_error(request, args.error());
  const std::string title(support::cut_chars(args->title, TITLE_CHARS));
  const std::string body(support::cut_chars(args->body.value_or(std::string()), BODY_CHARS));
  // With an id, the identifier carries the page's number, so a click can be reported back to the
  // page. Without one, the application's own identifier is used and a click just brings the main
  // window forward.
  if (args->id) {
    post_notification(app, title, body, page_notification_id(*args->id, now_nanos()));
  } else {
    notify(app, title, body);
  }
  // Answered as soon as the notification is handed over; a later failure to post it does not reach
  // the page.
  answer(request, nullptr);
}

void set_badge(platform::CommandRequest& request) {
  if (calling_window_missing(request)) return;
  auto args = read_badge_args(request.args);
  if (!args) return answer_error(request, args.error());
  std::optional<std::int64_t> count;
  // An absent, zero or negative count is passed on as no count: 5 stays 5, while 0 and -3 both
  // become empty.
  if (args->count && *args->count > 0) count = args->count;
  (void)request.window->set_badge_count(count);
  answer(request, nullptr);
}

void set_protected(platform::CommandRequest& request) {
  if (calling_window_missing(request)) return;
  auto args = read_protect_args(request.args);
  if (!args) return answer_error(request, args.error());
  (void)request.window->set_content_protected(args->on);
  answer(request, nullptr);
}

void zoom_step(const platform::AppHandle& app, platform::CommandRequest& request) {
  auto args = read_zoom_step_args(request.args);
  if (!args) return answer_error(request, args.error());
  // Only -1 and 1 are steps. Any other integer, such as 0 or 7, sets the zoom to 1.0 and is not an
  // error.
  if (args->dir == -1) {
    step_zoom(app, false);
  } else if (args->dir == 1) {
    step_zoom(app, true);
  } else {
    set_zoom(app, true, 1.0);
  }
  answer(request, nullptr);
}

void korvat_attest(platform::CommandRequest& request) {
  auto args = read_attest_args(request.args);
  if (!args) return answer_error(request, args.error());
  answer(request, attestation_tag(args->nonce));
}

}  // namespace

// The keys are read in the order title, body, id, and the first bad one ends the reading, so a
// call with several mistakes reports just one. The values are moved out after all three have
// passed.
Result<NotifyArgs> read_notify_args(const json& args) {
  constexpr std::string_view command = "desktop_notify";
  auto title = required<std::string>(args, command, "title");
  if (!title) return std::unexpected(title.error());
  auto body = optional<std::string>(args, command, "body");
  if (!body) return std::unexpected(body.error());
  auto id = optional<std::uint32_t>(args, command, "id");
  if (!id) return std::unexpected(id.error());
  return NotifyArgs{std::move(*title), std::move(*body), *id};
}

Result<BadgeArgs> read_badge_args(const json& args) {
  auto count = optional<std::int64_t>(args, "set_badge", "count");
  if (!count) return std::unexpected(count.error());
  return BadgeArgs{*count};
}

// The record's default of false does not stand in for a missing key: leaving out `on` is an error.
Result<ProtectArgs> read_protect_args(const json& args) {
  auto on = required<bool>(args, "set_protected", "on");
  if (!on) return std::unexpected(on.error());
  return ProtectArgs{*on};
}

// Any signed 32-bit value passes here; what the number means is decided in zoom_step.
Result<ZoomStepArgs> read_zoom_step_args(const json& args) {
  auto dir = required<std::int32_t>(args, "zoom_step", "dir");
  if (!dir) return std::unexpected(dir.error());
  return ZoomStepArgs{*dir};
}

Result<AttestArgs> read_attest_args(const json& args) {
  auto nonce = required<std::string>(args, "korvat_attest", "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  return AttestArgs{std::move(*nonce)};
}

json desktop_info(std::string_view version) {
  // nlohmann's objects keep their keys sorted, so the compact text has them in byte order.
  return json{{"platform", "macos"}, {"version", std::string(version)}};
}

// True means that the name was recognised, even if the command was then rejected for bad
// arguments.
bool command_dispatcher(const platform::AppHandle& app, platform::CommandRequest& request) {
  const std::string_view name = request.name;
  // The length picks the candidates; the bytes decide.
  switch (name.size()) {
    // A new command must go under the case for its exact length, or it is never compared:
    // "set_badge" and "zoom_step" have 9 bytes, "desktop_info" has 12.
    case 9:
      if (name == "set_badge") {
        set_badge(request);
        return true;
      }
      if (name == "zoom_step") {
        zoom_step(app, request);
        return true;
      }
      return false;
    case 12:
      if (name == "desktop_info") {
        answer(request, desktop_info(app->config().version));
        return true;
      }
      return false;
    case 13:
      if (name == "set_protected") {
        set_protected(request);
        return true;
      }
      if (name == "korvat_attest") {
        korvat_attest(request);
        return true;
      }
      return false;
    case 14:
      if (name == "desktop_notify") {
        desktop_notify(app, request);
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace velmora::app
