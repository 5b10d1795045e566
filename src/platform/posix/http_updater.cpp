/*
 * Finds, checks and applies a newer release, driven by a JSON manifest. The factory validates the
 * configuration once and hands back an updater; check() turns the manifest into a release
 * description or an empty result, and download_and_install() takes such a description and passes
 * the verified bytes on to install_bundle. Both go through fetch, which runs one blocking libcurl
 * transfer whose callbacks fill a Transfer on its stack. Failures travel back as error results,
 * and an HTTP error status counts as a completed fetch that the caller has to judge.
 */
#include "platform/posix/http_updater.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/bundle_install.hpp"
#include "support/minisign.hpp"
#include "support/semver.hpp"

namespace velmora::platform::posix {

namespace {

using support::SemVer;

// Global libcurl setup must be finished before a handle is made, and it may not be thread-safe, so
// concurrent first fetches wait here until one of them has done it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Strings handed out by the libcurl URL functions come from its allocator and must go back through
// curl_free, not delete.
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// Copies one URL component out of libcurl's buffer before that buffer is freed. A component the
// URL does not have gives nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> text(raw);
  return std::string(text.get());
}

// Decides from the text alone, with no name lookup, so a host name that merely resolves to a
// loopback address is refused. The parameter is taken by value because it is lowercased and may
// lose its brackets.
bool is_loopback_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // A URL carries an IPv6 host in brackets, which inet_pton rejects: "[::1]" has 5 characters, and
  // substr(1, 3) leaves "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The standard reason phrases (RFC 9110), for answers whose status line carries none (HTTP/2 and later).
std::string_view standard_reason(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // An empty phrase makes status_text give the number alone, so 418 without a reason from the
    // server reads "418".
    default:
      return "";
  }
}

struct Response {
  long status = 0;
  std::string reason;
  std::vector<std::uint8_t> body;

  std::string status_text() const {
    std::string text = std::to_string(status);
    const std::string_view phrase = reason.empty() ? standard_reason(status) : std::string_view(reason);
    if (!phrase.empty()) text += " " + std::string(phrase);
    return text;
  }
};

// State shared by fetch and the two callbacks, reached through their user pointer. It must stay at
// one address until curl_easy_perform returns.
struct Transfer {
  Response response;
  std::size_t max_bytes = 0;
  bool too_big = false;
};

// Called once per received chunk. The limit is tested before the chunk is stored, so the body
// never grows past max_bytes: with a limit of 1048576 and 1048000 bytes held, a chunk of 1000
// would make 1049000 and is refused.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->response.body.size() + n > transfer->max_bytes) {
    // libcurl reports the abort only as a write error, so this flag is what lets fetch name the
    // real cause.
    transfer->too_big = true;
    return 0;  // aborts the transfer
  }
  transfer->response.body.insert(transfer->response.body.end(), data, data + n);
  return n;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found"); a redirect starts a new one.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The header data is not null-terminated, so the view has to carry its length.
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    transfer->response.reason.clear();
    // Bytes kept from an earlier answer must not be mixed into the final one or count towards its
    // limit.
    transfer->response.body.clear();
    const auto first = line.find(' ');
    // The phrase starts after the second space. In "HTTP/1.1 404 Not Found" the spaces are at 8
    // and 12, so it begins at 13; a line with no second space leaves the reason empty and
    // status_text falls back to the standard table.
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      std::string_view phrase = line.substr(second + 1);
      while (!phrase.empty() && (phrase.back() == '\r' || phrase.back() == '\n')) phrase.remove_suffix(1);
      transfer->response.reason = std::string(phrase);
    }
  }
  // Returning anything other than the full count would make libcurl abort the transfer.
  return n;
}

// curl_easy_setopt is variadic and converts nothing, so T is passed on exactly as deduced. Numeric
// options must therefore arrive as long or curl_off_t, hence the L suffixes and casts in fetch.
template <class T>
void set(CURL* curl, CURLoption option, T value) {
  curl_easy_setopt(curl, option, value);
}

