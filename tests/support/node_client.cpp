// The project's own client node (tests/support/node_client.h): every verb
// laid byte by byte from the protocol's layouts.
#include "tests/support/node_client.h"

#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "kernel/des.h"

namespace zoztest {

// ---------------------------------------------------------------------------
// Password exchange
// ---------------------------------------------------------------------------

// The clients of one test may run on plain threads of a process whose
// thread package never started, where the tracked allocations of the key
// code are not serialised: the key work of every client goes one at a time.
std::mutex gKeyMutex;
// The key work runs from opening the schedule to closing it under gKeyMutex, which is not
// recursive. PasswordKey takes the same lock, so neither function may call the other. Nested use
// such as Encipher(PasswordKey(p), d) works because the argument is finished, and its lock
// released, before Cipher starts. The data comes in by value and is changed in place, so the
// caller's bytes stay as they were. An empty result means that the key could not be opened.
Bytes Cipher(const Bytes& key, Bytes data, int direction) {
  std::lock_guard<std::mutex> guard(gKeyMutex);
  uint32_t w1, w2;
  desKeyWords(key.data(), &w1, &w2);
  DesKeySchedule* s = nullptr;
  if (desOpenKey(w1, w2, &s) != 0) return {};
  // The chaining value is fetched anew into a local buffer for each message, so the chain that one
  // call leaves behind is not handed to the next.
  unsigned char chain[8];
  desGetChainingValue(chain);
  desEncodeData(s, direction, chain, data.data(), static_cast<int>(data.size()));
  desCloseKey(s);
  return data;
}
Bytes Encipher(const Bytes& key, const Bytes& data) { return Cipher(key, data, DES_ENCIPHER); }
Bytes Decipher(const Bytes& key, const Bytes& data) { return Cipher(key, data, DES_DECIPHER); }
// The password is first encoded to two key words and then laid out as eight bytes, because Cipher
// takes its key as bytes and turns it back into words itself. A password that cannot be encoded
// gives an empty key.
Bytes PasswordKey(const std::string& password) {
  std::lock_guard<std::mutex> guard(gKeyMutex);
  uint32_t words[2];
  if (desEncodeKey(password.data(), static_cast<int>(password.size()), words) != 0) return {};
  Bytes key(8);
  desKeyBytes(words[0], words[1], key.data());
  return key;
}
Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// There is no bounds check here, so the caller must already know that at + n lies within b.
// ClientProve, for example, insists on 16 clear bytes before it takes Slice(clear, 8, 8).
Bytes Slice(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}
// The body's first four bytes are the (offset, length) pair that AuthData reads at verb bytes 4
// and 6, with offset 0 because the data follows at once. A non-negative `announced` replaces only
// the length: 24 bytes sent with `announced` 30 still travel as 24 bytes but claim 30.
Bytes SignOnAuth(const Bytes& data, int announced) {
  Bytes body(4, 0);
  PutTwo(body, 2, announced < 0 ? data.size() : static_cast<uint32_t>(announced));
  return ShortVerb(22, Cat(body, data));
}
Bytes AuthData(const Verb& v) {
  uint32_t offset = TwoAt(v.bytes, 4), length = TwoAt(v.bytes, 6);
  // Both parts of the pair are 16-bit values, so the sum cannot wrap. A pair that points past the
  // end gives empty data, which ClientProve then turns down by its size check.
  if (8 + offset + length > v.bytes.size()) return {};
  return Slice(v.bytes, 8 + offset, length);
}
// The pairs count from verb byte 32, which is the 4-byte header plus this 28-byte body. The
// administrator's part lies behind the node's, hence its offset is node.size(): two parts of 16
// bytes give the pairs (0, 16) and (16, 16).
Bytes SignOnAuthEx(const Bytes& node, const Bytes& admin) {
  Bytes body(28, 0);
  PutTwo(body, 0, 0);
  PutTwo(body, 2, node.size());
  PutTwo(body, 4, node.size());
  PutTwo(body, 6, admin.size());
  return ShortVerb(58, Cat(Cat(body, node), admin));
}
// pairAt counts from the start of the verb and not of the body, so the node's pair is at 4 and the
// administrator's at 8.
Bytes ExPart(const Verb& v, int pairAt) {
  uint32_t offset = TwoAt(v.bytes, pairAt), length = TwoAt(v.bytes, pairAt + 2);
  return Slice(v.bytes, 32 + offset, length);
}
// Three messages make the proof. The first carries the session key and this side's challenge under
// the password key; the answer, under the session key, holds that challenge and the peer's own;
// the last returns the peer's. True means only that the last message was sent: the verdict is a
// separate verb that the caller must still receive. Whether the echo matched is told through
// echoMatched and does not change the result.
bool ClientProve(VerbClient& peer, const std::string& password, const Bytes& sessionKey, bool* echoMatched) {
  Bytes challenge = Random8(77);
  if (!peer.Send(SignOnAuth(Encipher(PasswordKey(password), Cat(sessionKey, challenge))))) return false;
  auto answer = peer.Receive();
  if (!answer || answer->code() != 22) return false;
  Bytes clear = Decipher(sessionKey, AuthData(*answer));
  // The answer must be two 8-byte halves for the slices below. This also catches the empty results
  // of AuthData and Decipher.
  if (clear.size() != 16) return false;
  if (echoMatched != nullptr) *echoMatched = Slice(clear, 0, 8) == challenge;
  return peer.Send(SignOnAuth(Encipher(sessionKey, Slice(clear, 8, 8))));
}

// ---------------------------------------------------------------------------
// Node verbs
// ---------------------------------------------------------------------------

namespace {

// The offset is the verb's present end less the fixed part, so the order of the calls decides the
// order of the texts, and the verb must already have its full fixed size. With `fixed` 43, "/dir"
// and then "/file" get the pairs (0, 4) and (4, 5). An empty text still records the current
// offset, with length 0.
void Field(Bytes& verb, size_t fixed, size_t at, const Bytes& text) {
  PutTwo(verb, at, static_cast<uint32_t>(verb.size() - fixed));
  PutTwo(verb, at + 2, static_cast<uint32_t>(text.size()));
  verb.insert(verb.end(), text.begin(), text.end());
}

// Bytes 0 to 42 of both insert verbs, the variable area from `fixed`.
Bytes InsertVerb(const BackInsFields& f, uint8_t code, size_t fixed) {
  // The length at byte 0 stays zero here because the enhanced verb still adds texts; each caller
  // sets it once its verb is complete.
  Bytes v(fixed, 0);
  v[2] = code;
  v[3] = kVerbMagic;
  PutFour(v, 4, f.fsId);
  v[8] = f.objType;
  Field(v, fixed, 9, ToBytes(f.hl));
  Field(v, fixed, 13, ToBytes(f.ll));
  PutFour(v, 17, f.cgId);
  PutFour(v, 21, f.mcId);
  Field(v, fixed, 25, ToBytes(f.owner));
  Field(v, fixed, 29, f.objInfo);
  // The 64-bit size goes high word first: 5 GiB, which is 0x140000000, becomes 1 at byte 33 and
  // 0x40000000 at byte 37.
  PutFour(v, 33, static_cast<uint32_t>(f.size >> 32));
  PutFour(v, 37, static_cast<uint32_t>(f.size));
  v[41] = f.byte41;
  v[42] = f.mountWait;
  return v;
}

}  // namespace

Bytes BackInsVerb(const BackInsFields& f) {
  Bytes v = InsertVerb(f, 141, 43);
  PutTwo(v, 0, static_cast<uint32_t>(v.size()));
  return v;
}

Bytes BackInsEnhancedVerb(const BackInsFields& f) {
  Bytes v = InsertVerb(f, 198, 79);
  // These two texts land behind the four that InsertVerb has laid. Their offsets come out right
  // only because the same fixed size, 79, was given to InsertVerb.
  Field(v, 79, 43, f.token);
  v[47] = f.byte47;
  Field(v, 79, 48, f.field48);
  PutTwo(v, 0, static_cast<uint32_t>(v.size()));
  return v;
}

// Each verb takes one full piece and the last takes what remains, so two pieces and one byte make
// three verbs. Empty data makes no verb at all.
std::vector<Bytes> DataVerbs(const Bytes& data, bool extended) {
  std::vector<Bytes> out;
  size_t piece = extended ? kExtendedDataPiece : kDataPiece;
  for (size_t at = 0; at < data.size(); at += piece) {
    Bytes chunk(data.begin() + static_cast<long>(at),
                data.begin() + static_cast<long>(std::min(data.size(), at + piece)));
    out.push_back(extended ? ExtVerb(0x100, chunk) : ShortVerb(7, chunk));
  }
  return out;
}

// The data is cut as in DataVerbs, but each piece goes out from the caller's buffer behind a
// separately built header, so a large object is not copied into verbs first. A length of 0 sends
// nothing and counts as success. The first failed send ends the loop, and the pieces before it
// have already gone out.
bool SendDataVerbs(VerbClient& peer, const uint8_t* data, size_t length, bool extended) {
  size_t piece = extended ? kExtendedDataPiece : kDataPiece;
  for (size_t at = 0; at < length; at += piece) {
    size_t n = std::min(length - at, piece);
    // The header of the verb that ExtVerb or ShortVerb would lay.
    Bytes head = extended ? ExtVerb(0x100) : ShortVerb(7);
    // The header was built for an empty body, so its length must be raised by the piece before it
    // is sent. An extended header has four length bytes at 8, a short one two at 0. For a piece of
    // 1000 bytes the short verb's 4 becomes 1004.
    if (extended)
      PutFour(head, 8, static_cast<uint32_t>(head.size() + n));
    else
      PutTwo(head, 0, static_cast<uint32_t>(head.size() + n));
    if (!peer.SendParts(head.data(), head.size(), data + at, n)) return false;
  }
  return true;
}

namespace {
// The verb starts zeroed, so a byte or pair that a builder does not set travels as zero. The
// length at 0 is still open and belongs to Done.
Bytes Fixed(uint8_t code, size_t fixed) {
  Bytes v(fixed, 0);
  v[2] = code;
  v[3] = kVerbMagic;
  return v;
}
// This must be the last step of a builder, since it counts the fixed part and all texts laid so
// far. The length has two bytes, so a short verb can announce 65535 bytes at most.
Bytes Done(Bytes v) {
  PutTwo(v, 0, static_cast<uint32_t>(v.size()));
  return v;
}
void Put8(Bytes& v, size_t at, uint64_t value) {
  PutFour(v, at, static_cast<uint32_t>(value >> 32));
  PutFour(v, at + 4, static_cast<uint32_t>(value));
}
}  // namespace

Bytes FSAddVerb(const FSAddFields& f) {
  Bytes v = Fixed(176, 35);
  Field(v, 35, 4, ToBytes(f.name));
  Field(v, 35, 8, ToBytes(f.type));
  Field(v, 35, 12, f.info);
  v[16] = f.delimiter;
  PutTwo(v, 17, f.nameCode);
  Put8(v, 19, f.occupancy);
  Put8(v, 27, f.capacity);
  return Done(v);
}

// The flags go out as given and do not steer the layout: name, type, info and the numbers are laid
// in the verb whatever the flags say. BackUpdVerb, ArchUpdVerb and MigrUpdVerb treat their flags
// in the same way.
Bytes FSUpdVerb(uint32_t fsId, uint16_t flags, const std::string& name, const std::string& type, const Bytes& info,
                uint8_t delimiter, uint64_t occupancy, uint64_t capacity) {
  Bytes v = Fixed(177, 39);
  PutFour(v, 4, fsId);
  PutTwo(v, 8, flags);
  Field(v, 39, 10, ToBytes(name));
  Field(v, 39, 14, ToBytes(type));
  Field(v, 39, 18, info);
  v[22] = delimiter;
  Put8(v, 23, occupancy);
  Put8(v, 31, capacity);
  return Done(v);
}

Bytes FSDelVerb(uint32_t fsId, uint8_t repository) {
  Bytes v = Fixed(178, 9);
  PutFour(v, 4, fsId);
  v[8] = repository;
  return Done(v);
}

Bytes FSQryVerb(const std::string& node, const std::string& pattern) {
  Bytes v = Fixed(179, 12);
  Field(v, 12, 4, ToBytes(node));
  Field(v, 12, 8, ToBytes(pattern));
  return Done(v);
}

namespace {
// In an extended verb byte 2 holds a mark instead of the code. The code itself takes four bytes at
// 4, and the length four bytes at 8, which ExtDone fills in at the end.
Bytes ExtFixed(uint32_t code, size_t fixed) {
  Bytes v(fixed, 0);
  v[2] = kExtendedMark;
  v[3] = kVerbMagic;
  PutFour(v, 4, code);
  return v;
}
Bytes ExtDone(Bytes v) {
  PutFour(v, 8, static_cast<uint32_t>(v.size()));
  return v;
}
}  // namespace

Bytes ObjectSetQueryVerb(const std::string& node, const std::string& descr) {
  Bytes v = ExtFixed(5120, 90);
  Field(v, 90, 13, ToBytes(node));
  Field(v, 90, 17, {});
  Field(v, 90, 21, ToBytes("\x18"));
  v[25] = 7;
  Field(v, 90, 26, ToBytes(descr));
  // Dates: any insertion and expiration.
  for (size_t at : {37u, 51u}) {
    // This is the highest end of each date range: 0xFFFF for the year, then 12, 31, 23, 59, 59.
    // The seven bytes before each, 30 to 36 and 44 to 50, stay zero as the low end, so the range
    // shuts no date out.
    v[at] = 0xFF;
    v[at + 1] = 0xFF;
    v[at + 2] = 12;
    v[at + 3] = 31;
    v[at + 4] = 23;
    v[at + 5] = 59;
    v[at + 6] = 59;
  }
  return ExtDone(v);
}

Bytes FSObjectSetQryVerb(const std::string& setNode, const std::string& fsPattern, const std::string& setName) {
  Bytes v = Fixed(186, 49);
  Field(v, 49, 4, ToBytes(setNode));
  Field(v, 49, 8, ToBytes(fsPattern));
  Field(v, 49, 12, ToBytes(setName));
  return Done(v);
}

Bytes ObjectNoQueryRestoreVerb(const ObjSetRestoreFields& f) {
  Bytes v = ExtFixed(5632, 105);
  Field(v, 105, 13, ToBytes(f.setNode));
  Field(v, 105, 21, ToBytes(f.setName));
  v[25] = f.setType;
  Field(v, 105, 26, ToBytes(f.node));
  Field(v, 105, 30, ToBytes(f.owner));
  v[34] = f.objType;
  Field(v, 105, 35, ToBytes(f.fs));
  Field(v, 105, 39, ToBytes(f.hl));
  Field(v, 105, 43, ToBytes(f.ll));
  v[55] = 0;
  PutFour(v, 56, 0xFFFFFFFF);
  PutFour(v, 60, f.byteLimit);
  return ExtDone(v);
}

Bytes AuthDefVerb(uint8_t repository, const std::string& node, const std::string& user, uint32_t fsId,
                  const std::string& hl, const std::string& ll) {
  Bytes v = Fixed(193, 25);
  v[4] = repository;
  Field(v, 25, 5, ToBytes(node));
  Field(v, 25, 9, ToBytes(user));
  PutFour(v, 13, fsId);
  Field(v, 25, 17, ToBytes(hl));
  Field(v, 25, 21, ToBytes(ll));
  return Done(v);
}

Bytes AuthDelVerb(uint32_t ruleNum) {
  Bytes v = Fixed(3, 8);
  PutFour(v, 4, ruleNum);
  return Done(v);
}

Bytes AuthQryVerb() { return ShortVerb(4); }

Bytes BackQryVerb(const std::string& node, uint32_t fsId, uint8_t objType, const std::string& hl,
                  const std::string& ll, uint8_t state, const std::string& owner) {
  Bytes v = Fixed(71, 43);
  Field(v, 43, 4, ToBytes(node));
  PutFour(v, 8, fsId);
  v[12] = objType;
  Field(v, 43, 13, ToBytes(hl));
  Field(v, 43, 17, ToBytes(ll));
  Field(v, 43, 29, ToBytes(owner));
  v[33] = state;
  return Done(v);
}

Bytes ArchQryVerb(const std::string& node, uint32_t fsId, uint8_t objType, const std::string& hl,
                  const std::string& ll, const std::string& descr) {
  Bytes v = Fixed(70, 67);
  Field(v, 67, 4, ToBytes(node));
  PutFour(v, 8, fsId);
  v[12] = objType;
  Field(v, 67, 13, ToBytes(hl));
  Field(v, 67, 17, ToBytes(ll));
  Field(v, 67, 29, {});
  Field(v, 67, 62, ToBytes(descr));
  return Done(v);
}

// `partial` decides both the verb code and the entry's width. A partial entry has 24 bytes (id,
// offset, length), a whole one only the 8-byte id, and then the offset and length in RtrvEntry are
// ignored.
Bytes ObjRtrvVerb(uint8_t repository, const std::vector<RtrvEntry>& entries, bool partial, int listLength) {
  Bytes v = Fixed(partial ? 73 : 72, 10);
  v[4] = repository;
  v[5] = 2;
  Bytes list;
  for (const RtrvEntry& e : entries) {
    size_t at = list.size();
    list.resize(at + (partial ? 24 : 8));
    Put8(list, at, e.id);
    if (partial) {
      Put8(list, at + 8, e.offset);
      Put8(list, at + 16, e.length);
    }
  }
  PutTwo(v, 6, 0);
  // The pair counts bytes and not entries: three whole objects give 24, three partial ones 72. A
  // non-negative listLength is announced instead, while the list itself goes out unchanged.
  PutTwo(v, 8, listLength >= 0 ? static_cast<uint32_t>(listLength) : static_cast<uint32_t>(list.size()));
  v.insert(v.end(), list.begin(), list.end());
  return Done(v);
}

Bytes ObjectDelVerb(uint8_t repository, uint64_t id) {
  Bytes v = Fixed(154, 14);
  v[5] = repository;
  Put8(v, 6, id);
  return Done(v);
}

Bytes RestoreQryVerb(const std::string& ownerPattern) {
  Bytes v = Fixed(98, 20);
  Field(v, 20, 8, ToBytes(ownerPattern));
  return Done(v);
}

Bytes CancelRestoreVerb(uint32_t restoreSession, const Bytes& timestamp) {
  Bytes v = Fixed(100, 15);
  PutFour(v, 4, restoreSession);
  // Only the first seven bytes are taken. A shorter timestamp leaves the remaining bytes zero.
  for (size_t i = 0; i < 7 && i < timestamp.size(); ++i) v[8 + i] = timestamp[i];
  return Done(v);
}

Bytes NoQueryRestoreVerb(const NqrFields& f) {
  Bytes v = Fixed(83, 58);
  Field(v, 58, 4, ToBytes(f.node));
  PutFour(v, 8, f.fsId);
  v[12] = f.objType;
  Field(v, 58, 13, ToBytes(f.owner));
  v[25] = f.confirm;
  v[27] = f.mountWait;
  // The offset of the name block has to be taken here, after node and owner are laid and before
  // the block itself goes in. With a 5-byte node and an empty owner it is 5.
  PutTwo(v, 30, static_cast<uint32_t>(v.size() - 58));
  // Both names share one block, each behind its own 2-byte length instead of an (offset, length)
  // pair. "/a" and "/f" make eight bytes: 0, 2, the two characters of "/a", then 0, 2 and those of
  // "/f".
  Bytes qual(2, 0);
  PutTwo(qual, 0, static_cast<uint32_t>(f.hl.size()));
  qual.insert(qual.end(), f.hl.begin(), f.hl.end());
  size_t at = qual.size();
  qual.resize(at + 2);
  PutTwo(qual, at, static_cast<uint32_t>(f.ll.size()));
  qual.insert(qual.end(), f.ll.begin(), f.ll.end());
  v.insert(v.end(), qual.begin(), qual.end());
  v[32] = 1;
  v[33] = f.mode;
  PutFour(v, 34, f.byteLimit);
  PutFour(v, 38, f.threshold);
  Field(v, 58, 42, {});
  // Seven bytes from 47 fill exactly the space up to the agent's pair at 54, so a longer timestamp
  // must be cut here.
  for (size_t i = 0; i < 7 && i < f.timestamp.size(); ++i) v[47 + i] = f.timestamp[i];
  Field(v, 58, 54, ToBytes(f.agent));
  return Done(v);
}

// `area` is where the variable part of this kind of verb begins, and it differs between verbs, so
// the caller has to know it. A pair that reaches past the end gives the marker text "<outside>"
// instead of an empty string, which a caller could not tell from a field that is really empty.
std::string TextAt(const Verb& v, size_t pairAt, size_t area) {
  uint32_t offset = TwoAt(v.bytes, pairAt), length = TwoAt(v.bytes, pairAt + 2);
  if (area + offset + length > v.bytes.size()) return "<outside>";
  return std::string(v.bytes.begin() + static_cast<long>(area + offset),
                     v.bytes.begin() + static_cast<long>(area + offset + length));
}

Bytes BeginTxnVerb() { return ShortVerb(18); }

Bytes BeginTxnEnhancedVerb(uint64_t aggregateSize, uint8_t option) {
  Bytes body(9, 0);
  PutFour(body, 0, static_cast<uint32_t>(aggregateSize >> 32));
  PutFour(body, 4, static_cast<uint32_t>(aggregateSize));
  body[8] = option;
  return ShortVerb(196, body);
}

Bytes EndTxnVerb(uint8_t vote) { return ShortVerb(19, Bytes{vote, 0}); }

Bytes EndTxnEnhancedVerb(uint8_t vote) {
  Bytes body(24, 0);
  body[0] = vote;
  return ShortVerb(60, body);
}

// The body starts at verb byte 12, so the group id at body byte 4 is verb byte 16. A negative
// action travels as its 16-bit two's complement, -1 as 0xFFFF. GroupMembersVerb uses the same verb
// code with a longer body.
Bytes GroupHandlerVerb(int16_t action, uint8_t groupType, uint64_t groupId) {
  Bytes body(12, 0);
  PutTwo(body, 0, static_cast<uint16_t>(action));
  body[2] = groupType;
  PutFour(body, 4, static_cast<uint32_t>(groupId >> 32));
  PutFour(body, 8, static_cast<uint32_t>(groupId));
  return ExtVerb(0x3E00, body);
}

namespace {
// The key fields of the backup change verbs: file space at 4, type at 8,
// names at 9 and 13.
Bytes BackKey(uint8_t code, size_t fixed, uint32_t fsId, uint8_t objType, const std::string& hl,
              const std::string& ll) {
  // The two names are laid first, so any text a caller adds with Field follows them. `fixed` must
  // be the full fixed size of the caller's verb, and the same number must go to those later Field
  // calls. The length is still open until Done.
  Bytes v = Fixed(code, fixed);
  PutFour(v, 4, fsId);
  v[8] = objType;
  Field(v, fixed, 9, ToBytes(hl));
  Field(v, fixed, 13, ToBytes(ll));
  return v;
}
}  // namespace

Bytes BackDelVerb(uint32_t fsId, uint8_t objType, const std::string& hl, const std::string& ll, uint32_t cgId) {
  Bytes v = BackKey(140, 21, fsId, objType, hl, ll);
  PutFour(v, 17, cgId);
  return Done(v);
}

Bytes BackRebindVerb(uint32_t fsId, uint8_t objType, const std::string& hl, const std::string& ll, uint32_t cgId,
                     uint32_t mcId) {
  Bytes v = BackKey(144, 25, fsId, objType, hl, ll);
  PutFour(v, 17, cgId);
  PutFour(v, 21, mcId);
  return Done(v);
}

Bytes BackUpdVerb(uint32_t fsId, uint8_t objType, const std::string& hl, const std::string& ll, uint32_t cgId,
                  uint16_t flags, const std::string& owner, const Bytes& objInfo) {
  Bytes v = BackKey(145, 31, fsId, objType, hl, ll);
  PutFour(v, 17, cgId);
  PutTwo(v, 21, flags);
  Field(v, 31, 23, ToBytes(owner));
  Field(v, 31, 27, objInfo);
  return Done(v);
}

Bytes BackRenameVerb(uint32_t fsId, uint8_t objType, const std::string& hl, const std::string& ll,
                     const std::string& newHl, const std::string& newLl) {
  Bytes v = BackKey(150, 25, fsId, objType, hl, ll);
  Field(v, 25, 17, ToBytes(newHl));
  Field(v, 25, 21, ToBytes(newLl));
  return Done(v);
}

Bytes BackRenameEnhancedVerb(uint8_t forcePresent, uint32_t fsId, uint8_t objType, const std::string& hl,
                             const std::string& ll, const std::string& newHl, const std::string& newLl, uint8_t merge,
                             uint8_t force) {
  // BackKey does not fit here: byte 4 holds forcePresent, which moves the file space, type and
  // name pairs one byte further on.
  Bytes v = Fixed(151, 43);
  v[4] = forcePresent;
  PutFour(v, 5, fsId);
  v[9] = objType;
  Field(v, 43, 10, ToBytes(hl));
  Field(v, 43, 14, ToBytes(ll));
  Field(v, 43, 18, ToBytes(newHl));
  Field(v, 43, 22, ToBytes(newLl));
  v[26] = merge;
  v[27] = force;
  return Done(v);
}

// The count and the list's byte length are independent. `count` goes out as given, and a
// non-negative listLength replaces the true length, so both can differ from the ids that follow.
// Left to itself, a list of three ids announces 24 bytes.
Bytes GroupMembersVerb(int16_t action, uint8_t groupType, uint64_t leaderId, int32_t count,
                       const std::vector<uint64_t>& members, int listLength) {
  // The body from byte 12 of the verb; its variable area begins at 47.
  Bytes body(35, 0);
  PutTwo(body, 0, static_cast<uint16_t>(action));
  body[2] = groupType;
  Put8(body, 4, leaderId);
  PutFour(body, 12, static_cast<uint32_t>(count));
  Bytes list;
  for (uint64_t id : members) {
    size_t at = list.size();
    list.resize(at + 8);
    Put8(list, at, id);
  }
  PutTwo(body, 16, 0);
  PutTwo(body, 18, listLength >= 0 ? static_cast<uint32_t>(listLength) : static_cast<uint32_t>(list.size()));
  body.insert(body.end(), list.begin(), list.end());
  return ExtVerb(0x3E00, body);
}

Bytes ArchInsVerb(const ArchInsFields& f) {
  // The archive insert begins with the same key fields as the backup verbs, so BackKey serves it
  // too; only the code and the fixed size differ.
  Bytes v = BackKey(137, 47, f.fsId, f.objType, f.hl, f.ll);
  PutFour(v, 17, f.cgId);
  PutFour(v, 21, f.mcId);
  Field(v, 47, 25, ToBytes(f.owner));
  Field(v, 47, 29, ToBytes(f.description));
  Field(v, 47, 33, f.objInfo);
  Put8(v, 37, f.size);
  v[45] = f.byte45;
  v[46] = f.mountWait;
  return Done(v);
}

Bytes ArchDelVerb(uint64_t id) {
  Bytes v = Fixed(136, 12);
  Put8(v, 4, id);
  return Done(v);
}

Bytes ArchRenameVerb(uint32_t fsId, uint8_t objType, uint64_t id, const std::string& newHl, const std::string& newLl) {
  Bytes v = Fixed(152, 42);
  PutFour(v, 5, fsId);
  v[9] = objType;
  Put8(v, 10, id);
  Field(v, 42, 18, ToBytes(newHl));
  Field(v, 42, 22, ToBytes(newLl));
  return Done(v);
}

Bytes ArchUpdVerb(uint64_t id, uint16_t flags, const std::string& owner, const Bytes& objInfo,
                  const std::string& description) {
  Bytes v = Fixed(138, 26);
  Put8(v, 4, id);
  PutTwo(v, 12, flags);
  Field(v, 26, 14, ToBytes(owner));
  Field(v, 26, 18, objInfo);
  Field(v, 26, 22, ToBytes(description));
  return Done(v);
}

Bytes VirtVolDelVerb(const std::vector<uint64_t>& ids) {
  Bytes v = Fixed(149, 8);
  Bytes list;
  for (uint64_t id : ids) {
    size_t at = list.size();
    list.resize(at + 8);
    Put8(list, at, id);
  }
  // All ids travel as one binary field of eight bytes each, so two ids give the pair (0, 16) and
  // the number of ids follows from the length.
  Field(v, 8, 4, list);
  return Done(v);
}

Bytes MigrInsVerb(const MigrInsFields& f) {
  Bytes v = Fixed(48, 50);
  PutFour(v, 4, f.fsId);
  Field(v, 50, 8, ToBytes(f.extId));
  PutFour(v, 12, f.mcId);
  Field(v, 50, 16, f.objInfo);
  Field(v, 50, 20, ToBytes(f.alias));
  Put8(v, 24, f.size);
  v[32] = f.flag;
  v[33] = f.mountWait;
  return Done(v);
}

Bytes MigrUpdVerb(uint32_t fsId, const std::string& extId, uint16_t flags, const Bytes& objInfo,
                  const std::string& alias) {
  Bytes v = Fixed(49, 38);
  PutFour(v, 4, fsId);
  Field(v, 38, 8, ToBytes(extId));
  PutTwo(v, 12, flags);
  Field(v, 38, 14, objInfo);
  Field(v, 38, 18, ToBytes(alias));
  return Done(v);
}

Bytes MigrDelVerb(uint32_t fsId, const std::string& extId) {
  Bytes v = Fixed(51, 28);
  PutFour(v, 4, fsId);
  Field(v, 28, 8, ToBytes(extId));
  return Done(v);
}

Bytes MigrQryAllVerb(uint32_t fsId, uint8_t withOrder) {
  Bytes v = Fixed(52, 10);
  PutFour(v, 4, fsId);
  v[9] = withOrder;
  return Done(v);
}

Bytes MigrQryItemVerb(const std::string& extId) {
  Bytes v = Fixed(53, 25);
  Field(v, 25, 4, ToBytes(extId));
  return Done(v);
}

Bytes MigrRtrvVerb(const std::string& extId, uint8_t mountWait) {
  Bytes v = Fixed(55, 30);
  Field(v, 30, 4, ToBytes(extId));
  v[8] = mountWait;
  return Done(v);
}

Bytes BackMigrVerb(uint32_t fsId, uint8_t objType, const std::string& hl, const std::string& ll, uint32_t cgId,
                   uint32_t mcId, const std::string& extId) {
  Bytes v = BackKey(142, 39, fsId, objType, hl, ll);
  PutFour(v, 17, cgId);
  PutFour(v, 21, mcId);
  // These pairs carry no text, but they still record the current offset, the end of the two names.
  // The text of extId starts at that same place.
  Field(v, 39, 25, {});
  Field(v, 39, 29, {});
  Field(v, 39, 33, ToBytes(extId));
  v[38] = 2;
  return Done(v);
}

Bytes ArchMigrVerb(uint32_t fsId, uint8_t objType, const std::string& hl, const std::string& ll, uint32_t cgId,
                   uint32_t mcId, const std::string& extId) {
  Bytes v = BackKey(139, 43, fsId, objType, hl, ll);
  PutFour(v, 17, cgId);
  PutFour(v, 21, mcId);
  Field(v, 43, 25, {});
  Field(v, 43, 29, {});
  Field(v, 43, 33, {});
  Field(v, 43, 37, ToBytes(extId));
  v[42] = 2;
  return Done(v);
}

Bytes OptQryVerb() { return ShortVerb(162); }

Bytes ServerQryVerb(const std::string& node) {
  Bytes v = Fixed(43, 8);
  Field(v, 8, 4, ToBytes(node));
  return Done(v);
}

Bytes SignAsAdminVerb(const std::string& admin, const Bytes& token) {
  Bytes v = Fixed(39, 20);
  Field(v, 20, 4, ToBytes(admin));
  Field(v, 20, 8, token);
  return Done(v);
}

// Left negative, the count, each insert's length, the text offset and the text length are worked
// out from the data. A value of 0 or more is sent as it stands, which lets a test announce numbers
// that do not match the contents.
Bytes EventLogVerb(const EventLogFields& f) {
  Bytes v = Fixed(224, 30);
  PutTwo(v, 4, static_cast<uint32_t>(f.number));
  v[6] = f.severity;
  PutTwo(v, 7, static_cast<uint32_t>(f.count >= 0 ? f.count : static_cast<int>(f.inserts.size())));
  v[9] = f.charset;
  PutTwo(v, 10, 0);
  for (const EventInsert& i : f.inserts) {
    size_t at = v.size();
    v.resize(at + 4);
    // An insert's length includes its own four header bytes, so three bytes of data announce 7.
    PutTwo(v, at, static_cast<uint32_t>(i.length >= 0 ? i.length : static_cast<int>(i.data.size() + 4)));
    PutTwo(v, at + 2, i.type);
    v.insert(v.end(), i.data.begin(), i.data.end());
  }
  // The text begins where the inserts end, so the offset must be worked out before the text is
  // added. With a single insert of 7 bytes it is 7.
  PutTwo(v, 14, f.textOffset >= 0 ? static_cast<uint32_t>(f.textOffset) : static_cast<uint32_t>(v.size() - 30));
  PutTwo(v, 16, f.textLength >= 0 ? static_cast<uint32_t>(f.textLength) : static_cast<uint32_t>(f.text.size()));
  v.insert(v.end(), f.text.begin(), f.text.end());
  return Done(v);
}

// ---------------------------------------------------------------------------
// The client
// ---------------------------------------------------------------------------

bool NodeClient::SignOn(const NodeSignOnOptions& o, NodeSignOn* outcome) {
  NodeSignOn result;
  // Every exit goes through this lambda, so `outcome` is filled on failure as well and shows how
  // far the exchange came.
  auto done = [&](bool ok) {
    if (outcome != nullptr) *outcome = result;
    return ok;
  };
  if (!peer_.Send(IdentifyVerb())) return done(false);
  auto identified = peer_.Receive();
  if (!identified || identified->code() != 0x1E) return done(false);
  result.identified = 1;
  SignOnFields fields;
  // Signing on as a server overrides the caller's sessType. It also chooses the branch further
  // down, where ServerVerify comes before the challenge exchange.
  fields.sessType = o.serverAsNode ? 11 : o.sessType;
  fields.clientKind = o.serverAsNode ? 3 : 2;
  fields.name = o.name;
  fields.platform = o.platform;
  if (o.enhanced) fields.Cap(8);
  if (o.affinityId != 0) fields.Cap(10);
  for (int bit : o.caps) fields.Cap(bit);
  if (!peer_.Send(SignOnVerb(fields))) return done(false);
  // The enhanced part follows SignOn at once, before any answer is read. Its own response, 0x1F,
  // may therefore come ahead of the sign-on response and is stepped over below.
  if (o.enhanced) {
    SignOnEFields e;
    e.affinityId = o.affinityId;
    if (!peer_.Send(SignOnEnhancedVerb(e))) return done(false);
  }
  std::optional<Verb> answer = peer_.Receive();
  if (answer && answer->code() == 0x1F) {
    result.eResp = 1;
    answer = peer_.Receive();
  }
  // Sixteen bytes are needed because byte 15, read further down, says whether authentication is
  // on. The group limit at 16 and 17 is optional and is taken only from a longer answer: bytes 1
  // and 0 there mean 256.
  if (!answer || answer->code() != 0x1C || answer->bytes.size() < 16) return done(false);
  result.result = answer->bytes[8];
  if (answer->bytes.size() >= 18) result.txnGroupMax = (answer->bytes[16] << 8) | answer->bytes[17];
  if (result.result != 0) return done(false);
  if (o.serverAsNode) {
    // ServerVerify: flags 0x4 (resynchronise), no text.
    Bytes verify(10, 0);
    verify[2] = 0x2D;
    verify[3] = kVerbMagic;
    PutTwo(verify, 4, 0x4);
    PutTwo(verify, 0, 10);
    if (!peer_.Send(verify)) return done(false);
    auto verified = peer_.Receive();
    if (!verified || verified->code() != 0x2E) return done(false);
    if (answer->bytes[15] != 0) {
      if (!ClientProve(peer_, o.password, Random8(5))) return done(false);
      // The key that was just sent is kept by asking Random8 for it again, so this relies on equal
      // arguments giving equal bytes. Both calls must therefore keep the same argument.
      sessionKey_ = Random8(5);
    }
    // A server session waits for the AuthResult even when byte 15 was zero and no challenge was
    // exchanged. The node session below waits for one only after a challenge.
    auto auth = peer_.Receive();
    if (!auth || auth->code() != 0x11 || auth->bytes.size() < 12) return done(false);
    result.authResult = auth->bytes[11];
    return done(result.authResult == 1);
  }
  if (answer->bytes[15] != 0) {
    if (o.affinityId == 0) {
      if (!ClientProve(peer_, o.password, Random8(5))) return done(false);
      sessionKey_ = Random8(5);
    } else {
      // Capability 10: the node's part of SignOnAuthEx, no administrator.
      Bytes key = Random8(5);
      // The same three steps as in ClientProve, but carried in the node's part of SignOnAuthEx
      // with an empty administrator's part. The second half of the 16-byte answer is the peer's
      // challenge, which goes back under the new key.
      if (!peer_.Send(SignOnAuthEx(Encipher(PasswordKey(o.password), Cat(key, Random8(6))), {}))) return done(false);
      auto ex = peer_.Receive();
      if (!ex || ex->code() != 58) return done(false);
      Bytes part = ExPart(*ex, 4);
      if (part.size() != 16) return done(false);
      if (!peer_.Send(SignOnAuthEx(Encipher(key, Slice(Decipher(key, part), 8, 8)), {}))) return done(false);
    }
    // The verdict may come as either of two verbs, with the result at byte 11 of 0x11 or at byte
    // 18 of 0x3B. Only the value 1 counts as success. A missing or too short answer leaves
    // authResult as it was.
    auto auth = peer_.Receive();
    if (auth && auth->code() == 0x11 && auth->bytes.size() >= 12)
      result.authResult = auth->bytes[11];
    else if (auth && auth->code() == 0x3B && auth->bytes.size() >= 20)
      result.authResult = auth->bytes[18];
    if (result.authResult != 1) return done(false);
  }
  return done(true);
}

// Verb 9 is answered with verb 10 on the spot and never reaches the caller, so a test need not
// expect it between its own answers. The timeout starts afresh for each verb received, so the
// whole wait can be longer than timeoutMs.
std::optional<Verb> NodeClient::Receive(int timeoutMs, Bytes* dataSink) {
  for (;;) {
    std::optional<Verb> v = peer_.Receive(timeoutMs, dataSink);
    if (!v || v->code() != 9) return v;
    if (!peer_.Send(ShortVerb(10, Bytes{1}))) return std::nullopt;
  }
}

// The query runs in a transaction of its own, so the caller must not have one open. The EndTxn
// goes to *end and is not in the list. On a timeout or a lost connection the answers received so
// far are returned and *end keeps its initial values, which is how a caller tells a cut-off query
// from a finished one.
std::vector<Verb> NodeClient::Query(const Bytes& verb, EndTxnAnswer* end, int timeoutMs) {
  std::vector<Verb> out;
  *end = EndTxnAnswer{};
  if (!BeginTxn() || !Send(verb)) return out;
  // The bound ends the loop even if a server never sends its EndTxn.
  for (int i = 0; i < 100000; ++i) {
    std::optional<Verb> v = Receive(timeoutMs);
    if (!v) return out;
    if (v->code() == 19 || v->code() == 60) {
      end->code = v->code();
      end->vote = v->bytes.size() > 4 ? v->bytes[4] : 0;
      end->reason = v->bytes.size() > 5 ? v->bytes[5] : 0;
      return out;
    }
    out.push_back(*v);
  }
  return out;
}

namespace {
// The most room a retrieve takes ahead on an object header's word.
constexpr uint64_t kMostReserved = uint64_t{1} << 30;
// Room for many megabytes backed by large pages where the system allows
// it, so that filling it takes a page fault per 2 MiB instead of per 4 KiB.
void BackWithLargePages(uint8_t* at, size_t length) {
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  // The start is rounded up and the end down to 2 MiB, so the advice never touches memory outside
  // the buffer. For 5 MiB at 0x201000 it covers 0x400000 to 0x600000, a single large page. A
  // buffer that holds no whole large page gets no advice. The call is only a hint, so its result
  // is not needed.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(at) + kLarge - 1) & ~(kLarge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(at) + length) & ~(kLarge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
}  // namespace

std::vector<RetrievedObject> NodeClient::Retrieve(const Bytes& verb, EndTxnAnswer* end, int timeoutMs) {
  // The bytes of a data verb go straight to the object they belong to.
  return RetrieveWith(verb, end, true,
                      [&](RetrievedObject* o) { return Receive(timeoutMs, o != nullptr ? &o->data : nullptr); });
}

std::vector<RetrievedObject> NodeClient::RetrieveStreamed(const Bytes& verb, EndTxnAnswer* end, int timeoutMs,
                                                          const VerbClient::DataConsumer& consume) {
  // ReceiveStreamed is called on the peer directly and so bypasses NodeClient::Receive; the loop
  // must answer verb 9 itself. The byte count is raised before the consumer sees the piece, so it
  // includes a piece for which the consumer returns false.
  return RetrieveWith(verb, end, false, [&](RetrievedObject* o) -> std::optional<Verb> {
    for (;;) {
      std::optional<Verb> v = peer_.ReceiveStreamed(timeoutMs, [&](const uint8_t* bytes, size_t length) {
        if (o == nullptr) return true;  // data before any object: dropped, as Retrieve drops it
        o->streamed += length;
        return consume(bytes, length);
      });
      if (!v || v->code() != 9) return v;
      if (!peer_.Send(ShortVerb(10, Bytes{1}))) return std::nullopt;
    }
  });
}

// This overload differs from the one above only in handing the current object's id to the
// consumer, which can then keep apart the data of several objects in one retrieve.
std::vector<RetrievedObject> NodeClient::RetrieveStreamed(const Bytes& verb, EndTxnAnswer* end, int timeoutMs,
                                                          const ObjectDataConsumer& consume) {
  return RetrieveWith(verb, end, false, [&](RetrievedObject* o) -> std::optional<Verb> {
    for (;;) {
      std::optional<Verb> v = peer_.ReceiveStreamed(timeoutMs, [&](const uint8_t* bytes, size_t length) {
        if (o == nullptr) return true;
        o->streamed += length;
        return consume(o->id, bytes, length);
      });
      if (!v || v->code() != 9) return v;
      if (!peer_.Send(ShortVerb(10, Bytes{1}))) return std::nullopt;
    }
  });
}

// The shared loop of the retrieve calls; they differ only in `receive`, which decides where data
// bytes go. It is given the newest object, or null before the first one. That pointer is good for
// one call only, because adding the next object may move the whole vector.
std::vector<RetrievedObject> NodeClient::RetrieveWith(
    const Bytes& verb, EndTxnAnswer* end, bool keepData,
    const std::function<std::optional<Verb>(RetrievedObject*)>& receive) {
  std::vector<RetrievedObject> out;
  *end = EndTxnAnswer{};
  if (!BeginTxn() || !Send(verb)) return out;
  for (int i = 0; i < 1000000; ++i) {
    std::optional<Verb> v = receive(out.empty() ? nullptr : &out.back());
    if (!v) return out;
    uint32_t code = v->code();
    const Bytes& b = v->bytes;
    if (code == 19 || code == 60) {
      end->code = code;
      end->vote = b.size() > 4 ? b[4] : 0;
      end->reason = b.size() > 5 ? b[5] : 0;
      return out;
    }
    if (code == 80 && b.size() >= 12) {
      RetrievedObject o;
      o.id = (static_cast<uint64_t>(FourAt(b, 4)) << 32) | FourAt(b, 8);
      out.push_back(o);
      continue;
    }
    // Whatever arrives before the first object's verb 80 belongs to no object and is dropped.
    if (out.empty()) continue;
    RetrievedObject& o = out.back();
    if (code == 81 && b.size() >= 13) {
      o.status = b[12];
      // The ends are counted and not just noted, so a test can see when an object was ended more
      // than once. The status is that of the last end.
      ++o.ends;
    } else if (code == 7 || code == 0x100) {
      // Already in o.data (or handed over).
    } else if (o.header.empty()) {
      // The first verb that is neither data nor an object's begin or end is kept as the header.
      // Later ones of that kind are ignored.
      o.header = b;
      // A stored backup header announces the object's size: the room for
      // its bytes is taken at once instead of growing verb by verb.
      if (keepData && (code == 143 || code == 197) && b.size() >= 54 && o.data.empty()) {
        uint64_t size = (static_cast<uint64_t>(FourAt(b, 46)) << 32) | FourAt(b, 50);
        // The size is only what the header claims, so room is taken ahead up to 1 GiB and no
        // further. A larger object is still received, with its buffer growing as the data comes.
        // The advice on large pages must come before the data, since it is of use only for memory
        // not yet filled.
        if (size <= kMostReserved) {
          o.data.reserve(static_cast<size_t>(size));
          BackWithLargePages(o.data.data(), o.data.capacity());
        }
      }
    }
  }
  return out;
}

// Unlike Query, this opens no transaction, and it hands back every verb it receives, the closing
// one included. Each EndTxn (19) is answered with `commit` in verb 84, and each verb 87 with
// `mountAnswer` in verb 88.
std::vector<Verb> NodeClient::Restore(const Bytes& verb, uint8_t commit, uint8_t mountAnswer, int timeoutMs,
                                      uint32_t endCode) {
  std::vector<Verb> out;
  if (!Send(verb)) return out;
  for (int i = 0; i < 1000000; ++i) {
    std::optional<Verb> v = Receive(timeoutMs);
    if (!v) return out;
    out.push_back(*v);
    uint32_t code = v->code();
    // This test stands before the answers, so the verb that ends the wait is never answered. With
    // endCode 19 the first EndTxn returns with no verb 84 sent.
    if (code == endCode) return out;
    if (code == 19 && !Send(ShortVerb(84, Bytes{commit, 0}))) return out;
    if (code == 87 && !Send(ShortVerb(88, Bytes{mountAnswer}))) return out;
  }
  return out;
}

std::optional<EndTxnAnswer> NodeClient::ReceiveEndTxn(int timeoutMs) {
  std::optional<Verb> v = Receive(timeoutMs);
  if (!v) return std::nullopt;
  EndTxnAnswer a;
  a.code = v->code();
  const Bytes& b = v->bytes;
  // The two forms differ in the reason: one byte at 5 in the plain EndTxn, two bytes at 5 and 6 in
  // the enhanced one. Any other verb, or one too short for its form, gives nothing, and that verb
  // is lost to the caller.
  if (a.code == 19 && b.size() >= 6) {
    a.vote = b[4];
    a.reason = b[5];
    return a;
  }
  if (a.code == 60 && b.size() >= 28) {
    a.vote = b[4];
    a.reason = static_cast<int>(TwoAt(b, 5));
    a.byte7 = b[7];
    a.word12 = static_cast<int>(TwoAt(b, 12));
    a.groupId = (static_cast<uint64_t>(FourAt(b, 14)) << 32) | FourAt(b, 18);
    return a;
  }
  return std::nullopt;
}

std::optional<EndTxnAnswer> NodeClient::EndTxn(uint8_t vote, bool enhanced, int timeoutMs) {
  if (!Send(enhanced ? EndTxnEnhancedVerb(vote) : EndTxnVerb(vote))) return std::nullopt;
  return ReceiveEndTxn(timeoutMs);
}

// Sends the insert and its data inside a transaction that the caller has begun and must end. True
// means that everything was sent, not that the server accepted it; that shows in the EndTxn. With
// 100 bytes of data and stopAfter 40 the verb still announces 100, but only 40 follow. keepSize
// leaves the size in `fields` as the caller set it.
bool NodeClient::BackIns(BackInsFields fields, const Bytes& data, bool enhanced, bool extended, bool keepSize,
                         std::optional<size_t> stopAfter) {
  if (!keepSize) fields.size = data.size();
  if (!Send(enhanced ? BackInsEnhancedVerb(fields) : BackInsVerb(fields))) return false;
  size_t sent = stopAfter ? std::min(*stopAfter, data.size()) : data.size();
  return SendDataVerbs(peer_, data.data(), sent, extended);
}

bool NodeClient::ArchIns(ArchInsFields fields, const Bytes& data, bool extended) {
  fields.size = data.size();
  if (!Send(ArchInsVerb(fields))) return false;
  return SendDataVerbs(peer_, data.data(), data.size(), extended);
}

bool NodeClient::Ping() {
  if (!Send(ShortVerb(24))) return false;
  auto v = Receive();
  return v && v->code() == 24 && v->bytes.size() == 4;
}

std::optional<Verb> NodeClient::TimeQry() {
  if (!Send(ShortVerb(182))) return std::nullopt;
  return Receive();
}

std::optional<Verb> NodeClient::SignOffEnhanced() {
  if (!Send(ShortVerb(16))) return std::nullopt;
  return Receive();
}

namespace {

// The items of a policy answer: a 2-byte length (with these four bytes)
// and a 2-byte code, then the value.
struct PolicyItem {
  uint16_t code = 0;
  // This points into the verb being read and owns nothing, so an item is usable only as long as
  // that verb's bytes stay in place.
  const uint8_t* value = nullptr;
  size_t length = 0;
};

std::vector<PolicyItem> PolicyItems(const uint8_t* run, size_t length) {
  std::vector<PolicyItem> items;
  size_t at = 0;
  while (at + 4 <= length) {
    size_t itemLength = (static_cast<size_t>(run[at]) << 8) | run[at + 1];
    // A length below 4 could not cover the item's own header, and a length of 0 would keep the
    // loop on one spot for ever. Reading stops there or at an item that runs past the end, and the
    // items before it are kept. The bytes 0, 7, 0x0B, 0xC2 and three more make one item with code
    // 3010 and a 3-byte value.
    if (itemLength < 4 || itemLength > length - at) break;
    items.push_back({static_cast<uint16_t>((run[at + 2] << 8) | run[at + 3]), run + at + 4, itemLength - 4});
    at += itemLength;
  }
  return items;
}

uint32_t ItemFour(const PolicyItem& item) {
  // An item that is too short reads as 0, the same as a real value of 0.
  if (item.length < 4) return 0;
  return (static_cast<uint32_t>(item.value[0]) << 24) | (static_cast<uint32_t>(item.value[1]) << 16) |
         (static_cast<uint32_t>(item.value[2]) << 8) | item.value[3];
}

std::string ItemText(const PolicyItem& item) {
  return std::string(reinterpret_cast<const char*>(item.value), item.length);
}

}  // namespace

int64_t AddHomeFileSpace(NodeClient& node, int timeoutMs) {
  if (!node.BeginTxn() || !node.Send(FSAddVerb({}))) return -1;
  // The new file space can be looked up only once this transaction is over, because Query begins
  // one of its own. A vote other than 1 means that the add did not take effect.
  std::optional<EndTxnAnswer> added = node.EndTxn(1, false, timeoutMs);
  if (!added.has_value() || added->vote != 1) return -1;
  EndTxnAnswer end;
  // The id is not in the EndTxn, so it is read from byte 8 of the query's answer. Both kinds of
  // answer have the name's pair at 4, but the variable area starts at 76 in verb 181 and at 53
  // otherwise. The wide return type keeps -1 apart from every 32-bit id.
  for (const Verb& v : node.Query(FSQryVerb("", "/home"), &end, timeoutMs))
    if (TextAt(v, 4, v.code() == 181 ? 76 : 53) == "/home") return FourAt(v.bytes, 8);
  return -1;
}

BackupPolicy QueryBackupPolicy(NodeClient& node, const std::string& nodeName, int timeoutMs,
                               const std::string& className) {
  // PSQry (160): the node's name at the pair of offset 4, its text at 8.
  Bytes verb(8 + nodeName.size(), 0);
  // Bytes 4 and 5, the offset of the name, stay zero because the name begins right at the variable
  // area. With a 5-byte name the verb is 13 bytes long, and byte 7 holds 5.
  verb[0] = static_cast<uint8_t>(verb.size() >> 8);
  verb[1] = static_cast<uint8_t>(verb.size());
  verb[2] = 0xA0;
  verb[3] = 0xA5;
  verb[6] = static_cast<uint8_t>(nodeName.size() >> 8);
  verb[7] = static_cast<uint8_t>(nodeName.size());
  std::copy(nodeName.begin(), nodeName.end(), verb.begin() + 8);
  EndTxnAnswer end;
  std::string defaultClass;
  // The classes are gathered from all answers before one is picked, since the default's name may
  // come before or after the class it names, or in another verb.
  std::map<std::string, BackupPolicy> classes;
  for (const Verb& v : node.Query(verb, &end, timeoutMs)) {
    if (v.code() != 0xA1 || v.bytes.size() < 8) continue;
    size_t offset = TwoAt(v.bytes, 4), length = TwoAt(v.bytes, 6);
    if (8 + offset + length > v.bytes.size()) continue;
    // 2040 the default class's name; 3000 a class: 3010 its name, 3020 its
    // id, 4000 its backup copy group with the group's id at 4020.
    for (const PolicyItem& item : PolicyItems(v.bytes.data() + 8 + offset, length)) {
      if (item.code == 2040) defaultClass = ItemText(item);
      if (item.code != 3000) continue;
      std::string name;
      BackupPolicy p;
      // A class's value is itself a run of items, and so is the copy group inside it, so the same
      // reader is used at each of the three levels.
      for (const PolicyItem& field : PolicyItems(item.value, item.length)) {
        if (field.code == 3010) name = ItemText(field);
        if (field.code == 3020) p.mcId = ItemFour(field);
        if (field.code != 4000) continue;
        for (const PolicyItem& group : PolicyItems(field.value, field.length))
          if (group.code == 4020) {
            p.cgId = ItemFour(group);
            // `found` needs a copy group with an id. A class without one is still recorded with
            // its mcId, but with `found` left as it was.
            p.found = true;
          }
      }
      classes[name] = p;
    }
  }
  // An empty className picks the default class. A name that no answer held gives a fresh
  // BackupPolicy.
  auto it = classes.find(className.empty() ? defaultClass : className);
  return it != classes.end() ? it->second : BackupPolicy{};
}

// Maps each low-level name to its object id, put together from the high word at 29 and the low
// word at 33. If a name comes twice the later answer wins. The EndTxn is not passed on, so a
// failed query shows only as missing entries.
std::map<std::string, uint64_t> ActiveVersions(NodeClient& client, const std::string& node, uint32_t fsId,
                                               const std::string& hl, int timeoutMs) {
  EndTxnAnswer end;
  std::map<std::string, uint64_t> ids;
  for (const Verb& v : client.Query(BackQryVerb(node, fsId, 1, hl, "\x18"), &end, timeoutMs))
    ids[TextAt(v, 13, 66)] = (static_cast<uint64_t>(FourAt(v.bytes, 29)) << 32) | FourAt(v.bytes, 33);
  return ids;
}

// The result is keyed by object id, while the request lists the objects in the order of their
// names. The zeros for offset and length are never sent, because the list is built for whole
// objects.
std::map<uint64_t, RetrievedObject> RetrieveWhole(NodeClient& client, const std::map<std::string, uint64_t>& ids,
                                                  EndTxnAnswer* end, int timeoutMs) {
  std::vector<RtrvEntry> entries;
  for (const auto& [ll, id] : ids) entries.push_back({id, 0, 0});
  std::map<uint64_t, RetrievedObject> got;
  for (RetrievedObject& o : client.Retrieve(ObjRtrvVerb(11, entries, false), end, timeoutMs)) got[o.id] = std::move(o);
  return got;
}

// Data verbs do not name their object, so the bytes are gathered until verb 81 brings the id and
// closes the object. Data verbs of 3 and 2 bytes followed by an 81 for id 9 give data[9] five
// bytes. Data with no 81 after it is left out.
Restored CollectRestored(const std::vector<Verb>& verbs) {
  Restored r;
  Bytes current;
  for (const Verb& v : verbs) {
    const Bytes& b = v.bytes;
    r.codes += std::to_string(v.code()) + " ";
    if (v.code() == 18) ++r.begun;
    if (v.code() == 19) ++r.ended;
    if (v.code() == 85 && b.size() > 4) r.endRc = b[4];
    // Seven bytes, 17 to 23, are taken, the length that CancelRestoreVerb and NoQueryRestoreVerb
    // put into a verb.
    if (v.code() == 0x7200 && b.size() >= 24) r.restoreTs = Bytes(b.begin() + 17, b.begin() + 24);
    if (v.code() == 7 || v.code() == 0x100) {
      Bytes body = v.body();
      current.insert(current.end(), body.begin(), body.end());
    }
    if (v.code() == 81 && b.size() >= 13) {
      uint64_t id = (static_cast<uint64_t>(FourAt(b, 4)) << 32) | FourAt(b, 8);
      r.order.push_back(id);
      r.data[id] = current;
      r.status[id] = b[12];
      // `order` and `times` record each end, so an object sent twice shows as 2 here, while `data`
      // and `status` keep only the last round.
      r.times[id] += 1;
      current.clear();
    }
  }
  return r;
}


}  // namespace zoztest
