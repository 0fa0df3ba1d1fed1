#include "tests/support/legacy_client.h"

#include <cstring>

namespace zoztest {

namespace {

uint8_t EbcdicOf(char c) {
  if (c >= 'A' && c <= 'I') return static_cast<uint8_t>(0xC1 + (c - 'A'));
  if (c >= 'J' && c <= 'R') return static_cast<uint8_t>(0xD1 + (c - 'J'));
  if (c >= 'S' && c <= 'Z') return static_cast<uint8_t>(0xE2 + (c - 'S'));
  if (c >= 'a' && c <= 'i') return static_cast<uint8_t>(0x81 + (c - 'a'));
  if (c >= 'j' && c <= 'r') return static_cast<uint8_t>(0x91 + (c - 'j'));
  if (c >= 's' && c <= 'z') return static_cast<uint8_t>(0xA2 + (c - 's'));
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(0xF0 + (c - '0'));
  switch (c) {
    case ' ': return 0x40;
    case '.': return 0x4B;
    case '/': return 0x61;
    case '_': return 0x6D;
    case '-': return 0x60;
    case '*': return 0x5C;
    default: return static_cast<uint8_t>(c);
  }
}

// The variable-area layout shared by the short and extended builders.
void Lay(Bytes& v, size_t area, const std::vector<LegacyText>& texts) {
  size_t at = 0;
  for (const LegacyText& t : texts) {
    PutTwo(v, t.pairAt, static_cast<uint32_t>(at));
    PutTwo(v, t.pairAt + 2, static_cast<uint32_t>(t.bytes.size()));
    if (v.size() < area + at + t.bytes.size()) v.resize(area + at + t.bytes.size());
    if (!t.bytes.empty()) std::memcpy(v.data() + area + at, t.bytes.data(), t.bytes.size());
    at += t.bytes.size();
  }
}

Bytes Ext(uint32_t code, size_t area, const std::vector<LegacyText>& texts,
          const std::vector<std::pair<size_t, Bytes>>& fixed) {
  Bytes v(area, 0);
  v[2] = kExtendedMark;
  v[3] = kVerbMagic;
  PutFour(v, 4, code);
  for (const auto& [at, bytes] : fixed) {
    if (v.size() < at + bytes.size()) v.resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(v.data() + at, bytes.data(), bytes.size());
  }
  Lay(v, area, texts);
  PutFour(v, 8, static_cast<uint32_t>(v.size()));
  return v;
}

Bytes T(const std::string& s) { return ToBytes(s); }

}  // namespace

Bytes Ebcdic(const std::string& text) {
  Bytes out;
  for (char c : text) out.push_back(EbcdicOf(c));
  return out;
}

std::string FromEbcdic(const Bytes& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    char found = static_cast<char>(b);
    for (int c = 32; c < 127; ++c)
      if (EbcdicOf(static_cast<char>(c)) == b && EbcdicOf(static_cast<char>(c)) != c) found = static_cast<char>(c);
    out.push_back(found);
  }
  return out;
}

Bytes LegacyVerb(uint8_t code, size_t area, const std::vector<LegacyText>& texts,
                 const std::vector<std::pair<size_t, Bytes>>& fixed) {
  Bytes v(area, 0);
  v[2] = code;
  v[3] = kVerbMagic;
  for (const auto& [at, bytes] : fixed) {
    if (v.size() < at + bytes.size()) v.resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(v.data() + at, bytes.data(), bytes.size());
  }
  Lay(v, area, texts);
  PutTwo(v, 0, static_cast<uint32_t>(v.size()));
  return v;
}

Bytes FieldOf(const Verb& v, size_t pairAt, size_t area) {
  if (v.bytes.size() < pairAt + 4) return {};
  size_t offset = TwoAt(v.bytes, pairAt), length = TwoAt(v.bytes, pairAt + 2);
  if (area + offset + length > v.bytes.size()) return {};
  return Bytes(v.bytes.begin() + static_cast<long>(area + offset),
               v.bytes.begin() + static_cast<long>(area + offset + length));
}

