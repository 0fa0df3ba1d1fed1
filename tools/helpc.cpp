// The help compiler: reads the help source and writes the help file that
// HELP reads (tools/help_file.h gives the layout).
//   helpc SOURCE OUTPUT [--messages MESSAGES] [--commands TABLE]... [--server-commands TABLE]
//         [--topics TOPICS]... [--syntax SYNTAX] [--agent]
// With --messages every message of the message source that carries an
// identifier gets a topic of its own (BQX2017 for message 2017), its
// identifier and its text. With --commands every row of the command table
// (dispatch/command_table.cpp) that the help source does not describe gets a
// topic of its full name (the option may name the platform command table,
// devadmin/pvr_platform_cmds.cpp, as well): the name with its shortest abbreviation in
// capitals, and what answers it when the program does not run it here
// (--agent: the help file of the storage agent, which leaves the rows it
// does not serve to its database server). With --syntax that topic is the
// one the syntax source (help_commands.txt, in the help source's form) gives
// the command: its syntax and what it does, followed by the same note on
// what answers it; a syntax topic that names no row of the tables is refused.
// --server-commands names the server role's own table
// (dispatch/server_role_table.cpp): its rows get topics the same way, and in
// the agent's file the note that the agent has no such command. --topics
// adds a further help source (the stand-alone modes) to both files.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tools/help_file.h"

namespace {

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// The identifier of a message without its severity letter, as HELP looks it
// up: BQX and four digits below 10000, BQY and the number less 10000 below
// 20000, else BQX and the number in hexadecimal (upper case: HELP compares
// upper-cased titles).
std::string Identifier(unsigned number) {
  char text[16];
  if (number < 10000) std::snprintf(text, sizeof text, "BQX%04u", number);
  else if (number < 20000) std::snprintf(text, sizeof text, "BQY%04u", number - 10000);
  else std::snprintf(text, sizeof text, "BQX%04X", number);
  return text;
}

// The identifier as the console prints it (lower-case hexadecimal digits).
std::string Printed(unsigned number) {
  char text[16];
  if (number < 20000) return Identifier(number);
  std::snprintf(text, sizeof text, "BQX%04x", number);
  return text;
}

// A topic for every message with an identifier (severity I, W, E, S, L or Z).
// A message above 19999 is told by its number too; one whose hexadecimal
// identifier reads as another's decimal one (BQX6238) shares that topic.
void AddMessages(const std::string& source, std::set<std::string>* titles, std::vector<helpfile::Topic>* topics) {
  std::map<std::string, size_t> messageTopic;
  std::istringstream in(source);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    unsigned number = 0;
    std::string severity, name;
    if (!(words >> number >> severity >> name) || severity.size() != 1) continue;
    if (std::string("IWESLZ").find(severity[0]) == std::string::npos) continue;
    size_t at = line.find(name);
    std::string text = at == std::string::npos ? "" : line.substr(at + name.size());
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    std::string title = Identifier(number);
    std::string shown = Printed(number) + severity + " " + text + "\n";
    if (number >= 20000) shown += "This is message " + std::to_string(number) + ".\n";
    auto same = messageTopic.find(title);
    if (same != messageTopic.end()) {
      std::string& into = (*topics)[same->second].text;
      into.insert(into.rfind("The inserts of the text"), shown);
      continue;
    }
    if (!titles->insert(title).second) continue;
    helpfile::Topic t;
    t.title = title;
    t.text = shown + "The inserts of the text (%s, %d and the like) are the names and numbers the message carries.\n";
    messageTopic[title] = topics->size();
    topics->push_back(t);
  }
}

