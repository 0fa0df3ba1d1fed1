// The benchmark program's start. Many benchmarks start the engine, the
// storage agent or a device layer, each of which a process starts once, so
// a selection that spans more than one of the groups below runs each group
// in a process of its own: this program started again (posix_spawn of
// /proc/self/exe) with the same flags, the group's benchmarks as its filter
// and ZOZ_BENCH_CHILD set, one group after the other. The children's
// console reports follow one another on this program's output; a JSON
// report (--benchmark_format=json, or --benchmark_out with the JSON
// format) is merged into one: the first child's context and every child's
// benchmarks in turn. A selection within one group runs in this process as
// before. ZOZ_BENCH_ROUNDS (default 1) runs the whole sequence of groups
// that many times, so that the groups that cannot share a process (the
// local engine and the agent on the same queries) take turns.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Group {
  const char* name;
  const char* pattern;  // on the benchmark's full name
};

// The halves of multi-process benchmarks come first: they run only as the
// far end of another benchmark, never in a run of their own. A local group
// stands right before its agent's, so that the two take turns.
constexpr const char* kHalves = "^(PlainPeerChild|RoadTapeChild|RoadCopyChild|StreamPeerChild)/";
const Group kGroups[] = {
    {"Crc", "^Crc"},
    {"Framing", "^(Send|Receive)DataVerbsWithCrc"},
    {"DataVerb", "^(PlainSocketCopy|DataVerbRestore|DataVerbStore)"},
    {"FileVolume", "^(PlainWrite|FileTypeWrite|PlainRead|FileTypeRead)"},
    {"VolumeWrite", "^VolumeWrite"},
    {"SsTransfer", "^(SsTransfer|FileAnchor)"},
    {"DsWrite", "^BM_DsWrite"},
    {"LogCommit", "^BM_(LogCommit|Fdatasync)"},
    {"BTree", "^BM_BTree"},
    {"Table", "^BM_Table"},
    {"Bkqry", "^BM_Bkqry"},
    {"AgentBkqry", "^BM_AgentBkqry"},
    {"ClientBkqry", "^BM_ClientBkqry"},
    {"Archive", "^BM_Archive"},
    {"AgentArchive", "^BM_AgentArchive"},
    {"Inventory", "^BM_Inventory(LocalApply|Sqlite|Paired)"},
    {"AgentInventory", "^BM_InventoryAgentBatch"},
    {"LocalCommit", "^BM_LocalCommit"},
    {"RemoteTable", "^BM_(Remote|PlainRequestAnswer)"},
    {"Sql", "^BM_SqlCatalogue"},
    {"RestList", "^BM_RestList"},
    {"RestSink", "^BM_RestSink"},
    {"Schedule", "^BM_Schedule"},
    {"DbRestart", "^BM_DbRestart"},
    {"Road", "^Road"},
    {"RestoreRoad", "^RestoreRoad"},
    {"ClientRestore", "^ClientRestore"},
    {"SeqPool", "^SeqPool"},
    {"Expire", "^BM_(ExpireInventory|DeleteFileSpace)"},
    {"StgPool", "^StgPool"},
    {"MoveData", "^MoveData"},
    {"DiskMigration", "^DiskMigration"},
    {"DbBackup", "^DbBackup"},
    {"Export", "^ExportToServer"},
};

// The value of `--flag=value` in `arg`, or nullptr.
const char* FlagValue(const std::string& arg, const char* flag) {
  size_t n = std::strlen(flag);
  if (arg.compare(0, n, flag) == 0 && arg.size() > n && arg[n] == '=') return arg.c_str() + n + 1;
  return nullptr;
}

bool IsFlag(const std::string& arg, const char* flag) {
  return arg == flag || FlagValue(arg, flag) != nullptr;
}