Bytes ExtFieldOf(const Verb& v, size_t pairAt, size_t area) { return FieldOf(v, pairAt, area); }

Bytes SignOn1Verb(uint8_t level, uint8_t platform, uint8_t kind, uint8_t byte7, const std::string& node,
                  const std::string& owner) {
  return LegacyVerb(21, 16, {{8, Ebcdic(node)}, {12, Ebcdic(owner)}}, {{4, {level, platform, kind, byte7}}});
}

bool LegacyClient::SignOn(const std::string& node, const std::string& password, uint8_t kind, uint8_t level,
                          uint8_t platform, LegacySignOn* outcome, const std::string& owner) {
  LegacySignOn local;
  LegacySignOn& out = outcome != nullptr ? *outcome : local;
  if (!Send(SignOn1Verb(level, platform, kind, 2, node, owner))) return false;
  std::optional<Verb> resp = Receive();
  if (!resp || resp->code() != 23 || resp->bytes.size() < 37) return false;
  out.result = resp->bytes[7];
  out.authOn = resp->bytes[4];
  if (out.result != 0) return false;
  if (kind == 2) return true;
  if (out.authOn == 1) {
    Bytes sessionKey = Random8(0x5A), challenge = Random8(0x33);
    Bytes pwKey = PasswordKey(std::string(reinterpret_cast<const char*>(Ebcdic(password).data()), password.size()));
    if (!Send(SignOnAuth(Encipher(pwKey, Cat(sessionKey, challenge))))) return false;
    std::optional<Verb> answer = Receive();
    if (!answer || answer->code() != 22) return false;
    // A server that did not decipher our challenge (a wrong password) is
    // still answered, so that its AuthResult comes.
    Bytes plain = Decipher(sessionKey, AuthData(*answer));
    if (plain.size() != 16) return false;
    if (!Send(SignOnAuth(Encipher(sessionKey, Slice(plain, 8, 8))))) return false;
    sessionKey_ = sessionKey;
    out.sessionKey = sessionKey;
  }
  std::optional<Verb> result = Receive();
  if (!result || result->code() != 17 || result->bytes.size() < 12) return false;
  out.authResult = result->bytes[11];
  return out.authResult == 1;
}

std::optional<std::pair<int, int>> LegacyClient::ReceiveEndTxn() {
  std::optional<Verb> v = Receive(60000);
  if (!v || v->code() != 19 || v->bytes.size() < 6) return std::nullopt;
  return std::make_pair(static_cast<int>(v->bytes[4]), static_cast<int>(v->bytes[5]));
}

std::optional<std::pair<int, int>> LegacyClient::EndTxn(uint8_t vote) {
  if (!Send(ShortVerb(19, {vote, 0}))) return std::nullopt;
  return ReceiveEndTxn();
}

std::vector<Verb> LegacyClient::Query(const Bytes& verb, std::pair<int, int>* end) {
  std::vector<Verb> out;
  *end = {-1, -1};
  if (!Send(ShortVerb(18)) || !Send(verb)) return out;
  for (;;) {
    std::optional<Verb> v = Receive(60000);
    if (!v) return out;
    if (v->code() == 19 && !v->extended()) {
      *end = {v->bytes[4], v->bytes[5]};
      return out;
    }
    out.push_back(*v);
  }
}

Bytes BackIns1Verb(const Bytes& corrname, uint8_t type, const std::string& hl, const std::string& ll,
                   const std::string& owner, uint32_t size, const Bytes& info, uint8_t mountWait) {
  Bytes sizeBytes(4);
  PutFour(sizeBytes, 0, size);
  return LegacyVerb(134, 30, {{4, corrname}, {9, T(hl)}, {13, T(ll)}, {17, Ebcdic(owner)}, {25, info}},
                    {{8, {type}}, {21, sizeBytes}, {29, {mountWait}}});
}

