// The definition verbs of administrators, scripts, option sets, servers and
// server groups: the bytes each builder writes, read back equal; the level
// that selects AdminDefV2; and the malformed verbs every reader refuses
// (nothing cut, nothing read past the verb).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "identity/ident.h"
#include "identity/config_send.h"
#include "server/defverbs.h"
#include "contract/sm_desc.h"
#include "contract/verb.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs a builder on a 4096-byte buffer and trims the result to the length it returns. A failed
// build (-1) or a length of 0 gives an empty vector, so callers must check the size before they
// index into it.
Bytes Build(const std::function<int(unsigned char*, int)>& build) {
  Bytes v(4096);
  int n = build(v.data(), static_cast<int>(v.size()));
  v.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return v;
}

// Turns the readable form of the expected verbs into bytes: spaces only separate, pairs of hex
// digits give one byte each, and quoted text is taken literally. For example, "0001 'SQ'" gives 00
// 01 53 51. Digits must come in pairs and each quote must be closed.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (text[i] == '\'') {  // a quoted text: its bytes as they stand
      size_t end = text.find('\'', i + 1);
      for (size_t k = i + 1; k < end; ++k) out.push_back(static_cast<unsigned char>(text[k]));
      i = end + 1;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Contact, unrestrictedPolicy and oper stay empty or zero, so the flags are a mix of set and clear
// and a reader that swapped two neighbours would be noticed.
AdminDef Admin() {
  AdminDef a{};
  std::strcpy(a.name, "A");
  std::strcpy(a.password, "P");
  a.locked = 1;
  a.system = 1;
  a.unrestrictedStorage = 1;
  a.analyst = 1;
  a.passExpiration = 90;
  a.forcedReset = 1;
  return a;
}

// One verb with its builder, its expected bytes and its reader check. Bytes and reader are checked
// separately, because a builder and a reader that share the same mistake would still agree with
// each other.
struct Golden {
  const char* name;
  std::function<int(unsigned char*, int)> build;
  const char* bytes;
  // Reads the verb back and says whether it equals what was built.
  std::function<bool(const Bytes&)> readsBackEqual;
};

// With v2 false the password expiration and forced reset are left out of the comparison, since the
// shorter verb does not carry them.
bool SameAdmin(const AdminDef& a, const AdminDef& b, bool v2) {
  return std::strcmp(a.name, b.name) == 0 && std::strcmp(a.password, b.password) == 0 &&
         std::strcmp(a.contact, b.contact) == 0 && a.locked == b.locked && a.system == b.system &&
         a.unrestrictedPolicy == b.unrestrictedPolicy && a.unrestrictedStorage == b.unrestrictedStorage &&
         a.oper == b.oper && a.analyst == b.analyst &&
         (!v2 || (a.passExpiration == b.passExpiration && a.forcedReset == b.forcedReset));
}

