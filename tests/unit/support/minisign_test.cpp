// Signatures made by the real minisign tool at test time, in a temporary folder; no key is ever kept.
#include "support/minisign.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Handed to posix_spawnp below, so the child runs with this process's environment. POSIX requires
// the program to declare this variable itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace minisign = velmora::support::minisign;

// A folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer. path_ is set only when
  // the folder was made. An empty path() is therefore the sign of failure, and make_material
  // checks it before use.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-minisign-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. The empty
  // check skips the removal when no folder was made.
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // Not copyable, because two objects with the same path would each remove the folder, the first
  // while the other still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a fixed argument vector (no shell), stdin from /dev/null and output into a log file; returns the exit
// status, or -1 when the program could not be started or did not exit normally.
class Spawned {
 public:
  // argv is taken by value because posix_spawnp wants writable char pointers. args points into
  // these strings, so argv must stay unchanged until the spawn call returns.
  Spawned(std::vector<std::string> argv, const fs::path& log) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    // O_APPEND lets several runs share one log without overwriting each other, so a failure
    // message can show the output of the earlier runs too.
    posix_spawn_file_actions_addopen(&actions_, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added. Descriptor 1 must already be the log when it
    // is duplicated onto 2, or stderr would go to the parent's stdout instead.
    posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // The argument array has to end with a null pointer, which is how the callee finds its length.
    args.push_back(nullptr);
    // The p variant looks the program up in PATH. After a failed spawn the content of pid_ is
    // unspecified, so it is set back to -1, which makes wait() skip waitpid and report -1.
    if (posix_spawnp(&pid_, args[0], &actions_, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  // Waits first, so a child is reaped even if the caller never asked for its status, and does not
  // outlive the object.
  ~Spawned() {
    wait();
    posix_spawn_file_actions_destroy(&actions_);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  // Can be called more than once: the first call reaps the child, stores the status and clears
  // pid_, and later calls, including the one from the destructor, return the stored value.
  int wait() {
    if (pid_ > 0) {
      int status = 0;
      // A signal handler can interrupt waitpid before the child ends; EINTR means try again, not
      // failure.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      // A child ended by a signal has no exit status, so it is reported as -1, which callers see
      // as non-zero like any other failure.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return status_;
  }

 private:
  posix_spawn_file_actions_t actions_{};
  pid_t pid_ = -1;
  int status_ = -1;
};

// Reads byte for byte, with no newline translation. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string base64(std::string_view bytes) {
  // The length macro counts the terminating NUL that sodium_bin2base64 writes. For 3 bytes it
  // gives 5: four characters and the NUL, which the resize below cuts off.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Strict decoding: no characters are ignored, and with no end pointer the whole text must be
// valid, padding included. Malformed text gives an empty string, the same result as empty input.
std::string unbase64(std::string_view text) {
  // Decoded data is never longer than its Base64 text, so the text size is a sufficient buffer; it
  // is cut to the real length after decoding.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(length);
  return out;
}

// A final newline does not produce an extra empty line: "a\nb\n" gives two lines. A carriage
// return stays part of its line.
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Ends every line with a newline, the last one too, so it restores exactly what lines_of split as
// long as the file ended in a newline.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + '\n';
  return out;
}

// Applies edit to the decoded bytes of line `index` of a Base64-wrapped file and wraps it again.
std::string edit_line_bytes(const std::string& file_base64, std::size_t index,
                            const std::function<void(std::string&)>& edit) {
  // There are two Base64 layers: the outer one wraps the whole file, the inner one is the single
  // line. Both are undone here and redone after the edit, so the result is well-formed Base64 and
  // only the edited content is wrong. at() throws if the file has no such line.
  auto lines = lines_of(unbase64(file_base64));
  std::string bytes = unbase64(lines.at(index));
  edit(bytes);
  lines.at(index) = base64(bytes);
  return base64(join_lines(lines));
}

// Works on whole text lines, so edit may also add, remove or reorder them. Only the outer Base64
// layer is undone and redone; a key or signature line stays in its encoded form.
std::string edit_lines(const std::string& file_base64, const std::function<void(std::vector<std::string>&)>& edit) {
  auto lines = lines_of(unbase64(file_base64));
  edit(lines);
  return base64(join_lines(lines));
}

// Everything the cases start from. The file contents are held here as strings, so they outlive the
// temporary folder. When error is set, the key and signature fields are empty.
struct Material {
  std::string key;        // Base64 of the public-key file
  std::string other_key;  // a second, unrelated key pair
  std::string prehashed;  // Base64 of the .minisig files for `data`
  std::string legacy;
  std::string empty_signature;  // prehashed signature of an empty file
  std::string data;
  std::string error;  // set when the tool could not make the material
};

Material make_material() {
  Material m;
  // Returns 1 when the library was already initialised, so only a negative value is a failure.
  if (sodium_init() < 0) {
    m.error = "libsodium did not start";
    return m;
  }
  // Must outlive every run and read below. When it goes out of scope the secret keys are deleted
  // with the folder; nothing copies them into the result.
  TempDir dir;
  if (dir.path().empty()) {
    m.error = "no temporary folder";
    return m;
  }
  const fs::path log = dir.path() / "log";
  // Keeps the first error only, since later commands often fail just because an earlier one did.
  // They still run, but their messages are dropped.
  const auto run = [&](std::vector<std::string> argv) {
    // Copied before argv is moved into Spawned, because the message below still needs it.
    const std::string line = argv[1];
    if (Spawned(std::move(argv), log).wait() != 0 && m.error.empty()) {
      m.error = "minisign " + line + " failed: " + read_file(log);
    }
  };
  const auto p = [&](const char* name) { return (dir.path() / name).string(); };
  // The explicit length 2 is needed: built from a plain C string, the last part would stop at the
  // NUL and be empty. The data is 30 + 3000 + 2 = 3032 bytes and ends in bytes that are not text,
  // so treating it as a C string would show up.
  m.data = "Velmora Deveri update archive\n" + std::string(3000, '\x5A') + std::string("\0\xFF", 2);
  write_file(p("data"), m.data);
  write_file(p("empty"), "");
  // -W makes a key without a password. Otherwise the tool would ask for one, and stdin is
  // /dev/null.
  run({"minisign", "-G", "-W", "-p", p("pub"), "-s", p("sec")});
  run({"minisign", "-G", "-W", "-p", p("pub2"), "-s", p("sec2")});
  run({"minisign", "-S", "-s", p("sec"), "-m", p("data"), "-x", p("data.minisig"), "-t",
       "timestamp:1700000000\tfile:data"});
  // -l asks for the legacy format, which signs the data itself rather than its hash.
  run({"minisign", "-S", "-l", "-s", p("sec"), "-m", p("data"), "-x", p("data.legacy")});
  run({"minisign", "-S", "-s", p("sec"), "-m", p("empty"), "-x", p("empty.minisig")});
  // Returns before any output file is read, so a failed run never yields partly filled material.
  if (!m.error.empty()) return m;
  m.key = base64(read_file(p("pub")));
  m.other_key = base64(read_file(p("pub2")));
  m.prehashed = base64(read_file(p("data.minisig")));
  m.legacy = base64(read_file(p("data.legacy")));
  m.empty_signature = base64(read_file(p("empty.minisig")));
  return m;
}

// The static is built on first use and shared by all tests in the process, so the tool runs once
// and not for each case. It is const; cases change their own copies.
const Material& material() {
  static const Material m = make_material();
  return m;
}

// A view, not a copy: the string must stay alive and unchanged while the span is in use.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One row of the table. name becomes part of the test name, so it must be unique and hold only
// letters, digits and underscores.
struct VerifyCase {
  const char* name;
  // Builds the (key, signature, data) triple from the material.
  std::function<void(const Material&, std::string& key, std::string& signature, std::string& data)> make;
  const char* error;  // nullptr: verifies; otherwise a part of the expected error text
};

class MinisignVerify : public testing::TestWithParam<VerifyCase> {};

// Each case starts from a valid prehashed triple and make changes only what it needs. Whatever a
// case leaves alone is therefore known to be good, and the expected error text shows which check
// refused the rest.
TEST_P(MinisignVerify, Case) {
  const Material& m = material();
  ASSERT_TRUE(m.error.empty()) << m.error;
  const VerifyCase& c = GetParam();
  std::string key = m.key;
  std::string signature = m.prehashed;
  std::string data = m.data;
  c.make(m, key, signature, data);
  const auto result = minisign::verify(key, signature, bytes_of(data));
  if (c.error == nullptr) {
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(result.has_value()) << result.error().message;
  } else {
    // Has to be ASSERT: with a value present, the error() call on the next line would not be
    // allowed.
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
  }
}

using S = std::string;
// Returns an edit that inverts the lowest bit of one byte. XOR with 1 changes any value, so the
// edit can never be a no-op, and at() throws if the line is too short.
const auto flip = [](std::size_t at) { return [at](S& bytes) { bytes.at(at) = static_cast<char>(bytes.at(at) ^ 1); }; };

INSTANTIATE_TEST_SUITE_P(
    Table, MinisignVerify,
    testing::Values(
        VerifyCase{"prehashed", [](const Material&, S&, S&, S&) {}, nullptr},
        VerifyCase{"legacy", [](const Material& m, S&, S& sig, S&) { sig = m.legacy; }, nullptr},
        VerifyCase{"empty_data",
                   [](const Material& m, S&, S& sig, S& data) {
                     // Signature and data must change together, as this signature covers zero
                     // bytes.
                     sig = m.empty_signature;
                     data.clear();
                   },
                   nullptr},
        VerifyCase{"key_file_with_crlf",
                   [](const Material&, S& key, S&, S&) {
                     key = edit_lines(key, [](std::vector<S>& lines) {
                       // The carriage return goes before the newline that join_lines adds, which
                       // turns the file into CRLF form. It must still be accepted.
                       for (auto& line : lines) line += '\r';
                     });
                   },
                   nullptr},
        VerifyCase{"tampered_data", [](const Material&, S&, S&, S& data) { data[10] ^= 1; }, "does not match the data"},
        VerifyCase{"tampered_data_legacy",
                   [](const Material& m, S&, S& sig, S& data) {
                     sig = m.legacy;
                     data.back() ^= 1;
                   },
                   "does not match the data"},
        VerifyCase{"data_truncated", [](const Material&, S&, S&, S& data) { data.pop_back(); },
                   "does not match the data"},
        VerifyCase{"tampered_signature", [](const Material&, S&, S& sig, S&) { sig = edit_line_bytes(sig, 1, flip(30)); },
                   "does not match the data"},
        // Relabelling a prehashed signature as legacy (or back) must not verify.
        VerifyCase{"prehashed_relabelled_legacy",
                   [](const Material&, S&, S& sig, S&) {
                     // The first two bytes of the line name the algorithm: "ED" is prehashed and
                     // "Ed" is legacy. Only the label changes here, so the verifier checks a good
                     // signature in the wrong mode.
                     sig = edit_line_bytes(sig, 1, [](S& b) { b[1] = 'd'; });
                   },
                   "does not match the data"},
        VerifyCase{"legacy_relabelled_prehashed",
                   [](const Material& m, S&, S& sig, S&) {
                     sig = edit_line_bytes(m.legacy, 1, [](S& b) { b[1] = 'D'; });
                   },
                   "does not match the data"},
        VerifyCase{"tampered_trusted_comment",
                   [](const Material&, S&, S& sig, S&) {
                     sig = edit_lines(sig, [](std::vector<S>& lines) { lines[2] = "trusted comment: timestamp:1"; });
                   },
                   "global signature does not match"},
        VerifyCase{"tampered_global_signature",
                   [](const Material&, S&, S& sig, S&) { sig = edit_line_bytes(sig, 3, flip(5)); },
                   "global signature does not match"},
        VerifyCase{"untrusted_comment_is_free",
                   [](const Material&, S&, S& sig, S&) {
                     sig = edit_lines(sig, [](std::vector<S>& lines) { lines[0] = "untrusted comment: anything"; });
                   },
                   nullptr},
        VerifyCase{"key_id_mismatch", [](const Material& m, S& key, S&, S&) { key = m.other_key; },
                   "signature key id does not match the public key"},
        // Another key that claims the signer's key id still fails on the signature itself.
        VerifyCase{"wrong_key_same_id",
                   [](const Material& m, S& key, S&, S&) {
                     // Key and signature lines both start with two algorithm bytes and then eight
                     // key id bytes, hence offset 2 and length 8. With the id copied over, the id
                     // check passes and the failure has to come from the signature.
                     const S signer_id = unbase64(lines_of(unbase64(m.key))[1]).substr(2, 8);
                     key = edit_line_bytes(m.other_key, 1, [&](S& b) { b.replace(2, 8, signer_id); });
                   },
                   "does not match the data"},
        VerifyCase{"key_algorithm_unknown",
                   [](const Material&, S& key, S&, S&) {
                     key = edit_line_bytes(key, 1, [](S& b) { b[1] = 'D'; });
                   },
                   "public key algorithm"},
        VerifyCase{"signature_algorithm_unknown",
                   [](const Material&, S&, S& sig, S&) {
                     sig = edit_line_bytes(sig, 1, [](S& b) { b[0] = 'X'; });
                   },
                   "signature algorithm"},
        VerifyCase{"key_empty", [](const Material&, S& key, S&, S&) { key.clear(); }, "public key"},
        VerifyCase{"signature_empty", [](const Material&, S&, S& sig, S&) { sig.clear(); }, "signature is not"},
        VerifyCase{"key_not_base64", [](const Material&, S& key, S&, S&) { key[7] = '*'; }, "public key is not"},
        VerifyCase{"key_line_break_inside", [](const Material&, S& key, S&, S&) { key.insert(76, "\n"); },
                   "public key is not"},
        VerifyCase{"key_trailing_space", [](const Material&, S& key, S&, S&) { key += ' '; }, "public key is not"},
        VerifyCase{"signature_missing_padding",
                   [](const Material&, S&, S& sig, S&) {
                     while (sig.back() == '=') sig.pop_back();
                     // If the text had padding, removing it already leaves a length that is not a
                     // multiple of 4. Without padding the length is still a multiple of 4, so one
                     // character is dropped: 8 becomes 7.
                     if (sig.size() % 4 == 0) sig.pop_back();
                   },
                   "signature is not"},
        VerifyCase{"signature_truncated", [](const Material&, S&, S& sig, S&) { sig.resize(sig.size() / 2 / 4 * 4); },
                   "signature"},
        VerifyCase{"signature_three_lines",
                   [](const Material&, S&, S& sig, S&) { sig = edit_lines(sig, [](std::vector<S>& l) { l.pop_back(); }); },
                   "four lines"},
        VerifyCase{"signature_extra_line",
                   [](const Material&, S&, S& sig, S&) {
                     sig = edit_lines(sig, [](std::vector<S>& l) { l.push_back("more"); });
                   },
                   "four lines"},
        VerifyCase{"signature_lines_swapped",
                   [](const Material&, S&, S& sig, S&) {
                     // The two lines decode to different lengths, 74 bytes for the signature line
                     // and 64 for the global one, so the swap is caught by the length check before
                     // any cryptography.
                     sig = edit_lines(sig, [](std::vector<S>& l) { std::swap(l[1], l[3]); });
                   },
                   "signature line is malformed"},
        VerifyCase{"signature_no_trusted_comment",
                   [](const Material&, S&, S& sig, S&) {
                     sig = edit_lines(sig, [](std::vector<S>& l) { l[2] = "comment: x"; });
                   },
                   "trusted comment"},
        VerifyCase{"signature_line_short",
                   [](const Material&, S&, S& sig, S&) {
                     // Still valid Base64 after the edit, so it is the decoded length, 73 instead
                     // of 74, that is refused.
                     sig = edit_line_bytes(sig, 1, [](S& b) { b.pop_back(); });
                   },
                   "signature line is malformed"},
        VerifyCase{"global_signature_long",
                   [](const Material&, S&, S& sig, S&) {
                     sig = edit_line_bytes(sig, 3, [](S& b) { b += 'x'; });
                   },
                   "global signature line is malformed"},
        VerifyCase{"key_line_long",
                   [](const Material&, S& key, S&, S&) {
                     key = edit_line_bytes(key, 1, [](S& b) { b += "xyz"; });
                   },
                   "public key line is malformed"},
        VerifyCase{"key_given_as_bare_key_line",
                   [](const Material&, S& key, S&, S&) { key = lines_of(unbase64(key))[1]; }, "public key"},
        VerifyCase{"key_without_comment",
                   [](const Material&, S& key, S&, S&) {
                     key = edit_lines(key, [](std::vector<S>& l) { l[0] = "minisign public key"; });
                   },
                   "untrusted comment"},
        // Size caps: a key file over 4 KiB and a signature file over 16 KiB are refused before any parsing.
        VerifyCase{"key_file_too_large",
                   [](const Material&, S& key, S&, S&) {
                     // Lengthens the comment but keeps its prefix, so size is the only thing
                     // wrong. The added 4096 bytes alone equal the cap, and the rest of the file
                     // exceeds it.
                     key = edit_lines(key, [](std::vector<S>& l) { l[0] += S(4096, 'k'); });
                   },
                   "too large"},
        VerifyCase{"signature_file_too_large",
                   [](const Material&, S&, S& sig, S&) {
                     sig = edit_lines(sig, [](std::vector<S>& l) { l[0] += S(16 * 1024, 's'); });
                   },
                   "too large"},
        VerifyCase{"signature_file_just_under_cap",
                   [](const Material&, S&, S& sig, S&) {
                     // Pads the decoded file to exactly 16384 bytes: a 300-byte file gets 16084
                     // more. This must still verify, so the limit is inclusive. The subtraction is
                     // unsigned and relies on the file being smaller than the cap.
                     const std::size_t size = unbase64(sig).size();
                     sig = edit_lines(sig, [&](std::vector<S>& l) { l[0] += S(16 * 1024 - size, 's'); });
                   },
                   nullptr}),
    [](const testing::TestParamInfo<VerifyCase>& param_info) { return std::string(param_info.param.name); });

// 152 characters are 38 groups of 4, so the file is 112 to 114 bytes. The key line takes 57 of
// them: 42 bytes make 56 characters, plus a newline.
TEST(MinisignKeyFile, NormalFileIs152Base64Characters) {
  const Material& m = material();
  ASSERT_TRUE(m.error.empty()) << m.error;
  EXPECT_EQ(m.key.size(), 152U);
}

}  // namespace
