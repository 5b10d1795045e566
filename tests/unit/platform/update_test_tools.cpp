/*
 * Builds the material the updater tests feed in and inspects what comes out. Commands run through
 * the shell with standard output captured, and signing goes that way too, with the key files kept
 * in a temporary folder that lives as long as the key object. Archives are collected as a list of
 * entries and turned into bytes on request. The same small bundle can be made as an archive or as
 * a folder, and a folder can be flattened to text for comparison before and after.
 */
#include "update_test_tools.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so it needs a modifiable buffer.
  std::string pattern = (fs::temp_directory_path() / "velmora-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit status and reports -1, the same as a failed popen.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Inside single quotes the shell treats no character specially, so only the quote itself needs
// work: close, add an escaped quote, reopen. The text it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string base64(const std::string& bytes) {
  // The length counts the terminating NUL: 3 bytes need 5 here and leave 4 after the resize.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const fs::path& path, const std::string& bytes, unsigned mode) {
  fs::create_directories(path.parent_path());
  {
    // The inner scope closes the stream, so the bytes are flushed before the mode changes. The
    // explicit chmod gives the exact mode whatever the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

MinisignKey::MinisignKey() {
  const auto dir = shell_quote(dir_.path().string());
  auto made = run_command("minisign -G -W -p " + dir + "/pub -s " + dir + "/sec >/dev/null 2>&1 </dev/null");
  if (made.exit_code != 0) throw std::runtime_error("minisign -G failed");
}

std::string MinisignKey::public_key_base64() const { return base64(read_file(dir_.path() / "pub")); }

// The message and signature files have fixed names, so each call overwrites the last; the result
// is read back before returning.
std::string MinisignKey::sign_base64(const std::vector<std::uint8_t>& bytes) const {
  const auto message = dir_.path() / "message";
  write_file(message, std::string(bytes.begin(), bytes.end()));
  const auto dir = shell_quote(dir_.path().string());
  auto signed_ = run_command("minisign -S -s " + dir + "/sec -m " + dir + "/message -x " + dir +
                             "/message.minisig -t 'test release' >/dev/null 2>&1 </dev/null");
  if (signed_.exit_code != 0) throw std::runtime_error("minisign -S failed");
  return base64(read_file(dir_.path() / "message.minisig"));
}

TarGz& TarGz::file(const std::string& path, const std::string& content, unsigned mode) {
  entries_.push_back({path, content, "", AE_IFREG, mode, false});
  return *this;
}
TarGz& TarGz::folder(const std::string& path, unsigned mode) {
  entries_.push_back({path, "", "", AE_IFDIR, mode, false});
  return *this;
}
TarGz& TarGz::symlink(const std::string& path, const std::string& target) {
  entries_.push_back({path, "", target, AE_IFLNK, 0777, false});
  return *this;
}
TarGz& TarGz::hardlink(const std::string& path, const std::string& target) {
  // The type says regular file, so the flag alone tells a hard link apart in bytes().
  entries_.push_back({path, "", target, AE_IFREG, 0644, true});
  return *this;
}
TarGz& TarGz::device(const std::string& path) {
  entries_.push_back({path, "", "", AE_IFCHR, 0666, false});
  return *this;
}
TarGz& TarGz::fifo(const std::string& path) {
  entries_.push_back({path, "", "", AE_IFIFO, 0644, false});
  return *this;
}

namespace {

la_ssize_t append_bytes(archive*, void* user, const void* data, std::size_t size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

std::vector<std::uint8_t> TarGz::bytes() const {
  std::vector<std::uint8_t> out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Leaves the last block unpadded, so the output ends where the gzip stream does.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append_bytes, nullptr);
  for (const auto& e : entries_) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(entry, 1700000000, 0);
    // Tested first because a hard link also carries AE_IFREG; it stores a target and no data.
    if (e.hard) {
      archive_entry_set_hardlink(entry, e.link.c_str());
      archive_entry_set_size(entry, 0);
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.link.c_str());
    } else if (e.type == AE_IFCHR) {
      archive_entry_set_rdev(entry, makedev(1, 3));
    } else {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing pushes the remaining compressed data through append_bytes into out, so it must come
  // before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Has the same paths and file contents as make_bundle(), so a v2 archive and a v1 folder differ in
// their version text. Change the two together.
TarGz bundle_archive(const std::string& version) {
  TarGz tar;
  tar.folder("./")
      .folder("./bin")
      .file("./bin/app", "#!/bin/sh\necho " + version + "\n", 0755)
      .folder("./share")
      .file("./share/data.txt", "data of " + version + "\n")
      .symlink("./share/app-link", "../bin/app");
  return tar;
}

void make_bundle(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir / "bin");
  write_file(dir / "bin/app", "#!/bin/sh\necho " + version + "\n", 0755);
  write_file(dir / "share/data.txt", "data of " + version + "\n");
  fs::create_symlink("../bin/app", dir / "share/app-link");
}

// Uses lstat so that a link is listed as itself, not as its target. Sorting is needed because
// directory order is unspecified. A walk error ends the loop early, and a missing root gives an
// empty string.
std::string tree_listing(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string line = it->path().lexically_relative(root).string() + " ";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      line += "dir " + std::string(mode);
    } else if (S_ISLNK(st.st_mode)) {
      line += "link -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      line += "file " + std::string(mode) + " " + read_file(it->path());
    } else {
      line += "other";
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace velmora::test