const std::vector<Golden>& Table() {
  // The sample objects are static so that the lambdas below can use them without capturing them,
  // and so that they live as long as the table that refers to them.
  static const SmScriptLine script = [] {
    SmScriptLine s{};
    std::strcpy(s.name, "S");
    s.line = 2;
    std::strcpy(s.text, "Q");
    return s;
  }();
  static const SmClientOptSetDef set = [] {
    SmClientOptSetDef s{};
    std::strcpy(s.name, "S");
    std::strcpy(s.description, "D");
    return s;
  }();
  static const SmClientOptionDef option = [] {
    SmClientOptionDef o{};
    std::strcpy(o.set, "SET");
    std::strcpy(o.option, "OPT");
    std::strcpy(o.value, "V");
    o.force = 1;
    o.sequence = 5;
    return o;
  }();
  static const SmSrvGroupDef group = [] {
    SmSrvGroupDef g{};
    std::strcpy(g.name, "G");
    return g;
  }();
  static const SmSrvGroupMemberDef member = [] {
    SmSrvGroupMemberDef m{};
    std::strcpy(m.group, "G");
    std::strcpy(m.member, "M");
    return m;
  }();
  static const admServerObject server = [] {
    admServerObject s{};
    std::strcpy(s.name, "B");
    std::strcpy(s.commMethod, "TCPIP");
    std::strcpy(s.hlAddress, "h");
    std::strcpy(s.llAddress, "1");
    std::strcpy(s.password, "pw");
    std::strcpy(s.description, "d");
    return s;
  }();
  static const std::vector<Golden> table = {
      {"AdminDef", [](unsigned char* o, int n) { return smBuildAdminDef(Admin(), 0, o, n); },
       "0000 08A5 00002E00 00000021  0000 0001  0001 0001  0002 0000  0001  01 00 01 00 01 'AP'",
       [](const Bytes& v) {
         // Admin() sets an expiration of 90, but this form has no room for it, so the zero from
         // the initialiser must still be there after the read.
         AdminDef d{};
         return smReadAdminDef(v.data(), static_cast<int>(v.size()), &d) == 0 && SameAdmin(d, Admin(), false) &&
                d.passExpiration == 0;
       }},
      {"AdminDefV2", [](unsigned char* o, int n) { return smBuildAdminDef(Admin(), 1, o, n); },
       "0000 08A5 00003D00 00000039  0000 0001  0001 0001  0002 0000  0001  01 00 01 00 01  0000005A 01"
       " 00000000000000000000000000000000000000 'AP'",
       [](const Bytes& v) {
         // Here the two extra fields must come back as well: 90 travels as 0000005A, followed by
         // 01 for the forced reset.
         AdminDef d{};
         return smReadAdminDef(v.data(), static_cast<int>(v.size()), &d) == 0 && SameAdmin(d, Admin(), true);
       }},
      {"AdminPolicyAuth",
       [](unsigned char* o, int n) { return smBuildAdminAuth(VERB_AdminPolicyAuth, "ADM", "D1", o, n); },
       "0000 08A5 00002F00 00000019  0000 0003  0003 0002 'ADMD1'",
       [](const Bytes& v) {
         // The arrays hold 64 and 30 characters plus the terminating null; the reader is given no
         // sizes, so callers must provide at least this much.
         char a[65], d[31];
         return smReadAdminAuth(v.data(), static_cast<int>(v.size()), a, d) == 0 && std::string(a) == "ADM" &&
                std::string(d) == "D1";
       }},
      {"AdminStorageAuth",
       [](unsigned char* o, int n) { return smBuildAdminAuth(VERB_AdminStorageAuth, "ADM", "POOL", o, n); },
       "0000 08A5 00003000 0000001B  0000 0003  0003 0004 'ADMPOOL'",
       [](const Bytes& v) {
         // The storage verb shares builder and reader with the policy verb; only the verb code and
         // the meaning of the second text differ.
         char a[65], p[31];
         return smReadAdminAuth(v.data(), static_cast<int>(v.size()), a, p) == 0 && std::string(p) == "POOL";
       }},
      {"ScriptDef", [](unsigned char* o, int n) { return smBuildScriptDef(script, o, n); },
       "0000 08A5 00003700 0000001A  0000 0001  00000002  0001 0001 'SQ'",
       [](const Bytes& v) {
         SmScriptLine s{};
         return smReadScriptDef(v.data(), static_cast<int>(v.size()), &s) == 0 && std::string(s.name) == "S" &&
                s.line == 2 && std::string(s.text) == "Q";
       }},
      {"ClientOptSetDef", [](unsigned char* o, int n) { return smBuildClientOptSetDef(set, o, n); },
       "0000 08A5 00003800 00000016  0000 0001  0001 0001 'SD'",
       [](const Bytes& v) {
         SmClientOptSetDef s{};
         return smReadClientOptSetDef(v.data(), static_cast<int>(v.size()), &s) == 0 &&
                std::string(s.name) == "S" && std::string(s.description) == "D";
       }},
      {"ClientOptionDef", [](unsigned char* o, int n) { return smBuildClientOptionDef(option, o, n); },
       "0000 08A5 00003900 00000025  0000 0003  0003 0003  0006 0001  0001  00000005 'SETOPTV'",
       [](const Bytes& v) {
         SmClientOptionDef d{};
         return smReadClientOptionDef(v.data(), static_cast<int>(v.size()), &d) == 0 &&
                std::string(d.set) == "SET" && std::string(d.option) == "OPT" && std::string(d.value) == "V" &&
                d.force == 1 && d.sequence == 5;
       }},
      {"SrvGroupDef", [](unsigned char* o, int n) { return smBuildSrvGroupDef(group, o, n); },
       "0000 08A5 00003A00 00000015  0000 0001  0001 0000 'G'",
       [](const Bytes& v) {
         // The description was never set, so it travels with length 0 and must read back as an
         // empty string.
         SmSrvGroupDef g{};
         return smReadSrvGroupDef(v.data(), static_cast<int>(v.size()), &g) == 0 && std::string(g.name) == "G" &&
                g.description[0] == '\0';
       }},
      {"SrvGroupMemberDef", [](unsigned char* o, int n) { return smBuildSrvGroupMemberDef(member, o, n); },
       "0000 08A5 00003B00 00000016  0000 0001  0001 0001 'GM'",
       [](const Bytes& v) {
         SmSrvGroupMemberDef m{};
         return smReadSrvGroupMemberDef(v.data(), static_cast<int>(v.size()), &m) == 0 &&
                std::string(m.group) == "G" && std::string(m.member) == "M";
       }},
      {"ServerDef", [](unsigned char* o, int n) { return smBuildServerDef(server, o, n); },
       "0000 08A5 00003C00 00000033  0000 0001  0001 0005  0006 0001  0007 0001  0008 0002  000A 0000  000A 0001"
       " 'BTCPIPh1pwd'",
       [](const Bytes& v) {
         // Each text is an offset and a length into the text area. The empty url has offset 10 and
         // length 0, and the description also starts at 10, because an empty text takes no room.
         admServerObject s{};
         return smReadServerDef(v.data(), static_cast<int>(v.size()), &s) == 0 && std::string(s.name) == "B" &&
                std::string(s.commMethod) == "TCPIP" && std::string(s.hlAddress) == "h" &&
                std::string(s.llAddress) == "1" && std::string(s.password) == "pw" && s.url[0] == '\0' &&
                std::string(s.description) == "d";
       }},
  };
  return table;
}

