// The volume list file "zozuzar.dsk": reading its names and page-shadow
// token, the text of a rewrite, the replacement of the file that a crash
// cannot leave half written, and the token of a date. See
// database/README.md ("Volume list file").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "database/lvm.h"
#include "database/lvm_int.h"

namespace {

// Turns the text of a volume list into names and a token and back, and swaps the list on disk for
// a new text. Parsing and formatting both cut the text with Lines and know comment lines by
// kCommentMark, so a rewrite can keep the comments while the names are replaced. On disk the order
// matters: a temporary file beside the target is filled and forced out, then renamed over the
// target, and then the directory is forced. A failure up to and including the rename returns -1
// with the cause in errno.
constexpr char kCommentMark[] = "#dsk_comment#";
constexpr char kTokenMark[] = "page_shadow_token:";

// The lines of a text, each at most kVolumeListLine characters (a longer
// line is read in pieces of that length), without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t stop = end == std::string::npos ? text.size() : end;
    // The test is strict, so a line of exactly the limit stays whole. If the limit were 10, a line
    // of 25 characters would give pieces of 10, 10 and 5.
    while (stop - at > lvm::kVolumeListLine) {
      lines.push_back(text.substr(at, lvm::kVolumeListLine));
      at += lvm::kVolumeListLine;
    }
    lines.push_back(text.substr(at, stop - at));
    // Stepping past the line end means a final newline adds no empty line: "a\n" gives one line,
    // while "a\n\nb" gives "a", "" and "b".
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string Strip(const std::string& line) {
  size_t b = 0, e = line.size();
  while (b < e && IsBlank(line[b])) ++b;
  while (e > b && IsBlank(line[e - 1])) --e;
  return line.substr(b, e - b);
}

std::string FirstToken(const std::string& line) {
  size_t b = 0;
  while (b < line.size() && IsBlank(line[b])) ++b;
  size_t e = b;
  while (e < line.size() && !IsBlank(line[e])) ++e;
  return line.substr(b, e - b);
}

}  // namespace

void lvm::ParseVolumeList(const std::string& text, std::vector<std::string>* names,
                          char token[LVM_SHADOW_TOKEN_LENGTH + 1]) {
  for (const std::string& raw : Lines(text)) {
    std::string line = Strip(raw);
    if (line.empty()) continue;
    if (line.find(kCommentMark) != std::string::npos) {
      size_t mark = line.find(kTokenMark);
      if (mark != std::string::npos && token != nullptr) {
        // substr stops at the end of the line, so a short value is allowed; the memset then pads
        // it with zeros and ends the string. With several token lines the last one read wins, and
        // with none the caller's array is left as it was.
        std::string value = line.substr(mark + std::strlen(kTokenMark), LVM_SHADOW_TOKEN_LENGTH);
        std::memset(token, 0, LVM_SHADOW_TOKEN_LENGTH + 1);
        std::memcpy(token, value.data(), value.size());
      }
      continue;
    }
    // Names already in the vector on entry count for this test and for the limit below. A
    // duplicate is skipped first, so it never uses up a place.
    if (std::find(names->begin(), names->end(), line) != names->end()) continue;
    if (static_cast<int>(names->size()) >= LVM_VOLUME_LIST_MAX) break;
    names->push_back(line);
  }
}

std::string lvm::FormatVolumeList(const std::string& oldText, const char* newToken,
                                  const std::vector<std::string>& names) {
  std::string tokenLine = std::string(kCommentMark) + kTokenMark + (newToken != nullptr ? newToken : "") + "\n";
  std::string out;
  bool hadToken = false;
  for (const std::string& line : Lines(oldText)) {
    // Old names and empty lines fall out here, because their first word lacks the mark; the new
    // names are appended after the loop.
    if (FirstToken(line).find(kCommentMark) == std::string::npos) continue;
    if (line.find(kTokenMark) != std::string::npos) {
      out += tokenLine;
      hadToken = true;
    } else {
      out += line + "\n";
    }
  }
  // A text without a token line, such as an empty one, gets it after the kept comments and before
  // the names.
  if (!hadToken) out += tokenLine;
  for (const std::string& name : names) out += name + "\n";
  return out;
}

int lvm::WriteVolumeListBeside(const char* path, const std::string& text, std::string* temporary) {
  temporary->clear();
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  // A list file that is a symbolic link is not written: the program does
  // not write through a link it did not make, so the file it names (and
  // the link) stay as they are.
  struct stat status;
  // lstat looks at the link itself where stat would follow it. If the path does not exist the call
  // fails and the write goes on, so a first list can be created.
  if (lstat(path, &status) == 0 && S_ISLNK(status.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  // The same directory keeps both names on one file system, which rename needs. mkstemp overwrites
  // the X characters, hence the writable, zero-terminated copy.
  std::string pattern = std::string(path) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return -1;
  int error = 0;
  // mkstemp creates the file for its owner alone; this lets others read the list, whatever the
  // umask.
  if (fchmod(fd, 0644) != 0) error = errno;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call is
  // simply repeated.
  while (error == 0 && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // The data must be on disk before the rename, or a crash could leave the list's name on a file
  // with missing contents.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    unlink(name.data());
    // unlink can change errno, so the first error is put back for the caller.
    errno = error;
    return -1;
  }
  *temporary = name.data();
  return 0;
}

int lvm::RenameVolumeListInPlace(const char* path, const std::string& temporary) {
  if (rename(temporary.c_str(), path) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    errno = error;
    return -1;
  }
  return 0;
}

void lvm::ForceVolumeListDirectory(const char* path) {
  std::string target = path;
  size_t slash = target.rfind('/');
  // "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives the current directory.
  std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    // The result is not reported: the rename has already taken effect, and this only makes it last
    // through a crash.
    fsync(dirFd);
    close(dirFd);
  }
}

int lvm::PutVolumeListInPlace(const char* path, const std::string& temporary) {
  if (lvm::RenameVolumeListInPlace(path, temporary) != 0) return -1;
  lvm::ForceVolumeListDirectory(path);
  return 0;
}

int lvm::WriteVolumeListFile(const char* path, const std::string& text) {
  std::string temporary;
  if (lvm::WriteVolumeListBeside(path, text, &temporary) != 0) return -1;
  return lvm::PutVolumeListInPlace(path, temporary);
}

void LvmFormatShadowToken(const struct tm* local, char token[LVM_SHADOW_TOKEN_LENGTH + 1]) {
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so the year 2024 prints as 124 and the text has 13
  // characters. What exceeds the token length is cut off below.
  std::snprintf(text, sizeof(text), "%02d%02d%02d%02d%02d%02d", local->tm_year, local->tm_mon + 1, local->tm_mday,
                local->tm_hour, local->tm_min, local->tm_sec);
  std::memset(token, 0, LVM_SHADOW_TOKEN_LENGTH + 1);
  std::memcpy(token, text, std::min(std::strlen(text), static_cast<size_t>(LVM_SHADOW_TOKEN_LENGTH)));
}
