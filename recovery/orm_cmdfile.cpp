// The command lines the media commands write for each volume: a template
// expanded for the volume, into a command file of the administrator's
// choosing or to the requester.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kernel/out.h"
#include "recovery/rvx.h"

namespace {
constexpr int kMaxCommand = 1500;

void Replace(std::string* text, const std::string& word, const std::string& value) {
  for (size_t at = text->find(word); at != std::string::npos; at = text->find(word, at + value.size()))
    text->replace(at, word.size(), value);
}
}  // namespace

void ormInitCmdInfo(OrmCmdInfo* info, int lineLimit, int append) {
  std::memset(info, 0, sizeof *info);
  info->fd = -1;
  info->lineLimit = lineLimit;
  info->append = append;
}

int ormOpenCmdFile(const char* fileName, OrmCmdInfo* info) {
  if (fileName == nullptr || fileName[0] == '\0' || info == nullptr) return '0';
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (info->append != 0 ? O_APPEND : 0);
  int fd = open(fileName, flags, 0600);
  if (fd < 0) return '0';
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return '0';
  }
  if (info->append == 0 && ftruncate(fd, 0) != 0) {
    close(fd);
    return '0';
  }
  info->fd = fd;
  std::strncpy(info->fileName, fileName, sizeof info->fileName - 1);
  return 0;
}

void ormCloseCmdFile(OrmCmdInfo* info) {
  if (info == nullptr || info->fd < 0) return;
  close(info->fd);
  info->fd = -1;
}

int ormWriteCmd(const char* templateText, const char* volume, const char* location, OrmCmdInfo* info,
                const char* suffix, OutputStream* output) {
  std::string line = templateText != nullptr ? templateText : "";
  const std::string vol = volume != nullptr ? volume : "";
  Replace(&line, "&VOLDSN", vol + (suffix != nullptr ? suffix : ""));
  Replace(&line, "&VOL", vol);
  Replace(&line, "&LOC", location != nullptr ? location : "");
  for (char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return 'C';
  if (static_cast<int>(line.size()) > kMaxCommand) return 'Q';
  if (info != nullptr && info->lineLimit > 0 && static_cast<int>(line.size()) > info->lineLimit) return 'P';
  if (info != nullptr && info->fd >= 0) {
    line += '\n';
    if (write(info->fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return '4';
  } else {
    outPrintf(output, "%s\n", line.c_str());
  }
  if (info != nullptr) ++info->lines;
  return 0;
}