TEST(DefinitionVerbs, EveryVerbIsWrittenByteForByteAndReadsBackEqual) {
  for (const Golden& g : Table()) {
    Bytes built = Build(g.build);
    // Stops here on a failed build, whose vector is empty, before byte 3 is touched.
    ASSERT_GT(built.size(), 4u) << g.name;
    // The builder leaves byte 3 at zero; the expected bytes show the verb as sent, so the test has
    // to stamp it before comparing.
    EXPECT_EQ(built[3], 0) << g.name;
    built[3] = SM_VERB_MAGIC;  // as the send stamps it
    EXPECT_EQ(built, Hex(g.bytes)) << g.name;
    EXPECT_TRUE(g.readsBackEqual(built)) << g.name;
  }
}

TEST(DefinitionVerbs, AdminDefV2GoesToPeersFromLevel3_1_2_30) {
  struct Case {
    int v, r, l, sl, v2;
  } cases[] = {{3, 1, 2, 29, 0}, {3, 1, 2, 30, 1}, {3, 1, 3, 0, 1}, {3, 2, 0, 0, 1},
               {4, 0, 0, 0, 1},  {2, 9, 9, 99, 0}, {3, 0, 9, 99, 0}, {5, 1, 8, 3, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(smPeerTakesAdminDefV2(c.v, c.r, c.l, c.sl), c.v2) << c.v << "." << c.r << "." << c.l << "." << c.sl;
}

TEST(DefinitionVerbs, MalformedVerbsAreRefusedWithoutCuttingOrReadingPast) {
  // The well-formed verb that most cases copy and then damage in one place. It is 25 bytes long:
  // 12 of header, 8 for the two offset and length pairs, and the 5 of 'ADMD1', so the texts start
  // at byte 20.
  Bytes good = Build([](unsigned char* o, int n) { return smBuildAdminAuth(VERB_AdminPolicyAuth, "ADM", "D1", o, n); });
  std::string longDomain(31, 'D');  // one more than the field holds
  Bytes tooLong = Build([&](unsigned char* o, int n) {
    return smBuildAdminAuth(VERB_AdminPolicyAuth, "ADM", longDomain.c_str(), o, n);
  });
  struct Case {
    const char* what;
    Bytes verb;
  };
  std::vector<Case> cases;
  cases.push_back({"a text over its field", tooLong});
  Bytes past = good;
  past[18] = 0x00;
  // The domain starts at text offset 3, so a length of 9 would end at byte 20 + 3 + 9 = 32, beyond
  // the 25 there are.
  past[19] = 0x09;  // the domain's length runs past the verb
  cases.push_back({"a text past the verb", past});
  Bytes farOffset = good;
  // Only the high byte changes: offset 0003 becomes FF03.
  farOffset[16] = 0xFF;  // the domain's offset far beyond the verb
  cases.push_back({"an offset past the verb", farOffset});
  Bytes empty = good;
  empty[14] = empty[15] = 0;  // no administrator name
  cases.push_back({"an empty required name", empty});
  Bytes code = good;
  code[6] = 0x37;  // another verb's code
  cases.push_back({"another verb's code", code});
  Bytes cut(good.begin(), good.begin() + 16);
  // The length in the header is set to the 16 bytes that are left, so header and size agree and
  // the verb simply ends before the domain's offset and length.
  cut[11] = 16;
  cases.push_back({"a fixed part cut short", cut});
  for (const Case& c : cases) {
    char a[65] = "x", d[31] = "x";
    // Every kind of damage gives the same return code, 10; the label tells which case failed.
    EXPECT_EQ(smReadAdminAuth(c.verb.data(), static_cast<int>(c.verb.size()), a, d), 10) << c.what;
  }
  // A text too long for the verb's own limit is not built at all.
  AdminDef big = Admin();
  // The last byte stays zero from Admin()'s initialiser, so the contact is still a terminated
  // string.
  std::memset(big.contact, 'C', sizeof big.contact - 1);
  unsigned char small[40];
  // The builder is told the size of its output, 40 bytes here, and must answer -1 instead of
  // writing a shortened verb.
  EXPECT_EQ(smBuildAdminDef(big, 0, small, sizeof small), -1);
}

TEST(DefinitionVerbs, PasswordsAreNotSentOverASessionWithoutAKey) {
  // A zeroed session has no key. Both sends must then return 2, even for the server below, whose
  // password is empty.
  SessionDescriptor session{};
  AdminDef admin = Admin();
  EXPECT_EQ(smSendAdminDef(&session, &admin), 2);
  admServerObject server{};
  std::strcpy(server.name, "B");
  EXPECT_EQ(smSendServer(&session, server), 2);
}

}  // namespace