// Succeeds for any HTTP status once the transfer completes. The `what` text opens each error
// message, so the user can tell a manifest failure from an archive failure.
Result<Response> fetch(const std::string& url, const char* accept, std::size_t max_bytes,
                       std::chrono::milliseconds connect_timeout, std::chrono::milliseconds timeout,
                       const std::string& user_agent, const std::string& what) {
  // Covers the first address only; redirect targets are held to https by the protocol options set
  // below.
  if (!is_acceptable_update_url(url)) return fail(what + " address is not https: " + url, ErrorCode::invalid_input);
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(what + " request failed: cannot start libcurl");
  Transfer transfer;
  transfer.max_bytes = max_bytes;
  // libcurl keeps only a pointer to this list, as it does with the error buffer and the Transfer,
  // so all three must outlive the transfer.
  std::unique_ptr<curl_slist, CurlListDeleter> headers(
      curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  set(c, CURLOPT_URL, url.c_str());
  set(c, CURLOPT_PROTOCOLS_STR, "http,https");
  set(c, CURLOPT_FOLLOWLOCATION, 1L);
  set(c, CURLOPT_MAXREDIRS, 5L);
  set(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");  // a redirect never leaves TLS
  set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  set(c, CURLOPT_NOSIGNAL, 1L);
  set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  set(c, CURLOPT_USERAGENT, user_agent.c_str());
  set(c, CURLOPT_HTTPHEADER, headers.get());
  set(c, CURLOPT_ERRORBUFFER, error_text);
  set(c, CURLOPT_WRITEFUNCTION, on_body);
  set(c, CURLOPT_WRITEDATA, &transfer);
  set(c, CURLOPT_HEADERFUNCTION, on_header);
  set(c, CURLOPT_HEADERDATA, &transfer);
  const CURLcode rc = curl_easy_perform(c);
  // Has to come before the general error test, since both cases also leave rc different from
  // CURLE_OK. libcurl stops early when the announced length is too large; on_body catches bodies
  // that announce none.
  if (transfer.too_big || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(what + " is larger than " + std::to_string(max_bytes) + " bytes");
  if (rc != CURLE_OK) {
    // libcurl does not fill the error buffer for every failure, so the generic text for the code
    // stands in when it is empty.
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return fail(what + " request failed: " + detail, ErrorCode::unavailable);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  // The move is explicit because a member of a local is not moved implicitly; without it a body of
  // up to max_bytes would be copied.
  return std::move(transfer.response);
}

// A value of another type is treated like a missing key: {"version": 2} gives nullopt, not an
// exception.
std::optional<std::string> string_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

class HttpUpdater final : public Updater {
 public:
  HttpUpdater(std::string endpoint, std::string pubkey, std::string current_text, SemVer current,
              std::filesystem::path bundle_dir, UpdaterLimits limits)
      : endpoint_(std::move(endpoint)),
        pubkey_(std::move(pubkey)),
        current_text_(std::move(current_text)),
        current_(std::move(current)),
        bundle_dir_(std::move(bundle_dir)),
        limits_(limits),
        user_agent_("velmora-deveri/" + current_text_) {}

  // An empty optional means there is nothing to install, which is distinct from an error. It
  // results from status 204 and from a manifest version that is not newer.
  Result<std::optional<UpdateRelease>> check() override {
    auto response = fetch(endpoint_, "application/json", limits_.max_manifest_bytes, limits_.connect_timeout,
                          limits_.manifest_timeout, user_agent_, "Update manifest");
    if (!response) return std::unexpected(response.error());
    if (response->status == 204) return std::optional<UpdateRelease>{};
    if (response->status < 200 || response->status > 299)
      return fail("Manifest request failed with status: " + response->status_text());
    // The final false turns off exceptions; malformed text comes back as a discarded value, tested
    // next.
    auto manifest = nlohmann::json::parse(response->body.begin(), response->body.end(), nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return fail("Update manifest is not a JSON object");
    auto version_text = string_at(manifest, "version");
    if (!version_text) return fail("Update manifest has no version");
    auto version = SemVer::parse(*version_text);
    if (!version) return fail("Update manifest version is not a semantic version: " + *version_text);
    // Strictly newer only, so an equal or older version on the server never leads to a reinstall
    // or a downgrade.
    if (!(current_ < *version)) return std::optional<UpdateRelease>{};

    // The url and signature may sit under the platform's entry or at the top level. Once a
    // platform entry is an object it is the sole source: if it lacks either field, the check fails
    // without falling back to the top level.
    const nlohmann::json* source = &manifest;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object()) {
      if (auto entry = platforms->find(kUpdatePlatformKey); entry != platforms->end() && entry->is_object())
        source = &*entry;
    }
    auto url = string_at(*source, "url");
    auto signature = string_at(*source, "signature");
    if (!url || !signature)
      return fail(std::string("Update manifest has no url and signature for ") + kUpdatePlatformKey);
    if (!is_acceptable_update_url(*url)) return fail("Update archive address is not https: " + *url);

    UpdateRelease release;
    release.version = *version_text;
    release.download_url = *url;
    release.signature = *signature;
    release.notes = string_at(manifest, "notes");
    release.pub_date = string_at(manifest, "pub_date");
    // Must stay last: `source` points into the manifest, and notes and pub_date are read from it
    // just above.
    release.manifest = std::move(manifest);
    return std::optional<UpdateRelease>(std::move(release));
  }

  Status download_and_install(const UpdateRelease& release) override {
    auto response = fetch(release.download_url, "application/octet-stream", limits_.max_archive_bytes,
                          limits_.connect_timeout, limits_.download_timeout, user_agent_, "Update archive");
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
      return fail("Download request failed with status: " + response->status_text());
    // Nothing touches the disk before the signature holds; the verified buffer is the one unpacked.
    const std::span<const std::uint8_t> bytes(response->body);
    // The key comes from the updater's configuration while the signature comes from the manifest,
    // so a manifest cannot bring its own key. `bytes` only views the response body, which
    // therefore has to live until install_bundle returns.
    if (auto verified = support::minisign::verify(pubkey_, release.signature, bytes); !verified)
      return fail("Update signature is not valid: " + verified.error().message);
    return install_bundle(bytes, bundle_dir_);
  }

 private:
  std::string endpoint_;
  std::string pubkey_;
  std::string current_text_;
  SemVer current_;
  std::filesystem::path bundle_dir_;
  UpdaterLimits limits_;
  // Built from current_text_ in the constructor, so it must stay declared after that member:
  // members are initialised in declaration order.
  std::string user_agent_;
};

}  // namespace

Result<std::filesystem::path> installed_bundle_dir(const std::filesystem::path& exe) {
  // Normalising resolves "." and ".." in the text without touching the disk, so symbolic links are
  // not followed.
  const auto folder = exe.lexically_normal().parent_path();
  if (!exe.is_absolute() || folder.filename() != "bin")
    return fail("the program is not in the bin folder of an installed bundle: " + exe.string(), ErrorCode::not_found);
  // A shared prefix (/usr, /usr/local, /opt...) belongs to the system's package manager, never to us.
  const auto bundle = folder.parent_path();
  // A bundle directly under the root is refused: /usr/bin/tool gives /usr, whose parent is the
  // root. /usr/local has /usr as its parent and needs its own test. /opt/app/bin/tool gives
  // /opt/app and passes.
  if (bundle.parent_path() == bundle.root_path() || bundle == "/usr/local")
    return fail("the program lives in a shared prefix, not in a bundle of its own: " + exe.string(),
                ErrorCode::not_found);
  return bundle;
}

// Parsing with libcurl's own URL code keeps this test from mistaking a user name before an "@" for
// the host. With flags 0 no scheme is guessed, so an address without one is refused.
bool is_acceptable_update_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = url_part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  if (*scheme == "https") return true;
  return *scheme == "http" && is_loopback_host(*host);
}

// Everything the updater depends on is checked here, so a bad block fails at creation with
// invalid_input, not at the first check. bundle_dir is passed on unchecked.
Result<std::unique_ptr<Updater>> make_http_updater(const nlohmann::json& updater_block, std::string current_version,
                                                   std::filesystem::path bundle_dir, UpdaterLimits limits) {
  if (!updater_block.is_object()) return fail("updater configuration is not an object", ErrorCode::invalid_input);
  auto endpoints = updater_block.find("endpoints");
  if (endpoints == updater_block.end() || !endpoints->is_array() || endpoints->empty() ||
      !endpoints->front().is_string())
    return fail("updater configuration has no endpoint", ErrorCode::invalid_input);
  // Only the first endpoint is used; later ones are neither validated nor tried.
  auto endpoint = endpoints->front().get<std::string>();
  if (!is_acceptable_update_url(endpoint))
    return fail("updater endpoint is not https: " + endpoint, ErrorCode::invalid_input);
  auto pubkey = string_at(updater_block, "pubkey");
  if (!pubkey || pubkey->empty()) return fail("updater configuration has no public key", ErrorCode::invalid_input);
  auto current = SemVer::parse(current_version);
  if (!current) return fail("running version is not a semantic version: " + current_version, ErrorCode::invalid_input);
  // The strings are moved only now because the error messages above still need them.
  return std::unique_ptr<Updater>(std::make_unique<HttpUpdater>(std::move(endpoint), std::move(*pubkey),
                                                                std::move(current_version), std::move(*current),
                                                                std::move(bundle_dir), limits));
}

}  // namespace velmora::platform::posix
