// Every message the code issues has a text in messages/ameng.msg, and every
// call passes as many inserts as the message's row in the program's table
// says. The test reads the program's sources (not the tests), drops comments
// and string and character literals, and finds the calls of the message
// functions whatever their layout; a message number written as a literal or
// as a named constant defined in the sources is checked, any other argument
// (a variable) is left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/msg_int.h"
#include "kernel/out.h"

namespace fs = std::filesystem;

namespace {

// The message functions and the position (0-based) of the message number
// among their arguments.
struct Issuer {
  const char* name;
  int numberArg;
};
const Issuer kIssuers[] = {
    {"outMsgf", 0},   {"outMountMsgf", 0}, {"outTextf", 1},   {"outRptf", 1},
    {"outPromptf", 1}, {"outTextMsgf", 1}, {"outFmtMsgf", 1}, {"outSprintf", 2},
};

// Source text with comments and literals blanked (newlines kept, so line
// numbers stay right). A string literal becomes "" and a character literal ''.
std::string StripCommentsAndLiterals(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '/' && i + 1 < in.size() && in[i + 1] == '/') {
      while (i < in.size() && in[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      i += 2;
      while (i + 1 < in.size() && !(in[i] == '*' && in[i + 1] == '/')) {
        if (in[i] == '\n') out += '\n';
        ++i;
      }
      i += 2;
    } else if (c == 'R' && i + 1 < in.size() && in[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(in[i - 1])) || in[i - 1] == '_'))) {
      size_t open = in.find('(', i);
      std::string delim = ")" + in.substr(i + 2, open - i - 2) + "\"";
      size_t close = in.find(delim, open);
      for (size_t k = i; k < close && k < in.size(); ++k)
        if (in[k] == '\n') out += '\n';
      out += "\"\"";
      i = close == std::string::npos ? in.size() : close + delim.size();
    } else if (c == '"' || c == '\'') {
      char quote = c;
      ++i;
      while (i < in.size() && in[i] != quote) {
        if (in[i] == '\\') ++i;
        else if (in[i] == '\n') out += '\n';
        ++i;
      }
      ++i;
      out += quote;
      out += quote;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Named integer constants of the sources: constexpr and const integer
// definitions, the members of enums, and "#define NAME 1234". Plain variables
// ("int number = 0;") are not constants.
void CollectConstants(const std::string& code, std::map<std::string, std::set<long>>* constants) {
  static const std::regex constant(
      R"(\b(?:constexpr|const)\s+(?:static\s+)?(?:unsigned\s+)?(?:int|long|short|int\d+_t|uint\d+_t)\s+)"
      R"(([A-Za-z_]\w*)\s*=\s*(\d+)\s*;)");
  static const std::regex define(R"(#\s*define\s+([A-Za-z_]\w*)\s+\(?\s*(\d+)\s*\)?\s*\n)");
  static const std::regex enumBody(R"(\benum\b[^{;]*\{([^}]*)\})");
  static const std::regex member(R"(\b([A-Za-z_]\w*)\s*=\s*(\d+)\s*(?:,|$))");
  for (const std::regex* re : {&constant, &define})
    for (std::sregex_iterator it(code.begin(), code.end(), *re), end; it != end; ++it)
      (*constants)[(*it)[1]].insert(std::stol((*it)[2]));
  for (std::sregex_iterator it(code.begin(), code.end(), enumBody), end; it != end; ++it) {
    std::string body = (*it)[1];
    for (std::sregex_iterator m(body.begin(), body.end(), member), mend; m != mend; ++m)
      (*constants)[(*m)[1]].insert(std::stol((*m)[2]));
  }
}

struct Call {
  std::string file;
  int line;
  std::string function;
  std::vector<std::string> args;
};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The calls of the message functions in one file, arguments split at the
// commas of the call's own level.
void FindCalls(const std::string& file, const std::string& code, std::vector<Call>* calls) {
  size_t first = calls->size();
  for (const Issuer& issuer : kIssuers) {
    std::string name = issuer.name;
    for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
      size_t p = at + name.size();
      if (p < code.size() && (std::isalnum(static_cast<unsigned char>(code[p])) || code[p] == '_')) continue;
      while (p < code.size() && std::isspace(static_cast<unsigned char>(code[p]))) ++p;
      if (p >= code.size() || code[p] != '(') continue;
      Call call;
      call.file = file;
      call.line = 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n'));
      call.function = name;
      int depth = 0;
      std::string arg;
      size_t k = p + 1;
      for (; k < code.size(); ++k) {
        char c = code[k];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
          if (depth == 0) break;
          --depth;
        }
        if (c == ',' && depth == 0) {
          call.args.push_back(Trim(arg));
          arg.clear();
          continue;
        }
        arg += c;
      }
      std::string last = Trim(arg);
      if (!last.empty() || !call.args.empty()) call.args.push_back(last);
      calls->push_back(call);
    }
  }
  std::stable_sort(calls->begin() + static_cast<long>(first), calls->end(),
                   [](const Call& a, const Call& b) { return a.line < b.line; });
}

