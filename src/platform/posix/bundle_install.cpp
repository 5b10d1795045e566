#include "platform/posix/bundle_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::platform::posix {

namespace fs = std::filesystem;

namespace {

// Everything an install leaves beside the bundle is named after it, so two bundles in one folder do not collide.
struct InstallPaths {
  fs::path bundle, parent, staging, old, marker;
};

InstallPaths paths_for(const fs::path& bundle_dir) {
  fs::path bundle = bundle_dir.lexically_normal();
  if (bundle.filename().empty()) bundle = bundle.parent_path();  // a trailing separator
  InstallPaths p;
  p.bundle = bundle;
  p.parent = bundle.parent_path().empty() ? fs::path(".") : bundle.parent_path();
  const std::string name = bundle.filename().string();
  p.staging = p.parent / ("." + name + ".update-staging");
  p.old = p.parent / ("." + name + ".update-old");
  p.marker = p.parent / ("." + name + ".update-swap");
  return p;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Status sync_path(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + path.string() + ": " + errno_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail("cannot sync " + path.string() + ": " + errno_text(err));
  return {};
}

Status remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // removes links, never what they point to
  if (!ec) return {};
  // A folder without write permission (a read-only folder of an earlier bundle) keeps its entries: open the
  // folders up, never following links, and try once more.
  std::error_code walk;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::chmod(path.c_str(), 0700);
  for (fs::recursive_directory_iterator it(path, walk), end; !walk && it != end; it.increment(walk)) {
    if (it->is_directory(walk) && !it->is_symlink(walk)) ::chmod(it->path().c_str(), 0700);
  }
  ec.clear();
  fs::remove_all(path, ec);
  if (ec) return fail("cannot remove " + path.string() + ": " + ec.message());
  return {};
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// --- the per-entry checks -------------------------------------------------------------------------------

// Splits an archive path into its components, dropping "." and empty ones. No value for an absolute path.
std::optional<std::vector<std::string>> components(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

bool has_dotdot(const std::vector<std::string>& parts) {
  for (const auto& part : parts)
    if (part == "..") return true;
  return false;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// A symbolic link stays inside when its target is relative, climbs first ("../" at most as deep as the link's
// own folder, whose components are real folders) and then only descends. Allowing ".." after a name would let a
// chain of links that each look harmless climb out (a link "q" -> "." and "p" -> "q/..").
bool symlink_stays_inside(const std::vector<std::string>& link_parts, std::string_view target) {
  auto parts = components(target);
  if (!parts) return false;
  const std::size_t depth = link_parts.size() - 1;  // folders above the link
  std::size_t climbs = 0;
  bool descended = false;
  for (const auto& part : *parts) {
    if (part == "..") {
      if (descended) return false;
      ++climbs;
    } else {
      descended = true;
    }
  }
  return climbs <= depth;
}

struct Unpacked {
  std::size_t entries = 0;
};

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

// Runs with the calling thread's working folder set to the staging folder, so that entry paths stay relative
// and libarchive's own guards against absolute paths apply.
Status unpack_here(std::span<const std::uint8_t> bytes, std::uint64_t max_unpacked, Unpacked& result) {
  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return fail("out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail("unreadable update archive: " + archive_text(reader.get(), "cannot open"));

  std::set<std::string> seen;
  std::set<std::string> regular_files;  // hard links may point only at these
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return fail("unreadable update archive: " + archive_text(reader.get(), "bad header"));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto parts = components(name);
    if (!parts) return fail("update archive entry has an absolute path: " + name);
    if (has_dotdot(*parts)) return fail("update archive entry leaves the bundle: " + name);
    if (parts->empty()) continue;  // the bundle folder itself ("./"): it keeps its own mode
    const std::string rel = join(*parts);
    if (!seen.insert(rel).second) return fail("update archive names an entry twice: " + name);

    const mode_t mode = archive_entry_mode(entry);
    if ((mode & (S_ISUID | S_ISGID)) != 0) return fail("update archive entry has a set-id bit: " + name);
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hardlink != nullptr) {
      auto target = components(hardlink);
      // Only to a regular file already unpacked from this archive.
      if (!target || has_dotdot(*target) || target->empty() || !regular_files.contains(join(*target)))
        return fail("update archive hard link leaves the bundle: " + name);
      archive_entry_set_hardlink(entry, join(*target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !symlink_stays_inside(*parts, target))
        return fail("update archive symbolic link leaves the bundle: " + name);
    } else if (type == AE_IFREG) {
      regular_files.insert(rel);
    } else if (type != AE_IFDIR) {
      return fail("update archive entry is not a file, folder or link: " + name);
    }
    archive_entry_set_pathname(entry, rel.c_str());

    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return fail("cannot unpack " + name + ": " + archive_text(writer.get(), "write failed"));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int data = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (data == ARCHIVE_EOF) break;
      if (data != ARCHIVE_OK) return fail("unreadable update archive: " + archive_text(reader.get(), "bad data"));
      total += size;
      if (total > max_unpacked) return fail("update archive unpacks to more than the size limit");
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
        return fail("cannot unpack " + name + ": " + archive_text(writer.get(), "write failed"));
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return fail("cannot unpack " + name + ": " + archive_text(writer.get(), "finish failed"));
    ++result.entries;
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return fail("cannot unpack: " + archive_text(writer.get(), "close failed"));
  return {};
}

Status unpack_into(std::span<const std::uint8_t> bytes, const fs::path& staging, std::uint64_t max_unpacked) {
  Status status;
  Unpacked unpacked;
  // A thread of its own with a private working folder (unshare(CLONE_FS)), so the process's stays untouched.
  std::thread worker([&] {
    if (::unshare(CLONE_FS) != 0) {
      status = fail("cannot isolate the unpacking thread: " + errno_text(errno));
      return;
    }
    ::umask(022);
    if (::chdir(staging.c_str()) != 0) {
      status = fail("cannot enter " + staging.string() + ": " + errno_text(errno));
      return;
    }
    status = unpack_here(bytes, max_unpacked, unpacked);
  });
  worker.join();
  if (!status) return status;
  if (unpacked.entries == 0) return fail("update archive is empty");
  return {};
}

// A second look at what landed on disk, and the sync of every file and folder.
Status check_and_sync_tree(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> folders{root};
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return fail("cannot inspect " + it->path().string());
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) return fail("unpacked file has a set-id bit: " + it->path().string());
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(it->path());
    } else if (S_ISREG(st.st_mode)) {
      if (auto synced = sync_path(it->path(), false); !synced) return synced;
    } else if (!S_ISLNK(st.st_mode)) {
      return fail("unpacked entry is not a file, folder or link: " + it->path().string());
    }
  }
  if (ec) return fail("cannot walk " + root.string() + ": " + ec.message());
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto synced = sync_path(*it, true); !synced) return synced;
  }
  return {};
}

