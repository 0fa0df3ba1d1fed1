// The keywords that the parsers of the administrative commands accept, read
// from the program's own sources, for the test that the help topic of each
// command names them. A parser compares a keyword by abbreviation with a call
// such as Is(keyword, "DEVCLASS", 3) or Abbrev(key, "FORMAT", 1), or matches
// it against a table of its own ({"DEVCLASS", 3, ...} rows of a Keyword or
// Word array, or the list KeywordOf is given); the scan takes those from the
// command's handler and from the functions of the same file that the handler
// calls, directly or not. A call that stands after "&&" is a keyword accepted
// only on a condition (by one of the commands that share the parser), and a
// table of the whole file may serve several commands with flags of its own:
// both are left out.
#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace parserkw {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text with its comments blanked out (string and character literals kept).
inline std::string WithoutComments(const std::string& t) {
  std::string out = t;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (c == '"' || c == '\'') {
      for (++i; i < out.size() && out[i] != c; ++i)
        if (out[i] == '\\') ++i;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      for (; i + 1 < out.size() && !(out[i] == '*' && out[i + 1] == '/'); ++i)
        if (out[i] != '\n') out[i] = ' ';
      if (i + 1 < out.size()) out[i] = out[i + 1] = ' ';
    }
  }
  return out;
}

// The end of the block that opens at `open` (one past its closing brace).
inline size_t BlockEnd(const std::string& t, size_t open) {
  int depth = 0;
  for (size_t i = open; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"' || c == '\'') {
      for (++i; i < t.size() && t[i] != c; ++i)
        if (t[i] == '\\') ++i;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return t.size();
}

// The functions a file defines at the start of a line: name -> bodies.
inline std::map<std::string, std::vector<std::string>> Functions(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (std::isalpha(static_cast<unsigned char>(text[at]))) {
      size_t paren = text.find('(', at);
      size_t stop = text.find_first_of(";{}=", at);
      if (paren != std::string::npos && paren < end && (stop == std::string::npos || paren < stop)) {
        size_t nameEnd = paren;
        size_t nameStart = nameEnd;
        auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
        while (nameStart > at && isName(text[nameStart - 1])) --nameStart;
        std::string name = text.substr(nameStart, nameEnd - nameStart);
        // The parameter list, then the body (or a declaration's ";").
        int depth = 0;
        size_t i = paren;
        for (; i < text.size(); ++i) {
          if (text[i] == '(') ++depth;
          else if (text[i] == ')' && --depth == 0) break;
        }
        size_t next = text.find_first_of(";{", i);
        if (!name.empty() && next != std::string::npos && text[next] == '{') {
          size_t close = BlockEnd(text, next);
          out[name].push_back(text.substr(next, close - next));
          at = close;
          continue;
        }
      }
    }
    at = end + 1;
  }
  return out;
}

struct Source {
  std::map<std::string, std::vector<std::string>> functions;
};

// Every source file of the program under `root` (tests, tools and build
// folders, `build` or any other with a CMake cache, left out), with its
// functions.
inline std::vector<Source> ReadProgram(const std::string& root, const std::string& build) {
  std::vector<Source> out;
  namespace fs = std::filesystem;
  for (const fs::directory_entry& top : fs::directory_iterator(root)) {
    if (!top.is_directory()) continue;
    std::string name = top.path().filename().string();
    std::error_code error;
    if (name.empty() || name[0] == '.' || name == "tests" || name == "tools" || name == "bench" || name == "fuzz" ||
        fs::equivalent(top.path(), build, error) || fs::exists(top.path() / "CMakeCache.txt", error))
      continue;
    for (const fs::directory_entry& f : fs::recursive_directory_iterator(top.path())) {
      if (!f.is_regular_file() || f.path().extension() != ".cpp") continue;
      out.push_back({Functions(WithoutComments(ReadText(f.path().string())))});
    }
  }
  return out;
}