Bytes ArchIns1Verb(const Bytes& corrname, uint8_t type, const std::string& hl, const std::string& ll,
                   const std::string& owner, uint32_t size, const std::string& descr, const Bytes& info,
                   uint8_t mountWait) {
  Bytes sizeBytes(4);
  PutFour(sizeBytes, 0, size);
  return LegacyVerb(130, 41,
                    {{4, corrname}, {9, T(hl)}, {13, T(ll)}, {17, Ebcdic(owner)}, {32, T(descr)}, {36, info}},
                    {{8, {type}}, {21, sizeBytes}, {40, {mountWait}}});
}

Bytes BackDel1Verb(const Bytes& corrname, uint8_t type, const std::string& hl, const std::string& ll) {
  return LegacyVerb(133, 17, {{4, corrname}, {9, T(hl)}, {13, T(ll)}}, {{8, {type}}});
}

Bytes BackQry1Verb(const std::string& node, const Bytes& corrname, uint8_t type, const std::string& hl,
                   const std::string& ll, const std::string& owner, uint8_t state) {
  return LegacyVerb(67, 27, {{4, Ebcdic(node)}, {8, corrname}, {13, T(hl)}, {17, T(ll)}, {21, Ebcdic(owner)}},
                    {{12, {type}}, {25, {state, 0}}});
}

Bytes BackRtrv1Verb(const std::string& node, const Bytes& corrname, uint8_t type, const std::string& hl,
                    const std::string& ll, const std::string& owner, uint32_t number, uint8_t mountWait) {
  Bytes n(4);
  PutFour(n, 0, number);
  return LegacyVerb(68, 30, {{4, Ebcdic(node)}, {8, corrname}, {13, T(hl)}, {17, T(ll)}, {21, Ebcdic(owner)}},
                    {{12, {type}}, {25, n}, {29, {mountWait}}});
}

Bytes ArchQry1Verb(const std::string& node, const Bytes& corrname, uint8_t type, const std::string& hl,
                   const std::string& ll, const std::string& owner, const std::string& descr) {
  return LegacyVerb(65, 58,
                    {{4, Ebcdic(node)}, {8, corrname}, {13, T(hl)}, {17, T(ll)}, {21, Ebcdic(owner)}, {54, T(descr)}},
                    {{12, {type}}, {25, {0}}});
}

Bytes ArchRtrv1Verb(const std::string& node, const Bytes& corrname, uint8_t type, const std::string& hl,
                    const std::string& ll, uint32_t number, const std::string& owner, uint8_t mountWait) {
  Bytes n(4);
  PutFour(n, 0, number);
  return LegacyVerb(66, 30, {{4, Ebcdic(node)}, {8, corrname}, {13, T(hl)}, {17, T(ll)}, {25, Ebcdic(owner)}},
                    {{12, {type}}, {21, n}, {29, {mountWait}}});
}

Bytes ArchDel1Verb(const Bytes& corrname, uint8_t type, const std::string& hl, const std::string& ll,
                   uint32_t number) {
  Bytes n(4);
  PutFour(n, 0, number);
  return LegacyVerb(129, 21, {{4, corrname}, {9, T(hl)}, {13, T(ll)}}, {{8, {type}}, {17, n}});
}

Bytes AuthDef1Verb(uint8_t access, const std::string& node, const std::string& user, const Bytes& corrname,
                   const std::string& hl, const std::string& ll) {
  return LegacyVerb(2, 25, {{5, Ebcdic(node)}, {9, Ebcdic(user)}, {13, corrname}, {17, T(hl)}, {21, T(ll)}},
                    {{4, {access}}});
}

Bytes SetNextCorrnameVerb(const Bytes& next) {
  return LegacyVerb(134, 30, {{4, T("corrname")}, {9, {}}, {13, {}}, {17, {}}, {25, next}}, {{8, {4}}});
}

