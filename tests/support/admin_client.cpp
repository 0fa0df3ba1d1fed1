// zozadmin: a command-line administrative client over the project's
// protocol client (tests/support/verb_client). Built with the tests; not a
// part of the product.
//
//   zozadmin -port=PORT -id=NAME [-passwordfile=FILE] [COMMAND WORDS...]
//
// Signs on to 127.0.0.1:PORT as the administrator NAME with the password
// read from FILE (its first line; the file should be readable by its owner
// only) or, without one, from the terminal with echo off. With command
// words it runs that one command; without, it runs each line of standard
// input. The answers are printed as the output records give them: texts
// and messages as lines, a table as one "heading: value" line per column
// and an empty line after each row. The exit status is the highest return
// code of the commands, or 255 when the sign-on or the connection failed.
// A session that ran to its end signs off.
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "contract/sm.h"
#include "contract/verb.h"
#include "tests/support/verb_client.h"

namespace {

using zoztest::Bytes;
using zoztest::VerbClient;

constexpr uint8_t kAdmCmd = 0xF0;
constexpr uint8_t kAdmCmdResp = 0xF1;
constexpr uint8_t kIdentifyResp = 0x1E;
constexpr uint8_t kSignOnResp = 0x1C;
constexpr uint8_t kSignOff = 0x14;
constexpr int kFailed = 255;
constexpr int kBoundMs = 600000;  // the longest a command's answer may take

void Wipe(std::string* s) {
  if (!s->empty()) pkWipe(s->data(), s->size());
  s->clear();
}

Bytes Cipher(const Bytes& key, Bytes data, int direction) {
  uint32_t w1 = 0, w2 = 0;
  desKeyWords(key.data(), &w1, &w2);
  DesKeySchedule* s = nullptr;
  if (desOpenKey(w1, w2, &s) != 0) return {};
  unsigned char chain[8];
  desGetChainingValue(chain);
  desEncodeData(s, direction, chain, data.data(), static_cast<int>(data.size()));
  desCloseKey(s);
  return data;
}

Bytes RandomBytes(size_t n) {
  Bytes out(n, 0);
  FILE* f = std::fopen("/dev/urandom", "rb");
  if (f != nullptr) {
    if (std::fread(out.data(), 1, n, f) != n) out.assign(n, 0x5A);
    std::fclose(f);
  }
  return out;
}

Bytes SignOnAuth(const Bytes& data) {
  Bytes body(4, 0);
  zoztest::PutTwo(body, 2, static_cast<uint32_t>(data.size()));
  body.insert(body.end(), data.begin(), data.end());
  return zoztest::ShortVerb(VERB_SignOnAuth, body);
}

Bytes AuthData(const zoztest::Verb& v) {
  Bytes body = v.body();
  if (body.size() < 4) return {};
  size_t length = zoztest::TwoAt(body, 2);
  if (4 + length > body.size()) return {};
  return Bytes(body.begin() + 4, body.begin() + 4 + static_cast<long>(length));
}

// The client's side of the challenge exchange; the password never leaves
// this process.
bool Prove(VerbClient& client, const std::string& password) {
  uint32_t words[2];
  if (desEncodeKey(password.data(), static_cast<int>(password.size()), words) != 0) return false;
  Bytes key(8);
  desKeyBytes(words[0], words[1], key.data());
  pkWipe(words, sizeof words);
  Bytes sessionKey = RandomBytes(8), challenge = RandomBytes(8);
  Bytes both = sessionKey;
  both.insert(both.end(), challenge.begin(), challenge.end());
  bool sent = client.Send(SignOnAuth(Cipher(key, both, DES_ENCIPHER)));
  pkWipe(key.data(), key.size());
  if (!sent) return false;
  std::optional<zoztest::Verb> answer = client.Receive(kBoundMs);
  if (!answer || answer->code() != VERB_SignOnAuth) return false;
  Bytes clear = Cipher(sessionKey, AuthData(*answer), DES_DECIPHER);
  if (clear.size() != 16 || !std::equal(challenge.begin(), challenge.end(), clear.begin())) return false;
  return client.Send(SignOnAuth(Cipher(sessionKey, Bytes(clear.begin() + 8, clear.end()), DES_ENCIPHER)));
}

// Identify, SignOn as an administrative session and, when the server asks
// for it, the password exchange. An empty text, or why it failed.
std::string SignOn(VerbClient& client, int port, const std::string& name, const std::string& password) {
  if (!client.Connect(port)) return "cannot connect to port " + std::to_string(port);
  if (!client.Send(zoztest::IdentifyVerb())) return "the connection failed";
  std::optional<zoztest::Verb> identified = client.Receive(kBoundMs);
  if (!identified || identified->code() != kIdentifyResp) return "the server did not answer Identify";
  zoztest::SignOnFields fields;
  fields.sessType = SM_SESS_ADMIN;
  fields.clientKind = SM_CLIENT_ADMIN;
  fields.level = 103;
  fields.name = name;
  if (!client.Send(zoztest::SignOnVerb(fields))) return "the connection failed";
  std::optional<zoztest::Verb> answer = client.Receive(kBoundMs);
  if (!answer || answer->code() != kSignOnResp || answer->bytes.size() <= 15)
    return "the server did not answer the sign-on";
  if (answer->bytes[8] != 0) return "the sign-on was refused (reason " + std::to_string(answer->bytes[8]) + ")";
  if (answer->bytes[15] == 0) return "";  // no password asked for
  if (!Prove(client, password)) return "the password exchange failed";
  std::optional<zoztest::Verb> result = client.Receive(kBoundMs);
  if (!result || result->code() != VERB_AuthResult || result->bytes.size() < 12)
    return "the server did not answer the password exchange";
  if (result->bytes[11] != SM_AUTHRESULT_SUCCESS)
    return "the sign-on was refused (authentication result " + std::to_string(result->bytes[11]) + ")";
  return "";
}

// A text of the output records: "~" ends a line, "\~" stands for itself.
void PrintText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '~') {
      out += '~';
      ++i;
    } else if (text[i] == '~') {
      out += '\n';
    } else {
      out += text[i];
    }
  }
  std::fputs(out.c_str(), stdout);
  if (!out.empty() && out.back() != '\n') std::fputc('\n', stdout);
}

