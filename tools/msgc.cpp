// msgc: the message compiler. Reads a message source (messages/ameng.msg, one
// message a line) and writes the binary message repository that the program
// reads, and optionally a C++ source holding the program's message
// information table (number, symbolic name, insert count). The source format
// is described in messages/README.md, the repository layout in
// kernel/README.md.
//
//   msgc [--piece-size N] [--table OUT.cpp] SOURCE.msg OUT.txt
//
// Exit status 0 on success; 1 with numbered lines "msgc: SOURCE:LINE: ..." on
// standard error for every fault found; 2 for a bad command line or a file
// that cannot be read or written.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kMaxNumber = 29316;
constexpr int kPlaceholderNumber = 19;
constexpr int kMaxText = 2000;  // a message with its identifier
constexpr int kIdLength = 9;
constexpr int kMaxInserts = 12;
constexpr uint32_t kLevel = 0x04D14184u;
constexpr const char* kCompileDate = "Mon Jan 19 09:54:05 2004";
constexpr const char* kSeverities = "TRIWESLZ";

struct Conversion {
  int argNumber = 0;   // 1-based argument number of a positional conversion, else 0
  int stars = 0;       // ".*" values the insert consumes before its value
  int type = 0;        // 0 string/pointer, 1 int, 2 long, 3 double
  std::string spec;    // from "%" to the conversion letter, without "N$"
  char kind = 0;       // the value's kind (see Message::kinds)
};

struct Message {
  int number = 0;
  int severity = 0;
  std::string name;
  std::string text;     // as written in the source
  std::string stored;   // the stored form: form byte, body, final NUL
  int inserts = 0;      // the program's argument count (stars included)
  // The kind of every argument the program passes, in the program's order:
  // i an int (and every '*' value), l a long, f a double, s a string, p a
  // pointer. The retrieval checks every stored text against it.
  std::string kinds;
  int line = 0;
};

int g_errors = 0;
std::string g_source;

void Fault(int line, const std::string& what) {
  std::fprintf(stderr, "msgc: %s:%d: %s\n", g_source.c_str(), line, what.c_str());
  ++g_errors;
}

// Parses one conversion starting at text[pos] == '%' (not "%%"). On success
// fills `conv`, sets `end` past the conversion letter and returns "" ;
// otherwise returns the reason.
std::string ParseConversion(const std::string& text, size_t pos, Conversion& conv, size_t& end) {
  size_t i = pos + 1;
  // Optional argument number "N$".
  size_t j = i;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
  if (j > i && j < text.size() && text[j] == '$') {
    conv.argNumber = std::atoi(text.substr(i, j - i).c_str());
    if (conv.argNumber < 1 || conv.argNumber > kMaxInserts) return "argument number out of 1..12";
    i = j + 1;
  }
  std::string spec = "%";
  while (i < text.size() && std::strchr("-+#0'", text[i]) != nullptr) spec += text[i++];
  if (i < text.size() && text[i] == ' ') return "a blank after '%' (write \"%%\" for a percent sign)";
  if (i < text.size() && text[i] == '*') return "a '*' width is not supported (use a '.*' precision)";
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') spec += text[i++];
  if (i < text.size() && text[i] == '.') {
    spec += text[i++];
    if (i < text.size() && text[i] == '*') {
      spec += text[i++];
      conv.stars = 1;
      if (i < text.size() && text[i] >= '0' && text[i] <= '9') return "a numbered '*' is not supported";
    } else {
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') spec += text[i++];
    }
  }
  std::string length;
  while (i < text.size() && std::strchr("hlLqjzt", text[i]) != nullptr) length += text[i++];
  if (i >= text.size()) return "a '%' without a conversion letter";
  char letter = text[i];
  if (!length.empty() && length != "h" && length != "hh" && length != "l" && length != "ll" &&
      length != "z")
    return "length modifier '" + length + "' is not supported";
  switch (letter) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      conv.type = (length == "l" || length == "ll" || length == "z") ? 2 : 1;
      break;
    case 'c':
      if (!length.empty()) return "a length modifier before 'c'";
      conv.type = 1;
      break;
    case 's': case 'p':
      if (!length.empty()) return "a length modifier before 's' or 'p'";
      conv.type = 0;
      break;
    case 'e': case 'E': case 'f': case 'g': case 'G':
      if (!length.empty()) return "long double conversions are not supported";
      conv.type = 3;
      break;
    case 'n':
      return "the conversion 'n' is not allowed";
    default:
      return std::string("unknown conversion letter '") + letter + "'";
  }
  if (conv.stars > 0 && letter != 's' && letter != 'p')
    return "a '.*' precision is allowed on s and p conversions only";
  conv.spec = spec + length + letter;
  switch (conv.type) {
    case 0: conv.kind = letter == 'p' ? 'p' : 's'; break;
    case 1: conv.kind = 'i'; break;
    case 2: conv.kind = 'l'; break;
    default: conv.kind = 'f'; break;
  }
  end = i + 1;
  return "";
}

