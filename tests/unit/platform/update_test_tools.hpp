#pragma once
// Helpers of the updater and install tests: temporary folders, shell commands, a minisign key made at test
// time, tar.gz archives written with libarchive, and a listing of a folder tree.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output
};
CommandResult run_command(const std::string& command);
std::string shell_quote(const std::string& text);

std::string base64(const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0644);

// A fresh key pair from the minisign tool (no password), kept in a temporary folder.
class MinisignKey {
 public:
  MinisignKey();
  std::string public_key_base64() const;  // Base64 of the public-key file, as the configuration holds it
  std::string sign_base64(const std::vector<std::uint8_t>& bytes) const;  // Base64 of the .minisig file

 private:
  TempDir dir_;
};

// tar.gz written with libarchive's write API; entries exactly as given, malicious ones included.
class TarGz {
 public:
  TarGz& file(const std::string& path, const std::string& content, unsigned mode = 0644);
  TarGz& folder(const std::string& path, unsigned mode = 0755);
  TarGz& symlink(const std::string& path, const std::string& target);
  TarGz& hardlink(const std::string& path, const std::string& target);
  TarGz& device(const std::string& path);  // a character device
  TarGz& fifo(const std::string& path);
  std::vector<std::uint8_t> bytes() const;

 private:
  struct Entry {
    std::string path, content, link;
    unsigned type = 0, mode = 0;
    bool hard = false;
  };
  std::vector<Entry> entries_;
};

// A bundle with an executable "bin/app" that prints `version`, and a data file.
TarGz bundle_archive(const std::string& version);
void make_bundle(const std::filesystem::path& dir, const std::string& version);

// One line per entry below `root`, sorted: path, type, mode and content or link target.
std::string tree_listing(const std::filesystem::path& root);

}  // namespace velmora::test
