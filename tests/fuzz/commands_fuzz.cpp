// Reads the input as JSON and hands it to every page-command argument reader: a reader either fails with an error
// that names its command, or returns exactly what the object holds. The nonce reader's result, and the raw input
// as a nonce, must give a tag of 64 lower-case hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/attest.hpp"
#include "app/commands.hpp"

namespace {

using nlohmann::json;
namespace app = velmora::app;

// Aborting is what makes libFuzzer report the input as a crash and save it. Since this never
// returns, callers can dereference right after a failed check.
[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// The nonce is printed when the length is wrong, the tag itself when a character is, because the
// tag then shows the bad digit.
void check_tag(const std::string& tag, const std::string& nonce) {
  if (tag.size() != 64) fail("attestation tag is not 64 characters", nonce);
  for (const char c : tag)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) fail("attestation tag is not lower-case hex", tag);
}

// A template because each reader returns its own result type; only the boolean test and
// error().message are needed.
template <class Result>
void check_error(const Result& result, std::string_view command, const json& args) {
  if (result) return;
  const std::string& message = result.error().message;
  // The backticks are part of the search, so a longer name that merely contains the command does
  // not count: set_badge must appear as `set_badge`.
  if (!message.starts_with("invalid args `") || message.find("`" + std::string(command) + "`") == std::string::npos)
    fail("error does not name the command", message + "\nargs: " + args.dump());
}

// A present, non-null member, or none.
const json* member(const json& args, const char* key) {
  // Absent and null both give nullptr, so a reader must treat them alike. The pointer refers into
  // args and is valid only while args lives.
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

void check_readers(const json& args) {
  // With the replace handler, dump substitutes invalid UTF-8 instead of throwing.
  const std::string dump = args.dump(-1, ' ', false, json::error_handler_t::replace);

  const auto notify = app::read_notify_args(args);
  check_error(notify, "desktop_notify", args);
  if (notify) {
    const json* title = member(args, "title");
    if (!title || !title->is_string() || title->get_ref<const std::string&>() != notify->title)
      fail("notify title is not the member", dump);
    const json* body = member(args, "body");
    // Presence is compared first, so both sides are dereferenced only when both exist.
    if (notify->body.has_value() != (body != nullptr) || (body && body->get_ref<const std::string&>() != *notify->body))
      fail("notify body is not the member", dump);
    const json* id = member(args, "id");
    // Compared as 64-bit values, so an id of 4294967297 cut down to 1 would be caught.
    if (notify->id.has_value() != (id != nullptr) || (id && id->get<std::int64_t>() != std::int64_t{*notify->id}))
      fail("notify id is not the member", dump);
  }

  const auto badge = app::read_badge_args(args);
  check_error(badge, "set_badge", args);
  if (badge) {
    const json* count = member(args, "count");
    if (badge->count.has_value() != (count != nullptr)) fail("badge count presence differs", dump);
    // Comparing decimal text catches wrap-around: 18446744073709551615 read as -1 gives "-1",
    // which differs. A float such as 3.0 is not an integer here, so accepting it fails.
    if (count && (!count->is_number_integer() || count->dump() != std::to_string(*badge->count)))
      fail("badge count is not the member", dump);
  }

  const auto protect = app::read_protect_args(args);
  check_error(protect, "set_protected", args);
  if (protect) {
    const json* on = member(args, "on");
    if (!on || !on->is_boolean() || on->get<bool>() != protect->on) fail("protect flag is not the member", dump);
  }

  const auto zoom = app::read_zoom_step_args(args);
  check_error(zoom, "zoom_step", args);
  if (zoom) {
    const json* dir = member(args, "dir");
    if (!dir || !dir->is_number_integer() || dir->dump() != std::to_string(zoom->dir))
      fail("zoom direction is not the member", dump);
  }

  const auto attest = app::read_attest_args(args);
  check_error(attest, "korvat_attest", args);
  if (attest) {
    const json* nonce = member(args, "nonce");
    if (!nonce || !nonce->is_string() || nonce->get_ref<const std::string&>() != attest->nonce)
      fail("nonce is not the member", dump);
    check_tag(app::attestation_tag(attest->nonce), attest->nonce);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Runs before parsing, so bytes that are not JSON still exercise the tag.
  check_tag(app::attestation_tag(input), std::string(input));

  // With exceptions off, a syntax error yields a discarded value rather than a throw.
  const json args = json::parse(input, nullptr, false);
  // Non-objects go in too: the readers must refuse them with an error, not throw.
  if (!args.is_discarded()) check_readers(args);
  return 0;
}