// This program (/proc/self/exe, shown as `name`) started with `args` and
// ZOZ_BENCH_CHILD set, its standard output into `outPath` when that is not
// empty (and its error stream dropped when `quiet`): its exit status (-1 when it could not start, 128 + the signal when
// one ended it).
int RunChild(const char* name, const std::vector<std::string>& args, const std::string& outPath,
             bool quiet = false) {
  const char* program = "/proc/self/exe";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "ZOZ_BENCH_CHILD=", 16) != 0) envText.emplace_back(*e);
  envText.emplace_back("ZOZ_BENCH_CHILD=1");
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!outPath.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `name` as a regular expression that matches only itself.
std::string Literal(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (std::strchr(".[]()*+?{}|^$\\", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// The JSON reports of the children as one: the first one's context, then
// the entries of every "benchmarks" list in turn.
std::string MergeJson(const std::vector<std::string>& reports) {
  std::string head, entries;
  for (const std::string& r : reports) {
    size_t list = r.find("\"benchmarks\": [");
    size_t end = r.rfind(']');
    if (list == std::string::npos || end == std::string::npos || end < list) continue;
    size_t from = list + std::strlen("\"benchmarks\": [");
    if (head.empty()) head = r.substr(0, from);
    std::string body = r.substr(from, end - from);
    size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;
    size_t last = body.find_last_not_of(" \t\r\n");
    if (!entries.empty()) entries += ",\n";
    entries += "    " + body.substr(first, last - first + 1);
  }
  if (head.empty()) head = "{\n  \"benchmarks\": [";
  return head + "\n" + entries + "\n  ]\n}\n";
}

// The string value of `"field": "..."` found from `at` on in a JSON report,
// its escapes kept.
std::string JsonText(const std::string& report, const char* field, size_t at) {
  std::string key = std::string("\"") + field + "\": \"";
  size_t from = report.find(key, at);
  if (from == std::string::npos) return "";
  from += key.size();
  size_t to = from;
  while (to < report.size() && report[to] != '"') to += report[to] == '\\' ? 2 : 1;
  return report.substr(from, to - from);
}

// The benchmarks of a JSON report that ended with an error, each with its
// message.
std::vector<std::string> Errors(const std::string& report) {
  std::vector<std::string> found;
  const std::string mark = "\"error_occurred\": true";
  for (size_t at = report.find(mark); at != std::string::npos; at = report.find(mark, at + 1)) {
    size_t entry = report.rfind("\"name\": \"", at);
    found.push_back(JsonText(report, "name", entry == std::string::npos ? 0 : entry) + ": " +
                    JsonText(report, "error_message", at));
  }
  return found;
}

struct Run {
  std::string name;
  std::vector<std::string> benchmarks;
};

// Runs the selection in a process per group when it spans more than one:
// false when it lies within one group (this process then runs it), else
// true with the exit status in `status`.
bool RunInGroups(int argc, char** argv, int* status) {
  std::vector<std::string> passed;  // the flags every child gets
  std::string filterFlag, outFile, outFormat = "json", format = "console";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (IsFlag(a, "--benchmark_list_tests") || IsFlag(a, "--help") || a == "-h") return false;
    if (FlagValue(a, "--benchmark_filter") != nullptr)
      filterFlag = a;
    else if (FlagValue(a, "--benchmark_out") != nullptr)
      outFile = FlagValue(a, "--benchmark_out");
    else if (FlagValue(a, "--benchmark_out_format") != nullptr)
      outFormat = FlagValue(a, "--benchmark_out_format");
    else if (FlagValue(a, "--benchmark_format") != nullptr)
      format = FlagValue(a, "--benchmark_format");
    else
      passed.push_back(a);
  }
  // The benchmarks selected, in their order of registration.
  char listPath[] = "/tmp/zozbench-list.XXXXXX";
  int fd = mkstemp(listPath);
  if (fd < 0) return false;
  close(fd);
  // With every flag, so that one the program does not know is reported
  // once, by this process.
  std::vector<std::string> listArgs = passed;
  listArgs.push_back("--benchmark_list_tests=true");
  if (!filterFlag.empty()) listArgs.push_back(filterFlag);
  int listed = RunChild(argv[0], listArgs, listPath, true);
  std::istringstream names(ReadFile(listPath));
  unlink(listPath);
  if (listed != 0) return false;

  std::vector<Run> runs(sizeof kGroups / sizeof kGroups[0] + 1);
  for (size_t g = 0; g < runs.size() - 1; ++g) runs[g].name = kGroups[g].name;
  runs.back().name = "the others";
  const std::regex halves(kHalves);
  std::vector<std::regex> patterns;
  for (const Group& g : kGroups) patterns.emplace_back(g.pattern);
  std::string line;
  while (std::getline(names, line)) {
    if (line.empty() || std::regex_search(line, halves)) continue;
    size_t g = 0;
    while (g < patterns.size() && !std::regex_search(line, patterns[g])) ++g;
    runs[g].benchmarks.push_back(line);
  }
  std::vector<const Run*> chosen;
  for (const Run& r : runs)
    if (!r.benchmarks.empty()) chosen.push_back(&r);
  if (chosen.size() <= 1 && runs.back().benchmarks.empty()) return false;
  if (!runs.back().benchmarks.empty())
    std::fprintf(stderr, "zoz_bench: %zu benchmarks are in no group and run together in one process\n",
                 runs.back().benchmarks.size());

  const char* roundsText = std::getenv("ZOZ_BENCH_ROUNDS");
  int rounds = roundsText != nullptr && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 1;
  // Each child's JSON report is read for the summary, also when none is
  // asked for (then it goes to a scratch file).
  bool jsonOut = outFile.empty() || outFormat == "json";
  bool jsonStdout = format == "json";
  std::vector<std::string> outReports, stdoutReports, errors;
  std::string scratch = std::string("/tmp/zozbench-run.") + std::to_string(getpid());
  int failed = 0, n = 0;
  for (int round = 1; round <= rounds; ++round) {
    for (const Run* r : chosen) {
      ++n;
      std::string filter;
      for (const std::string& b : r->benchmarks) filter += (filter.empty() ? "" : "|") + Literal(b);
      std::vector<std::string> args = passed;
      args.push_back("--benchmark_filter=^(" + filter + ")$");
      args.push_back("--benchmark_format=" + format);
      std::string childOut = scratch + "." + std::to_string(n) + ".out", childStdout;
      args.push_back("--benchmark_out=" + (jsonOut ? childOut : outFile + "." + std::to_string(n)));
      args.push_back("--benchmark_out_format=" + (jsonOut ? std::string("json") : outFormat));
      if (jsonStdout) childStdout = scratch + "." + std::to_string(n) + ".stdout";
      std::fprintf(stderr, "zoz_bench: group %s (round %d of %d): %zu benchmarks in a process of their own\n",
                   r->name.c_str(), round, rounds, r->benchmarks.size());
      int rc = RunChild(argv[0], args, childStdout);
      if (rc != 0) {
        ++failed;
        std::fprintf(stderr, "zoz_bench: group %s ended with %d\n", r->name.c_str(), rc);
      }
      if (jsonOut) {
        outReports.push_back(ReadFile(childOut));
        unlink(childOut.c_str());
        for (const std::string& e : Errors(outReports.back())) errors.push_back(r->name + ": " + e);
      }
      if (jsonStdout) {
        stdoutReports.push_back(ReadFile(childStdout));
        unlink(childStdout.c_str());
      }
    }
  }
  if (jsonStdout) std::fputs(MergeJson(stdoutReports).c_str(), stdout);
  if (jsonOut && !outFile.empty()) {
    std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
    out << MergeJson(outReports);
    if (!out) ++failed;
  }
  std::fprintf(stderr, "zoz_bench: %d group runs, %d failed; %zu benchmarks reported an error%s\n", n, failed,
               errors.size(), errors.empty() ? "" : ":");
  for (const std::string& e : errors) std::fprintf(stderr, "  %s\n", e.c_str());
  *status = failed == 0 ? 0 : 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (std::getenv("ZOZ_BENCH_CHILD") == nullptr && RunInGroups(argc, argv, &status)) return status;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