// The argument count the program's retrieval computes from a stored text; it
// must agree with the compiler's own count.
int ExpectedArgs(const std::string& stored) {
  if (stored.empty()) return -1;
  if (stored[0] == 0x01) {
    int count = 0;
    const char* p = stored.c_str() + 1;
    for (; *p; ++p) {
      if (*p == '%') {
        if (p[1] == ' ' || p[1] == '%') { ++p; continue; }
        ++count;
      } else if (*p == '.' && p[1] == '*') {
        ++count;
      }
    }
    return count;
  }
  int n = stored[1] - '0';
  int count = n;
  size_t pos = 2 + static_cast<size_t>(n);
  for (int k = 0; k < n; ++k) {
    count += stored[pos] - '0';
    pos += 2;
    pos = stored.find('\0', pos) + 1;
  }
  return count;
}

// Compiles one message text into its stored form. Returns false (with a
// fault) when the text cannot be stored.
bool Compile(Message& m) {
  const std::string& text = m.text;
  std::vector<Conversion> convs;
  std::vector<std::string> pieces(1);   // literal text between conversions ("%%" as "%")
  std::string printfText;               // 0x01 form body: text with "N$" removed
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '%') {
      pieces.back() += c;
      printfText += c;
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      pieces.back() += '%';
      printfText += "%%";
      i += 2;
      continue;
    }
    Conversion conv;
    size_t end = 0;
    std::string why = ParseConversion(text, i, conv, end);
    if (!why.empty()) {
      Fault(m.line, "message " + std::to_string(m.number) + ": " + why);
      return false;
    }
    convs.push_back(conv);
    pieces.emplace_back();
    printfText += conv.spec;
    i = end;
  }
  if (convs.size() > static_cast<size_t>(kMaxInserts)) {
    Fault(m.line, "message " + std::to_string(m.number) + ": more than 12 inserts");
    return false;
  }
  size_t positional = 0;
  for (const Conversion& conv : convs) positional += conv.argNumber > 0 ? 1 : 0;
  if (positional != 0 && positional != convs.size()) {
    Fault(m.line, "message " + std::to_string(m.number) +
                      ": either every conversion has an argument number or none has");
    return false;
  }
  bool inOrder = true;
  if (positional != 0) {
    std::vector<int> seen(convs.size() + 1, 0);
    for (size_t k = 0; k < convs.size(); ++k) {
      int a = convs[k].argNumber;
      if (a > static_cast<int>(convs.size()) || seen[a]++) {
        Fault(m.line, "message " + std::to_string(m.number) +
                          ": argument numbers must name each of 1.." + std::to_string(convs.size()) +
                          " exactly once");
        return false;
      }
      if (a != static_cast<int>(k) + 1) inOrder = false;
    }
  }
  m.inserts = 0;
  for (const Conversion& conv : convs) m.inserts += 1 + conv.stars;
  // The program's order: by argument number when the text gives them.
  std::vector<const Conversion*> byArgument(convs.size());
  for (size_t k = 0; k < convs.size(); ++k)
    byArgument[positional != 0 ? static_cast<size_t>(convs[k].argNumber) - 1 : k] = &convs[k];
  m.kinds.clear();
  for (const Conversion* conv : byArgument) {
    m.kinds.append(static_cast<size_t>(conv->stars), 'i');
    m.kinds += conv->kind;
  }
  if (m.inserts > kMaxInserts) {
    Fault(m.line, "message " + std::to_string(m.number) + ": more than 12 arguments");
    return false;
  }
  std::string stored;
  if (inOrder) {
    stored += '\x01';
    stored += printfText;
    stored += '\0';
  } else {
    size_t n = convs.size();
    stored += '\x00';
    stored += static_cast<char>('0' + n);
    // order[i]: text position of the insert that the (i+1)-th argument fills.
    for (size_t a = 1; a <= n; ++a) {
      for (size_t k = 0; k < n; ++k)
        if (convs[k].argNumber == static_cast<int>(a)) stored += static_cast<char>('0' + k);
    }
    for (const Conversion& conv : convs) {
      stored += static_cast<char>('0' + conv.stars);
      stored += static_cast<char>('0' + conv.type);
      stored += conv.spec;
      stored += '\0';
    }
    for (const std::string& piece : pieces) {
      if (piece.find('\0') != std::string::npos) {
        Fault(m.line, "message " + std::to_string(m.number) + ": NUL byte in text");
        return false;
      }
      stored += piece;
      stored += '\0';
    }
  }
  if (static_cast<int>(stored.size()) + kIdLength > kMaxText) {
    Fault(m.line, "message " + std::to_string(m.number) + ": text longer than " +
                      std::to_string(kMaxText - kIdLength) + " bytes");
    return false;
  }
  int expected = ExpectedArgs(stored);
  if (expected != m.inserts) {
    Fault(m.line, "message " + std::to_string(m.number) + ": the text would be read as taking " +
                      std::to_string(expected) + " arguments instead of " +
                      std::to_string(m.inserts) + " (a stray '.*' in the text?)");
    return false;
  }
  m.stored = stored;
  return true;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