std::vector<fs::path> ProgramSources() {
  std::vector<fs::path> files;
  fs::path root(ZOZ_SOURCE_DIR);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (it->is_directory()) {
      // Tests, tools and build trees issue no messages of the program.
      if (name == "tests" || name == "tools" || name == ".git" || name.rfind("build", 0) == 0 ||
          name == "run" || (it.depth() == 0 && !fs::exists(p / "CMakeLists.txt")))
        it.disable_recursion_pending();
      continue;
    }
    std::string ext = p.extension().string();
    if (ext == ".cpp" || ext == ".h" || ext == ".cc" || ext == ".hpp") files.push_back(p);
  }
  return files;
}

// A message number argument: a literal, a named constant (possibly qualified),
// or nothing we can tell (-1).
std::vector<long> NumbersOf(const std::string& arg, const std::map<std::string, std::set<long>>& constants) {
  static const std::regex literal(R"(^\(?\s*(\d+)\s*\)?$)");
  static const std::regex named(R"(^(?:[A-Za-z_]\w*\s*::\s*)*([A-Za-z_]\w*)$)");
  std::smatch m;
  if (std::regex_match(arg, m, literal)) return {std::stol(m[1])};
  if (std::regex_match(arg, m, named)) {
    auto it = constants.find(m[1]);
    if (it != constants.end()) return {it->second.begin(), it->second.end()};
    for (int k = 0; k < VEK_msgInfoCount; ++k)
      if (m[1] == VEK_msgInfoTable[k].name) return {VEK_msgInfoTable[k].number};
  }
  return {};
}

struct Scan {
  std::vector<Call> calls;
  std::map<std::string, std::set<long>> constants;
};

const Scan& ScanSources() {
  static Scan scan;
  static bool done = false;
  if (done) return scan;
  done = true;
  std::vector<std::pair<std::string, std::string>> codes;
  for (const fs::path& p : ProgramSources()) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    std::string code = StripCommentsAndLiterals(s.str());
    CollectConstants(code, &scan.constants);
    codes.emplace_back(fs::relative(p, ZOZ_SOURCE_DIR).string(), code);
  }
  for (const auto& [file, code] : codes) FindCalls(file, code, &scan.calls);
  return scan;
}

bool IsDeclaration(const Call& call, const Issuer& issuer) {
  // "void outMsgf(int number, ...)" and the like: the number argument is a
  // parameter declaration, not a value.
  const std::string& a = call.args.size() > static_cast<size_t>(issuer.numberArg) ? call.args[issuer.numberArg] : "";
  return a.find(' ') != std::string::npos && std::regex_search(a, std::regex(R"(^(const\s+)?(int|int32_t|long)\b)"));
}