inline void Collect(const Source& file, const std::string& function, std::set<std::string>* seen,
                    std::map<std::string, int>* keywords) {
  static const std::regex call(R"re((&&\s*)?\b(?:Is|Abbrev|AbbrevNoCase|KeywordIs|Abbreviates)\()re"
                               R"re((?:keyword|key|kw|k|word)(?:\.c_str\(\))?\s*,\s*)re"
                               R"re("([A-Z][A-Z0-9]*)"\s*,\s*(\d+)\))re");
  static const std::regex callee(R"(\b(\w+)\()");
  // A keyword table the function holds: an array of Keyword or Word rows, or
  // the list that KeywordOf is given; each row begins {"NAME", minimum.
  static const std::regex table(R"re(\b(?:Keyword|Word)\s+\w+\s*\[\]\s*=\s*\{|)re"
                                R"re(std::vector<Keyword>\s+\w+\s*=\s*\{|KeywordOf\(\w+,\s*\w+,\s*\{)re");
  static const std::regex entry(R"re(\{"([A-Z][A-Z0-9]*)",\s*(\d+))re");
  auto found = file.functions.find(function);
  if (found == file.functions.end()) return;
  for (const std::string& body : found->second) {
    for (auto it = std::sregex_iterator(body.begin(), body.end(), call); it != std::sregex_iterator(); ++it)
      if (!(*it)[1].matched) keywords->emplace((*it)[2], std::stoi((*it)[3]));
    for (auto it = std::sregex_iterator(body.begin(), body.end(), table); it != std::sregex_iterator(); ++it) {
      size_t open = static_cast<size_t>(it->position() + it->length()) - 1;
      const std::string rows = body.substr(open, BlockEnd(body, open) - open);
      for (auto e = std::sregex_iterator(rows.begin(), rows.end(), entry); e != std::sregex_iterator(); ++e)
        keywords->emplace((*e)[1], std::stoi((*e)[2]));
    }
    for (auto it = std::sregex_iterator(body.begin(), body.end(), callee); it != std::sregex_iterator(); ++it) {
      std::string name = (*it)[1];
      if (file.functions.count(name) != 0 && seen->insert(name).second) Collect(file, name, seen, keywords);
    }
  }
}

// The keywords of the handler `handler` (without a namespace), each with the
// fewest letters its parser takes.
inline std::map<std::string, int> Keywords(const std::vector<Source>& program, const std::string& handler) {
  std::map<std::string, int> out;
  for (const Source& file : program) {
    if (file.functions.count(handler) == 0) continue;
    std::set<std::string> seen = {handler};
    Collect(file, handler, &seen, &out);
  }
  return out;
}

// The rows of a command table source: full name -> handler name.
inline std::map<std::string, std::string> Handlers(const std::string& tableSource) {
  static const std::regex row(R"re(\{"([A-Z]+)", (?:"([A-Z]+)"|nullptr), \d+, \d+, \d+, (?:\w+::)?(\w+))re");
  std::map<std::string, std::string> out;
  for (auto it = std::sregex_iterator(tableSource.begin(), tableSource.end(), row); it != std::sregex_iterator();
       ++it) {
    std::string name = (*it)[1].str() + ((*it)[2].matched ? " " + (*it)[2].str() : "");
    out.emplace(name, (*it)[3]);
  }
  return out;
}

// A word as a help topic writes it: its first `minimum` letters in capitals.
inline std::string Abbreviated(const std::string& word, int minimum) {
  std::string out = word;
  for (size_t i = static_cast<size_t>(minimum); i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// True when `text` holds `word` with no letter on either side.
inline bool HasWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    bool before = at > 0 && std::isalpha(static_cast<unsigned char>(text[at - 1]));
    size_t after = at + word.size();
    bool following = after < text.size() && std::isalpha(static_cast<unsigned char>(text[after]));
    if (!before && !following) return true;
  }
  return false;
}

}  // namespace parserkw