bool ParseLine(const std::string& raw, int lineNo, Message& m) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  size_t p = 0;
  auto word = [&](std::string& out) {
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    size_t s = p;
    while (p < line.size() && line[p] != ' ' && line[p] != '\t') ++p;
    out = line.substr(s, p - s);
    return !out.empty();
  };
  std::string number, severity, name;
  if (!word(number) || !word(severity) || !word(name)) {
    Fault(lineNo, "expected \"<number> <severity> <NAME> <text>\"");
    return false;
  }
  for (char c : number)
    if (c < '0' || c > '9') {
      Fault(lineNo, "message number '" + number + "' is not a number");
      return false;
    }
  m.number = number.size() > 6 ? kMaxNumber + 1 : std::atoi(number.c_str());
  if (m.number < 1 || m.number > kMaxNumber) {
    Fault(lineNo, "message number " + number + " is outside 1..29316");
    return false;
  }
  if (m.number == kPlaceholderNumber) {
    Fault(lineNo, "message number 19 is reserved for the placeholder");
    return false;
  }
  const char* sev = severity.size() == 1 ? std::strchr(kSeverities, severity[0]) : nullptr;
  if (sev == nullptr || severity[0] == '\0') {
    Fault(lineNo, "message " + number + ": severity '" + severity +
                      "' is not one of T R I W E S L Z");
    return false;
  }
  m.severity = static_cast<int>(sev - kSeverities);
  if (!ValidName(name)) {
    Fault(lineNo, "message " + number + ": symbolic name '" + name + "' is not a C identifier");
    return false;
  }
  m.name = name;
  // The text is the rest after one separating blank or tab.
  if (p < line.size()) ++p;
  m.text = line.substr(p);
  m.line = lineNo;
  if (m.text.empty()) {
    Fault(lineNo, "message " + number + " has no text");
    return false;
  }
  return Compile(m);
}

