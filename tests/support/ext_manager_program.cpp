// zozextmgr: an external library manager for the tests, never part of the
// program. It reads request lines on standard input and answers each with
// the next line of its script; it exits at the end of its input, at the end
// of its script, or where the script says.
//
// ZOZ_EXTMGR_SCRIPT names the script, one answer a line; the processes
// started one after another share it, each going on where the last one
// stopped (the place is kept in a file beside the script, ".pos"):
//   text              written as a line
//   @silent           (met at the start) exit at once, reading nothing
//   @quit             exit without answering
//   @fds              answer "FDS" and the numbers of the open descriptors
//   @split N text     the line in two writes, the first of N bytes
//   @nonl text        the text without a line end, then exit
// ZOZ_EXTMGR_LOG names a file to which every request line is appended as
// it arrives.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

void WriteAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<size_t>(n);
  }
}

std::string OpenDescriptors() {
  std::string out = "FDS";
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out + " ?";
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    out += " ";
    out += e->d_name;
  }
  closedir(dir);
  return out;
}

bool ReadLine(std::string* line) {
  line->clear();
  char c;
  for (;;) {
    ssize_t n = read(0, &c, 1);
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    *line += c;
  }
}

}  // namespace

int main() {
  std::vector<std::string> script;
  if (const char* path = std::getenv("ZOZ_EXTMGR_SCRIPT")) {
    std::ifstream in(path);
    for (std::string s; std::getline(in, s);) script.push_back(s);
  }
  const char* log = std::getenv("ZOZ_EXTMGR_LOG");
  const char* scriptPath = std::getenv("ZOZ_EXTMGR_SCRIPT");
  const std::string positionFile = std::string(scriptPath != nullptr ? scriptPath : "/dev/null") + ".pos";
  size_t next = 0;
  {
    std::ifstream in(positionFile);
    in >> next;
  }
  auto consume = [&] {
    next += 1;
    if (scriptPath == nullptr) return;
    std::ofstream out(positionFile, std::ios::trunc);
    out << next << "\n";
  };
  if (next < script.size() && script[next] == "@silent") {
    consume();
    return 0;
  }
  std::string request;
  while (ReadLine(&request)) {
    if (log != nullptr) {
      if (FILE* f = std::fopen(log, "a")) {
        std::fprintf(f, "%s\n", request.c_str());
        std::fclose(f);
      }
    }
    if (next >= script.size()) return 0;
    const std::string answer = script[next];
    consume();
    if (answer == "@quit") return 0;
    if (answer == "@fds") {
      WriteAll(OpenDescriptors() + "\n");
    } else if (answer.rfind("@split ", 0) == 0) {
      char* end = nullptr;
      long first = std::strtol(answer.c_str() + 7, &end, 10);
      std::string text = (end != nullptr && *end == ' ') ? std::string(end + 1) : std::string();
      size_t cut = std::min(static_cast<size_t>(first < 0 ? 0 : first), text.size());
      WriteAll(text.substr(0, cut));
      WriteAll(text.substr(cut) + "\n");
    } else if (answer.rfind("@nonl ", 0) == 0) {
      WriteAll(answer.substr(6));
      return 0;
    } else {
      WriteAll(answer + "\n");
    }
  }
  return 0;
}