std::string Abbreviated(const std::string& word, int minimum) {
  std::string out = word;
  for (size_t i = static_cast<size_t>(minimum); i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// A topic for every row of the command table that the source has none for:
// the syntax source's topic of the command where it has one (`syntax`, by
// title; each one used is taken out), else the command's name.
void AddCommands(const std::string& table, bool agent, bool serverRoleOnly, std::map<std::string, std::string>* syntax,
                 std::set<std::string>* titles, std::vector<helpfile::Topic>* topics) {
  static const std::regex row(
      R"re(\{"([A-Z]+)", (?:"([A-Z]+)"|nullptr), (\d+), (\d+), \d+, ([\w:]+)(?:, (\d))?\})re");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    std::string verb = m[1], object = m[2];
    std::string title = verb + (object.empty() ? "" : " " + object);
    auto own = syntax->find(title);
    std::string written;
    if (own != syntax->end()) {
      written = own->second;
      syntax->erase(own);
    }
    if (!titles->insert(title).second) continue;
    helpfile::Topic t;
    t.title = title;
    if (!written.empty())
      t.text = written;
    else
      t.text = Abbreviated(verb, std::stoi(m[3])) + (object.empty() ? "" : " " + Abbreviated(object, std::stoi(m[4]))) +
               "\nThe capitals are the shortest abbreviation of each word that the command accepts.\n";
    // A row without the served column (the platform table's) runs in both.
    if (agent && serverRoleOnly)
      t.text += "The storage agent has no such command: run it on its database server.\n";
    else if (agent && m[6].matched && m[6] == "0")
      t.text += "The storage agent leaves this command to its database server (message BQX3604E).\n";
    else if (m[5] == "AdmNotAvailable")
      t.text += "This command is not part of this build: it is answered by message BQX2037E.\n";
    topics->push_back(t);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: helpc SOURCE OUTPUT [--messages MESSAGES] [--commands TABLE]... [--server-commands TABLE] "
                 "[--topics TOPICS]... [--syntax SYNTAX] [--agent]\n");
    return 2;
  }
  std::string source, messages, table, tables, serverTables, syntaxSource, extraTopics;
  bool agent = false;
  if (!ReadFile(argv[1], &source)) {
    std::fprintf(stderr, "helpc: cannot read %s\n", argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--messages" || a == "--commands" || a == "--server-commands" || a == "--topics") && i + 1 < argc) {
      if (!ReadFile(argv[i + 1], a == "--messages" ? &messages : &table)) {
        std::fprintf(stderr, "helpc: cannot read %s\n", argv[i + 1]);
        return 1;
      }
      if (a == "--commands") tables += table;  // the option may be given for several tables
      if (a == "--server-commands") serverTables += table;
      if (a == "--topics") extraTopics += table;
      ++i;
    } else if (a == "--syntax" && i + 1 < argc) {
      if (!ReadFile(argv[i + 1], &syntaxSource)) {
        std::fprintf(stderr, "helpc: cannot read %s\n", argv[i + 1]);
        return 1;
      }
      ++i;
    } else if (a == "--agent") {
      agent = true;
    } else {
      std::fprintf(stderr, "helpc: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  std::vector<helpfile::Topic> topics = helpfile::Parse(source + extraTopics);
  std::set<std::string> titles;
  for (const helpfile::Topic& t : topics) titles.insert(t.title);
  std::map<std::string, std::string> syntax;
  for (const helpfile::Topic& t : helpfile::Parse(syntaxSource)) {
    if (t.type != helpfile::kTopicType || t.continuation != 0 || !syntax.emplace(t.title, t.text).second) {
      std::fprintf(stderr, "helpc: syntax topic %s: given twice, continued or not a topic\n", t.title.c_str());
      return 1;
    }
  }
  if (!tables.empty()) AddCommands(tables, agent, false, &syntax, &titles, &topics);
  if (!serverTables.empty()) AddCommands(serverTables, agent, true, &syntax, &titles, &topics);
  if (!syntax.empty()) {
    std::fprintf(stderr, "helpc: syntax topic %s names no command of the tables\n", syntax.begin()->first.c_str());
    return 1;
  }
  if (!messages.empty()) AddMessages(messages, &titles, &topics);
  if (topics.empty() || topics.size() > 65535) {
    std::fprintf(stderr, "helpc: %s: no topics, or too many\n", argv[1]);
    return 1;
  }
  std::string bytes = helpfile::Build(topics);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "helpc: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