// Reads the output records of a byte run from `at`.
class Records {
 public:
  explicit Records(const Bytes& b) : b_(b) {}
  bool Has(size_t n) const { return at_ + n <= b_.size(); }
  uint8_t Byte() { return b_[at_++]; }
  uint32_t Two() {
    uint32_t v = GetTwo(b_.data() + at_);
    at_ += 2;
    return v;
  }
  std::string Text(size_t n) {
    std::string s(reinterpret_cast<const char*>(b_.data() + at_), n);
    at_ += n;
    return s;
  }
  const unsigned char* Data() const { return b_.data() + at_; }
  void Skip(size_t n) { at_ += n; }
  size_t at() const { return at_; }

 private:
  const Bytes& b_;
  size_t at_ = 0;
};

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '~') ++i;
    out += s[i] == '~' && (i == 0 || s[i - 1] != '\\') ? ' ' : s[i];
  }
  return out;
}

// One value of a table record: its text, `*end` at the table's end; false
// when the record is cut. An aggregate is one value: its members' texts.
bool ReadValue(Records& r, std::string* text, bool* end, int* typeOut = nullptr) {
  *end = false;
  if (!r.Has(6)) return false;
  int type = r.Byte();
  if (typeOut != nullptr) *typeOut = type;
  r.Two();  // column
  r.Byte(); // precision
  size_t length = r.Two();
  if (!r.Has(length)) return false;
  const unsigned char* d = r.Data();
  char buffer[64] = "";
  switch (type) {
    case OUT_TAB_END:
      *end = true;
      break;
    case OUT_TAB_UINT:
      if (length >= 4) std::snprintf(buffer, sizeof buffer, "%u", GetFour(d));
      *text = buffer;
      break;
    case OUT_TAB_INT:
      if (length >= 4) std::snprintf(buffer, sizeof buffer, "%d", static_cast<int32_t>(GetFour(d)));
      *text = buffer;
      break;
    case OUT_TAB_DATE:
    case OUT_TAB_TIME:
    case OUT_TAB_DATETIME:
      if (length >= 7) {
        if (type == OUT_TAB_DATE)
          std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", GetTwo(d), d[2], d[3]);
        else if (type == OUT_TAB_TIME)
          std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", d[4], d[5], d[6]);
        else
          std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", GetTwo(d), d[2], d[3], d[4], d[5],
                        d[6]);
      }
      *text = buffer;
      break;
    case OUT_TAB_SKIP:
    case OUT_TAB_END_AGGR:
      text->clear();
      break;
    case OUT_TAB_AGGR: {
      r.Skip(length);
      text->clear();
      for (;;) {
        std::string member;
        int memberType = 0;
        if (!ReadValue(r, &member, end, &memberType)) return false;
        if (*end || memberType == OUT_TAB_END_AGGR) return true;
        *text += (text->empty() ? "" : " ") + member;
      }
    }
    default:  // strings, numbers given as text
      *text = Unescape(std::string(reinterpret_cast<const char*>(d), length));
      break;
  }
  r.Skip(length);
  return true;
}