TEST(MessageNumbers, ScannerSeesThroughLayoutCommentsAndLiterals) {
  std::string code =
      "void f() {\n"
      "  // outMsgf(1111, \"in a comment\");\n"
      "  /* outMsgf(2222); */ const char* t = \"outMsgf(3333)\";\n"
      "  outTextf(stream,\n"
      "           4444, \"a, b\", g(1, 2));\n"
      "  outMsgf( opt::MSG_X , 'c');\n"
      "}\n";
  std::vector<Call> calls;
  FindCalls("x.cpp", StripCommentsAndLiterals(code), &calls);
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("outTextf", calls[0].function);
  EXPECT_EQ(4, calls[0].line);
  ASSERT_EQ(4u, calls[0].args.size());
  EXPECT_EQ("4444", calls[0].args[1]);
  EXPECT_EQ("outMsgf", calls[1].function);
  ASSERT_EQ(2u, calls[1].args.size());
  std::map<std::string, std::set<long>> constants;
  CollectConstants(StripCommentsAndLiterals("constexpr int MSG_X = 906;\nenum { A = 5, B = 6 };\n#define MSG_Y 77\nint number = 0;\n"),
                   &constants);
  EXPECT_EQ(std::vector<long>{906}, NumbersOf(calls[1].args[0], constants));
  EXPECT_EQ(std::vector<long>{77}, NumbersOf("MSG_Y", constants));
  EXPECT_EQ(std::vector<long>{6}, NumbersOf("B", constants));
  EXPECT_TRUE(NumbersOf("number", constants).empty());
}

TEST(MessageNumbers, EveryIssuedNumberHasATextWithMatchingInserts) {
  const Scan& scan = ScanSources();
  std::string missing, mismatched;
  int checked = 0;
  for (const Call& call : scan.calls) {
    const Issuer* issuer = nullptr;
    for (const Issuer& i : kIssuers)
      if (call.function == i.name) issuer = &i;
    if (issuer == nullptr || call.args.size() <= static_cast<size_t>(issuer->numberArg)) continue;
    if (IsDeclaration(call, *issuer)) continue;
    // Calls inside a macro that forwards its own arguments (__VA_ARGS__) are
    // checked where the macro is used.
    bool forwards = false;
    for (const std::string& a : call.args) forwards = forwards || a.find("__VA_ARGS__") != std::string::npos;
    if (forwards) continue;
    std::vector<long> numbers = NumbersOf(call.args[issuer->numberArg], scan.constants);
    for (long n : numbers) {
      ++checked;
      int count = 0;
      std::string where = call.file + ":" + std::to_string(call.line) + " " + call.function + "(" +
                          call.args[issuer->numberArg] + " = " + std::to_string(n) + ")";
      if (outGetNumInserts(static_cast<int>(n), &count) != 0) {
        missing += "  " + where + "\n";
        continue;
      }
      int passed = static_cast<int>(call.args.size()) - issuer->numberArg - 1;
      if (numbers.size() == 1 && passed != count)
        mismatched += "  " + where + ": passes " + std::to_string(passed) + " inserts, its text takes " +
                      std::to_string(count) + "\n";
    }
  }
  EXPECT_EQ("", missing) << "message numbers without a text in messages/ameng.msg:\n" << missing;
  EXPECT_EQ("", mismatched) << "calls whose insert count differs from the text's:\n" << mismatched;
  EXPECT_GT(checked, 0) << "the scan found no message calls at all";
}

TEST(MessageNumbers, ProgramTableMatchesTheSourceFile) {
  // Every line of the source is in the compiled table with its name.
  std::ifstream in(std::string(ZOZ_SOURCE_DIR) + "/messages/ameng.msg");
  std::string line;
  int rows = 0;
  std::set<long> seen;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string number, severity, name;
    if (!(words >> number) || number[0] == '#') continue;
    words >> severity >> name;
    long n = std::stol(number);
    if (!seen.insert(n).second) continue;
    ++rows;
    bool found = false;
    for (int k = 0; k < VEK_msgInfoCount; ++k)
      if (VEK_msgInfoTable[k].number == n) found = std::string(VEK_msgInfoTable[k].name) == name;
    EXPECT_TRUE(found) << line;
  }
  EXPECT_EQ(rows, VEK_msgInfoCount);
}

}  // namespace