void Put16(std::vector<unsigned char>& out, size_t at, unsigned v) {
  out[at] = static_cast<unsigned char>(v & 0xFF);
  out[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
void Put32(std::vector<unsigned char>& out, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<unsigned char>((v >> (8 * k)) & 0xFF);
}

bool WriteRepository(const std::vector<Message>& msgs, const std::string& path, int pieceSize) {
  int low = msgs.empty() ? 1 : msgs.front().number;
  int high = msgs.empty() ? 1 : msgs.back().number;
  std::vector<unsigned char> out(64 + 2 * static_cast<size_t>(high), 0);
  std::memcpy(&out[0], "CGSM", 4);
  Put32(out, 4, static_cast<uint32_t>(low));
  Put32(out, 8, static_cast<uint32_t>(high));
  Put32(out, 12, static_cast<uint32_t>(msgs.size()));
  Put32(out, 16, kLevel);
  out[20] = 1;  // date format: month/day/year
  out[21] = 1;  // time format: hh:mm:ss
  out[22] = 1;  // number format: "," and "."
  Put32(out, 24, 0);  // no upper-casing
  out[29] = '~';      // newline character of the texts
  std::memcpy(&out[36], kCompileDate, std::strlen(kCompileDate) + 1);
  for (const Message& m : msgs) {
    out.resize((out.size() + 63) / 64 * 64, 0);
    size_t block = out.size() / 64 + 1;
    if (block > 0xFFFF) {
      Fault(m.line, "the repository is too large (block numbers are 16 bits)");
      return false;
    }
    Put16(out, 62 + 2 * static_cast<size_t>(m.number), static_cast<unsigned>(block));
    size_t done = 0;
    do {
      size_t len = std::min(m.stored.size() - done, static_cast<size_t>(pieceSize));
      bool more = done + len < m.stored.size();
      unsigned header = (more ? 0x8000u : 0u) | (static_cast<unsigned>(m.severity) << 12) |
                        static_cast<unsigned>(len);
      size_t at = out.size();
      out.resize(at + 2 + len);
      Put16(out, at, header);
      std::memcpy(&out[at + 2], m.stored.data() + done, len);
      done += len;
    } while (done < m.stored.size());
  }
  out.resize((out.size() + 63) / 64 * 64, 0);
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "msgc: cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "msgc: cannot write %s\n", path.c_str());
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool WriteTable(const std::vector<Message>& msgs, const std::string& path) {
  std::ostringstream s;
  s << "// Generated by tools/msgc from the message source; do not edit.\n"
    << "// The program's message information table: name, number, insert count,\n"
    << "// the kinds of the inserts.\n"
    << "#include \"kernel/msg_int.h\"\n\n"
    << "const MsgInfo VEK_msgInfoTable[] = {\n";
  for (const Message& m : msgs)
    s << "  {\"" << m.name << "\", " << m.number << ", " << m.inserts << ", \"" << m.kinds << "\"},\n";
  if (msgs.empty()) s << "  {nullptr, 0, 0, nullptr},\n";
  s << "};\n\nconst int VEK_msgInfoCount = " << msgs.size() << ";\n";
  // The severity letter of every row, in the table's order.
  s << "\nconst char VEK_msgSeverityLetters[] = \"";
  for (const Message& m : msgs) s << kSeverities[m.severity];
  s << "\";\n";
  // Rewrite only when the content changes, so dependants are not rebuilt.
  std::ifstream old(path, std::ios::binary);
  if (old) {
    std::stringstream cur;
    cur << old.rdbuf();
    if (cur.str() == s.str()) return true;
  }
  std::string tmp = path + ".tmp";
  std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
  f << s.str();
  f.close();
  if (!f || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "msgc: cannot write %s\n", path.c_str());
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: msgc [--piece-size N] [--table OUT.cpp] SOURCE.msg OUT.txt\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int pieceSize = 4095;
  std::string table;
  std::vector<std::string> files;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    if (a == "--piece-size" && k + 1 < argc) {
      pieceSize = std::atoi(argv[++k]);
      if (pieceSize < 1 || pieceSize > 4095) return Usage();
    } else if (a == "--table" && k + 1 < argc) {
      table = argv[++k];
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) return Usage();
  g_source = files[0];
  std::ifstream in(files[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "msgc: cannot read %s\n", files[0].c_str());
    return 2;
  }
  std::map<int, Message> byNumber;
  std::map<std::string, int> byName;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    Message m;
    if (!ParseLine(line, lineNo, m)) continue;
    auto it = byNumber.find(m.number);
    if (it != byNumber.end()) {
      const Message& o = it->second;
      if (o.severity == m.severity && o.name == m.name && o.text == m.text) continue;
      Fault(lineNo, "message " + std::to_string(m.number) + " is already defined on line " +
                        std::to_string(o.line));
      continue;
    }
    auto nameIt = byName.find(m.name);
    if (nameIt != byName.end()) {
      Fault(lineNo, "symbolic name " + m.name + " is already used by message " +
                        std::to_string(nameIt->second));
      continue;
    }
    byName[m.name] = m.number;
    byNumber[m.number] = m;
  }
  if (g_errors > 0) {
    std::fprintf(stderr, "msgc: %d fault(s) in %s; nothing written\n", g_errors, files[0].c_str());
    return 1;
  }
  std::vector<Message> msgs;
  for (auto& kv : byNumber) msgs.push_back(kv.second);
  if (!WriteRepository(msgs, files[1], pieceSize)) return g_errors > 0 ? 1 : 2;
  if (!table.empty() && !WriteTable(msgs, table)) return 2;
  return 0;
}