Bytes FsInfoInsVerb(const std::string& fsName, const Bytes& corrname, const Bytes& info) {
  return LegacyVerb(134, 30, {{4, T("fsinfo")}, {9, T(fsName)}, {13, corrname}, {17, {}}, {25, info}}, {{8, {4}}});
}

Bytes NextCorrnameQryVerb(const std::string& node) {
  return LegacyVerb(67, 27, {{4, Ebcdic(node)}, {8, T("corrname")}, {13, {}}}, {{12, {4}}});
}

Bytes FsInfoQryVerb(const std::string& node, const std::string& pattern) {
  return LegacyVerb(67, 27, {{4, Ebcdic(node)}, {8, T("fsinfo")}, {13, T(pattern)}}, {{12, {4}}});
}

Bytes UpdIDParms1Verb(const std::string& oldPw, const std::string& newPw, const Bytes& sessionKey) {
  Bytes oldB = Ebcdic(oldPw), newB = Ebcdic(newPw);
  if (!sessionKey.empty()) {
    oldB = Encipher(sessionKey, oldB);
    newB = Encipher(sessionKey, newB);
  }
  return LegacyVerb(220, 21, {{13, oldB}, {17, newB}});
}

Bytes RegID1Verb(const std::string& password, const std::string& contact) {
  return LegacyVerb(219, 17, {{9, Ebcdic(password)}, {13, Ebcdic(contact)}});
}

Bytes ClientFuncMap1Verb(const std::vector<int>& bits) {
  Bytes map(16, 0);
  for (int bit : bits) map[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return ShortVerb(25, map);
}

Bytes CSQryPendingVerb(const std::string& node, uint32_t addressType, const std::string& address,
                       const std::string& port) {
  Bytes type(4);
  PutFour(type, 0, addressType);
  return LegacyVerb(32, 20, {{4, T(node)}, {12, T(address)}, {16, T(port)}}, {{8, type}});
}

Bytes CSQrySchedulesVerb(const std::string& node) { return LegacyVerb(36, 8, {{4, T(node)}}); }

Bytes CSStartOpVerb(const std::string& node, const std::string& schedule, const Bytes& netDate) {
  return LegacyVerb(34, 19, {{4, T(node)}, {8, T(schedule)}}, {{12, netDate}});
}

Bytes CSResultsVerb(const std::string& node, const std::string& schedule, const Bytes& netDate, bool success,
                    uint32_t code) {
  Bytes flag(2), rc(4);
  PutTwo(flag, 0, success ? 1 : 0);
  PutFour(rc, 0, code);
  return LegacyVerb(35, 25, {{4, T(node)}, {8, T(schedule)}}, {{12, netDate}, {19, flag}, {21, rc}});
}

Bytes QryAuthNodesVerb(uint8_t selector) { return Ext(0x20000, 16, {}, {{14, {selector, 0}}}); }

// QryRemoteFS and RemoteOpEndDef: the texts from the variable area at 50,
// and one byte more, which the verb check (fixed part 51) asks for.
Bytes Padded(Bytes v) {
  v.push_back(0);
  PutFour(v, 8, static_cast<uint32_t>(v.size()));
  return v;
}
Bytes QryRemoteFSVerb(const std::string& node) { return Padded(Ext(0x20200, 50, {{14, T(node)}}, {})); }

Bytes RemoteOpInitVerb(uint8_t type, uint8_t direction, const std::string& destination, const std::string& node,
                       const Bytes& diskList) {
  return Ext(0x20400, 57, {{17, T(destination)}, {21, T(node)}, {25, diskList}}, {{14, {type, direction}}});
}

Bytes RemoteOpEndDefVerb(const std::string& node) { return Padded(Ext(0x20600, 50, {{14, T(node)}}, {})); }

Bytes RemoteOpTokenVerb(uint32_t code, const Bytes& token) { return Ext(code, 50, {{14, token}}, {}); }

Bytes RemoteOpQryVerb(uint8_t direction) { return Ext(0x20A00, 20, {}, {{18, {direction}}}); }

}  // namespace zoztest