// A table record: its title, headings and rows in list form. False when
// the record is cut.
bool PrintTable(Records& r) {
  if (!r.Has(4)) return false;
  size_t columns = r.Two();
  size_t titleLength = r.Two();
  if (!r.Has(titleLength)) return false;
  std::string title = r.Text(titleLength);
  if (!title.empty()) PrintText(title);
  std::vector<std::string> headings;
  size_t longest = 0;
  for (size_t c = 0; c < columns; ++c) {
    if (!r.Has(5)) return false;
    r.Two();   // width
    r.Byte();  // alignment
    size_t length = r.Two();
    if (!r.Has(length)) return false;
    headings.push_back(Unescape(r.Text(length)));
    longest = std::max(longest, headings.back().size());
  }
  std::fputc('\n', stdout);
  size_t column = 0;
  for (;;) {
    std::string value;
    bool end = false;
    if (!ReadValue(r, &value, &end)) return false;
    if (end) break;
    std::string heading = column < headings.size() ? headings[column] : "";
    std::printf("%*s: %s\n", static_cast<int>(longest), heading.c_str(), value.c_str());
    if (++column >= columns) {
      column = 0;
      std::fputc('\n', stdout);
    }
  }
  if (column != 0) std::fputc('\n', stdout);
  return true;
}

// Runs one command: prints its answer, returns its return code (or -1 when
// the connection failed).
int Run(VerbClient& client, const std::string& command) {
  Bytes body(6);
  zoztest::PutTwo(body, 0, 0);
  zoztest::PutTwo(body, 2, static_cast<uint32_t>(command.size()));
  body[4] = 1;  // implied commit
  body[5] = 0;
  body.insert(body.end(), command.begin(), command.end());
  if (!client.Send(zoztest::ShortVerb(kAdmCmd, body))) return -1;
  Bytes all;
  for (;;) {
    std::optional<zoztest::Verb> v = client.Receive(kBoundMs);
    if (!v || v->code() != kAdmCmdResp) return -1;
    Bytes part = v->body();
    all.insert(all.end(), part.begin(), part.end());
    // The answer is complete once its end record has arrived.
    Records r(all);
    for (;;) {
      size_t start = r.at();
      if (!r.Has(1)) break;
      int type = r.Byte();
      bool cut = false;
      if (type == OUT_REC_TEXT || type == OUT_REC_PROMPT) {
        if (!r.Has(2)) { cut = true; } else {
          size_t n = r.Two();
          if (!r.Has(n)) cut = true; else r.Skip(n);
        }
      } else if (type == OUT_REC_MESSAGE) {
        if (!r.Has(12)) { cut = true; } else {
          r.Skip(10);
          size_t n = r.Two();
          if (!r.Has(n)) cut = true; else r.Skip(n);
        }
      } else if (type == OUT_REC_END) {
        if (!r.Has(6)) { cut = true; } else {
          // The whole answer is here: print it.
          Records p(all);
          int rc = 0;
          while (p.at() < start) {
            int t = p.Byte();
            if (t == OUT_REC_TEXT || t == OUT_REC_PROMPT) {
              PrintText(p.Text(p.Two()));
            } else if (t == OUT_REC_MESSAGE) {
              p.Skip(10);
              PrintText(p.Text(p.Two()));
            } else if (t == OUT_REC_TABLE) {
              if (!PrintTable(p)) return -1;
            } else {
              return -1;
            }
          }
          p.Byte();
          rc = static_cast<int>(p.Two());
          std::fflush(stdout);
          return rc;
        }
      } else if (type == OUT_REC_TABLE) {
        // A table is complete when its values up to the end value are here.
        if (!r.Has(4)) { cut = true; } else {
          size_t columns = r.Two(), title = r.Two();
          if (!r.Has(title)) { cut = true; } else {
            r.Skip(title);
            for (size_t c = 0; c < columns && !cut; ++c) {
              if (!r.Has(5)) { cut = true; break; }
              r.Skip(3);
              size_t n = r.Two();
              if (!r.Has(n)) cut = true; else r.Skip(n);
            }
            while (!cut) {
              if (!r.Has(6)) { cut = true; break; }
              int vt = r.Byte();
              r.Skip(3);
              size_t n = r.Two();
              if (!r.Has(n)) { cut = true; break; }
              r.Skip(n);
              if (vt == OUT_TAB_END) break;
            }
          }
        }
      } else {
        return -1;  // a record this client does not know
      }
      if (cut) break;
    }
  }
}