Status write_marker(const InstallPaths& p) {
  const int fd = ::open(p.marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("cannot write " + p.marker.string() + ": " + errno_text(errno));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return fail("cannot sync " + p.marker.string());
  return sync_path(p.parent, true);
}

Status rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail("cannot rename " + from.string() + " to " + to.string() + ": " + errno_text(errno));
  return {};
}

void stage(const InstallOptions& options, InstallStage s) {
  if (options.on_stage) options.on_stage(s);
}

}  // namespace

Status clear_install_leftovers(const fs::path& bundle_dir) {
  const InstallPaths p = paths_for(bundle_dir);
  if (exists_no_follow(p.marker)) {
    // A two-rename swap was interrupted: finish or undo it, whichever keeps a whole bundle in place.
    const bool have_bundle = exists_no_follow(p.bundle);
    const bool have_old = exists_no_follow(p.old);
    if (!have_bundle) {
      if (!have_old) return fail("no bundle and no earlier bundle at " + p.bundle.string());
      if (auto moved = rename_path(p.old, p.bundle); !moved) return moved;  // undo the first rename
    }
    if (auto synced = sync_path(p.parent, true); !synced) return synced;
    if (::unlink(p.marker.c_str()) != 0 && errno != ENOENT) return fail("cannot remove " + p.marker.string());
  }
  if (auto removed = remove_tree(p.staging); !removed) return removed;
  if (auto removed = remove_tree(p.old); !removed) return removed;
  return sync_path(p.parent, true);
}

Status install_bundle(std::span<const std::uint8_t> archive, const fs::path& bundle_dir,
                      const InstallOptions& options) {
  const InstallPaths p = paths_for(bundle_dir);
  struct stat bundle_stat {};
  if (::stat(p.bundle.c_str(), &bundle_stat) != 0 || !S_ISDIR(bundle_stat.st_mode))
    return fail("no installed bundle at " + p.bundle.string(), ErrorCode::not_found);
  if (auto cleared = clear_install_leftovers(p.bundle); !cleared) return cleared;
  stage(options, InstallStage::cleared);

  if (::mkdir(p.staging.c_str(), 0700) != 0)
    return fail("cannot make " + p.staging.string() + ": " + errno_text(errno));
  auto abandon = [&](Status failed) {
    (void)remove_tree(p.staging);
    return failed;
  };
  if (auto unpacked = unpack_into(archive, p.staging, options.max_unpacked_bytes); !unpacked) return abandon(unpacked);
  if (::chmod(p.staging.c_str(), bundle_stat.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID}) != 0)
    return abandon(fail("cannot set the mode of " + p.staging.string()));
  stage(options, InstallStage::unpacked);

  if (auto checked = check_and_sync_tree(p.staging); !checked) return abandon(checked);
  if (auto synced = sync_path(p.parent, true); !synced) return abandon(synced);
  stage(options, InstallStage::synced);

  bool exchanged = false;
  if (!options.no_rename_exchange) {
    if (::renameat2(AT_FDCWD, p.staging.c_str(), AT_FDCWD, p.bundle.c_str(), RENAME_EXCHANGE) == 0) {
      exchanged = true;
    } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return abandon(fail("cannot swap in the new bundle: " + errno_text(errno)));
    }
  }
  if (exchanged) {
    // The staging name now holds the earlier bundle. From here on the install has happened; tidying up is best
    // effort, and what it leaves is cleared by the next install.
    (void)sync_path(p.parent, true);
    stage(options, InstallStage::swapped);
    (void)remove_tree(p.staging);
  } else {
    if (auto marked = write_marker(p); !marked) return abandon(marked);
    if (auto moved = rename_path(p.bundle, p.old); !moved) {
      ::unlink(p.marker.c_str());
      return abandon(moved);
    }
    if (auto synced = sync_path(p.parent, true); !synced) {
      (void)clear_install_leftovers(p.bundle);
      return synced;
    }
    stage(options, InstallStage::moved_aside);
    if (auto moved = rename_path(p.staging, p.bundle); !moved) {
      (void)clear_install_leftovers(p.bundle);  // puts the earlier bundle back
      return moved;
    }
    (void)sync_path(p.parent, true);
    stage(options, InstallStage::swapped);
    if (::unlink(p.marker.c_str()) == 0) (void)remove_tree(p.old);
  }
  (void)sync_path(p.parent, true);
  stage(options, InstallStage::done);
  return {};
}

}  // namespace velmora::platform::posix