bool ReadPasswordFile(const std::string& path, std::string* password) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n' && c != '\r') password->push_back(static_cast<char>(c));
  std::fclose(f);
  return true;
}

bool ReadPasswordTerminal(std::string* password) {
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return false;
  std::fputs("Password: ", tty);
  std::fflush(tty);
  termios saved {};
  bool echoOff = tcgetattr(fileno(tty), &saved) == 0;
  if (echoOff) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  int c;
  while ((c = std::fgetc(tty)) != EOF && c != '\n') password->push_back(static_cast<char>(c));
  if (echoOff) tcsetattr(fileno(tty), TCSAFLUSH, &saved);
  std::fputc('\n', tty);
  std::fclose(tty);
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: zozadmin -port=PORT -id=NAME [-passwordfile=FILE] [COMMAND WORDS...]\n");
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string name, passwordFile, command;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-port=", 0) == 0) port = std::atoi(a.c_str() + 6);
    else if (a.rfind("-id=", 0) == 0) name = a.substr(4);
    else if (a.rfind("-passwordfile=", 0) == 0) passwordFile = a.substr(14);
    else break;
  }
  for (; i < argc; ++i) command += (command.empty() ? "" : " ") + std::string(argv[i]);
  if (port <= 0 || port > 65535 || name.empty()) return Usage();
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  std::string password;
  bool read = passwordFile.empty() ? ReadPasswordTerminal(&password) : ReadPasswordFile(passwordFile, &password);
  if (!read) {
    std::fprintf(stderr, "zozadmin: cannot read the password from %s\n",
                 passwordFile.empty() ? "the terminal" : passwordFile.c_str());
    return kFailed;
  }
  VerbClient client;
  std::string failed = SignOn(client, port, name, password);
  Wipe(&password);
  if (!failed.empty()) {
    std::fprintf(stderr, "zozadmin: %s\n", failed.c_str());
    return kFailed;
  }

  int highest = 0;
  auto one = [&](const std::string& text) {
    int rc = Run(client, text);
    if (rc < 0) {
      std::fprintf(stderr, "zozadmin: the connection ended\n");
      return false;
    }
    if (rc > highest) highest = rc;
    return true;
  };
  if (!command.empty()) {
    if (!one(command)) return kFailed;
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Blank lines and whole-line comments ("/* ... */", as the recovery
      // plan's macros hold them) are passed over.
      const size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos) continue;
      const size_t last = line.find_last_not_of(" \t\r");
      if (line.compare(first, 2, "/*") == 0 && last >= first + 3 && line.compare(last - 1, 2, "*/") == 0) continue;
      if (!one(line)) return kFailed;
    }
  }
  // The session ends with a sign-off, so that the server records a normal
  // end (message 405) instead of a severed connection.
  // It waits for the server to close the connection, bounded.
  if (client.Send(zoztest::ShortVerb(kSignOff, Bytes{}))) client.WaitClosed(kBoundMs / 10);
  return highest;
}
