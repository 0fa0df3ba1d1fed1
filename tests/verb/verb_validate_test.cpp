// Verb validation: every row of the rule table walked with good verbs,
// fields over their maximum, fields past the end of the verb and verbs shorter
// than their fixed part; the values of many rows checked against the
// protocol's layouts; the special rules (SignOn1, BackIns1, BackActiveQry,
// GroupHandler, flags words, conditional fields); the length limits of both
// header forms; the protocol-error report (message 443 and reason 5); the
// outbound low-level-qualifier check; the object-header check; and random
// verbs of every code, which must never make the check read outside the verb.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/msg_int.h"
#include "kernel/out.h"
#include "kernel/out_int.h"
#include "kernel/pk.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "verb/verb_validate_int.h"
#include "tests/support/process.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kSessionNumber = 65537;

// ---------------------------------------------------------------------------
// Building verbs
// ---------------------------------------------------------------------------

// A verb of `code` with a fixed part of `fixedPart` bytes, then its data
// area. Codes from 0x100 travel with the extended header. The coded values of
// SignOn1 and BackIns1 start out valid, so that a test changes only what it
// means to.
class VerbBuilder {
 public:
  VerbBuilder(uint32_t code, size_t fixedPart) : code_(code), fixed_(fixedPart), bytes_(fixedPart, 0) {
    if (code == VERB_SignOn1) Set(6, 1).Set(7, 1);
    if (code == VERB_BackIns1) Set(8, 1);
  }
  VerbBuilder& Set(size_t at, unsigned char value) {
    Grow(at + 1);
    bytes_[at] = value;
    return *this;
  }
  VerbBuilder& Set2(size_t at, uint32_t value) {
    Grow(at + 2);
    SetTwo(&bytes_[at], value);
    return *this;
  }
  VerbBuilder& Set4(size_t at, uint32_t value) {
    Grow(at + 4);
    SetFour(&bytes_[at], value);
    return *this;
  }
  // Appends `length` bytes to the data area and points the pair at
  // `position` at them.
  VerbBuilder& Field(size_t position, size_t length, unsigned char fill = 'x') {
    Grow(fixed_);
    size_t offset = bytes_.size() - fixed_;
    bytes_.insert(bytes_.end(), length, fill);
    return Pair(position, static_cast<uint32_t>(offset), static_cast<uint32_t>(length));
  }
  VerbBuilder& Text(size_t position, const std::string& text) {
    Grow(fixed_);
    size_t offset = bytes_.size() - fixed_;
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return Pair(position, static_cast<uint32_t>(offset), static_cast<uint32_t>(text.size()));
  }
  VerbBuilder& Pair(size_t position, uint32_t offset, uint32_t length) {
    Set2(position, offset);
    return Set2(position + 2, length);
  }
  VerbBuilder& Pad(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  // The verb is cut or padded to `total` bytes.
  VerbBuilder& Total(size_t total) {
    bytes_.resize(total, 0);
    return *this;
  }
  size_t DataSize() const { return bytes_.size() > fixed_ ? bytes_.size() - fixed_ : 0; }
  Bytes Build() const {
    Bytes verb = bytes_;
    bool extended = code_ > SM_VERB_SHORT_CODE_MAX;
    size_t header = extended ? SM_EXT_VERB_HEADER_LENGTH : SM_VERB_HEADER_LENGTH;
    if (verb.size() < header) verb.resize(header, 0);
    if (extended) {
      SetTwo(&verb[0], 0);
      verb[2] = SM_VERB_EXTENDED_MARK;
      SetFour(&verb[4], code_);
      SetFour(&verb[8], static_cast<uint32_t>(verb.size()));
    } else {
      SetTwo(&verb[0], static_cast<uint32_t>(verb.size()));
      verb[2] = static_cast<unsigned char>(code_);
    }
    verb[3] = SM_VERB_MAGIC;
    return verb;
  }

 private:
  void Grow(size_t size) {
    if (bytes_.size() < size) bytes_.resize(size, 0);
  }
  uint32_t code_;
  size_t fixed_;
  Bytes bytes_;
};

// The verb in a heap block of exactly its size, so that a read past its end
// is a read outside the allocation (the sanitizer build sees it).
std::unique_ptr<unsigned char[]> Exact(const Bytes& verb) {
  std::unique_ptr<unsigned char[]> copy(new unsigned char[verb.size()]);
  std::memcpy(copy.get(), verb.data(), verb.size());
  return copy;
}

uint32_t Limit(const sm::VerbFieldCheck& field, bool cap18) {
  if (field.maximum != sm::VERB_MAX_LL) return field.maximum;
  return cap18 ? 512 : 256;
}

std::vector<const sm::VerbFieldCheck*> FieldsOf(const sm::VerbRule& rule) {
  std::vector<const sm::VerbFieldCheck*> fields;
  for (const sm::VerbFieldCheck& field : rule.fields) {
    if (field.name == nullptr) break;
    fields.push_back(&field);
  }
  return fields;
}

// A verb of the row whose every field is present (flags word bits set,
// conditions met), each `lengthOf(field)` bytes long, one after another in
// the data area in the row's order.
template <typename LengthOf>
VerbBuilder RowVerb(const sm::VerbRule& rule, LengthOf lengthOf) {
  VerbBuilder b(rule.code, rule.fixedPart);
  if (rule.flagsPosition != 0) b.Set2(rule.flagsPosition, 0xFFFF);
  if (rule.code == VERB_CSQryPending) b.Set4(8, 1);
  if (rule.code == VERB_RemoteOpInit) b.Set(14, 1).Set(15, 1);
  for (const sm::VerbFieldCheck* field : FieldsOf(rule)) b.Field(field->position, lengthOf(*field));
  return b;
}

// ---------------------------------------------------------------------------
// The fixture: the output service on a small repository of its own whose
// texts of messages 443 and 936 show every insert, the console in a file,
// the session manager's mutex, and one session.
// ---------------------------------------------------------------------------

// One message 443 as the console shows it, squeezed.
struct Report {
  std::string session, node, platform, field, verb, offset;
};

// Texts are compared without blanks, line breaks and hyphens, so that the
// console's line wrapping (at blanks, or inside a word with a hyphen) does
// not matter.
std::string Squeeze(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '-') out += c;
  return out;
}

class VerbValidateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    PkShmInit();
    if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
    PkThreadInit(nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    dir_ = new zoztest::TempDir();
    dir_->write("test.msg",
                "1 T NEWLINE ~\n"
                "14985 T EV_SESSION Session\n"
                "14986 T EV_NODE Node\n"
                "25144 T EV_ORIGIN Server\n"
                "443 E T443 P443<%u|%s|%s|%s|%s|%d>\n"
                "936 E T936 P936<%u|%s|%s>\n");
    std::string command = std::string(ZOZ_BINARY_DIR) + "/tools/msgc " + dir_->file("test.msg") + " " +
                          dir_->file("kvoameng.txt") + " >" + dir_->file("msgc.out") + " 2>&1";
    ready_ = std::system(command.c_str()) == 0;
    if (const char* old = std::getenv("ZOZUZAR_DIR")) savedDir_ = new std::string(old);
    setenv("ZOZUZAR_DIR", dir_->path().c_str(), 1);
    // A service left by an earlier test of this process has other texts:
    // start afresh on this repository (later tests start their own again).
    out::OutTerm();
    out::MsgTerm();
    out::MsgInit(nullptr, MSG_DEFAULT_CACHE);
    ready_ = ready_ && outInit("AMENG", 3000) == 0;
    console_ = std::fopen(dir_->file("console.txt").c_str(), "w+");
    ready_ = ready_ && console_ != nullptr;
    if (ready_) outChangeStdOut(console_, dir_->file("console.txt").c_str());

    if (smGetAnchor() == nullptr) {
      anchor_ = new SmAnchor{};
      pkCreateMutex(&anchor_->mutex);
      pkSetAnchor(ANCHOR_SESSION, anchor_);
    }
  }

  static void TearDownTestSuite() {
    if (anchor_ != nullptr) {
      if (pkGetAnchor(ANCHOR_SESSION) == anchor_) pkSetAnchor(ANCHOR_SESSION, nullptr);
      pkDestroyMutex(&anchor_->mutex);
      delete anchor_;
      anchor_ = nullptr;
    }
    outChangeStdOut(nullptr, nullptr);
    out::OutTerm();
    if (console_ != nullptr) std::fclose(console_);
    console_ = nullptr;
    if (savedDir_ != nullptr) {
      setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
      delete savedDir_;
      savedDir_ = nullptr;
    } else {
      unsetenv("ZOZUZAR_DIR");
    }
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ready_) << (dir_ != nullptr && dir_->exists("msgc.out") ? dir_->read("msgc.out") : "");
    session_ = SessionDescriptor{};
    session_.sessNum = kSessionNumber;
    std::strcpy(session_.nodeName, "N1");
    std::strcpy(session_.platform, "P1");
    Console();  // start from what is new
  }

  int Validate(const Bytes& verb) { return SmIsValidVerb(&session_, Exact(verb).get()); }
  int ValidateOutbound(const Bytes& verb) { return SmIsValidOutboundVerb(&session_, Exact(verb).get()); }
  void SetCap18() { session_.clientCaps[2] |= 0x20; }

  // The console text written since the last call, squeezed.
  std::string Console() {
    std::fflush(console_);
    std::ifstream in(dir_->file("console.txt"), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(consumed_));
    std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    consumed_ += fresh.size();
    return Squeeze(fresh);
  }

  // The messages 443 issued since the last call, in order; `others` gets
  // the rest of the console text.
  std::vector<Report> Reports(std::string* others = nullptr) {
    std::string text = Console();
    std::vector<Report> reports;
    std::string rest;
    size_t at = 0;
    for (;;) {
      size_t start = text.find("P443<", at);
      if (start == std::string::npos) break;
      size_t end = text.find('>', start);
      if (end == std::string::npos) break;
      rest += text.substr(at, start - at);
      std::vector<std::string> parts;
      std::string part;
      for (char c : text.substr(start + 5, end - start - 5)) {
        if (c == '|') {
          parts.push_back(part);
          part.clear();
        } else {
          part += c;
        }
      }
      parts.push_back(part);
      if (parts.size() == 6) reports.push_back({parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]});
      at = end + 1;
    }
    rest += text.substr(std::min(at, text.size()));
    if (others != nullptr) *others = rest;
    return reports;
  }

  // Checks that exactly these fields (name, position) were reported, in
  // this order, for a verb named `verbName`.
  void ExpectReports(const std::vector<std::pair<std::string, int>>& expected, const char* verbName,
                     const std::string& context) {
    std::vector<Report> got = Reports();
    ASSERT_EQ(got.size(), expected.size()) << context;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got[i].field, Squeeze(expected[i].first)) << context;
      EXPECT_EQ(got[i].offset, std::to_string(expected[i].second)) << context;
      EXPECT_EQ(got[i].verb, Squeeze(verbName)) << context;
    }
  }

  // A verb that must pass: 1, no message, no termination reason.
  void ExpectPass(const Bytes& verb, const std::string& context) {
    session_.termReason = SESS_TERM_NONE;
    EXPECT_EQ(Validate(verb), 1) << context;
    EXPECT_EQ(session_.termReason, SESS_TERM_NONE) << context;
    ExpectReports({}, "", context);
  }

  // A verb that must fail with exactly these reports and reason 5.
  void ExpectFail(const Bytes& verb, const std::vector<std::pair<std::string, int>>& expected,
                  const std::string& context) {
    session_.termReason = SESS_TERM_NONE;
    EXPECT_EQ(Validate(verb), 0) << context;
    EXPECT_EQ(session_.termReason, SESS_TERM_PROTOCOL_ERROR) << context;
    uint32_t code = SmGetVerbCode(verb.data());
    ExpectReports(expected, SmVerbType(code), context);
  }

  static std::string Hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", code);
    return text;
  }

  SessionDescriptor session_{};

 private:
  static inline zoztest::TempDir* dir_ = nullptr;
  static inline std::string* savedDir_ = nullptr;
  static inline FILE* console_ = nullptr;
  static inline bool ready_ = false;
  static inline SmAnchor* anchor_ = nullptr;
  size_t consumed_ = 0;
};

// ---------------------------------------------------------------------------
// Every row of the rule table
// ---------------------------------------------------------------------------

TEST_F(VerbValidateTest, EveryRowAcceptsGoodVerbsAndRefusesEachBadField) {
  int count = 0;
  const sm::VerbRule* rules = sm::VerbRules(&count);
  ASSERT_EQ(count, 146);
  for (int r = 0; r < count; ++r) {
    const sm::VerbRule& rule = rules[r];
    std::string row = Hex(rule.code);
    auto atMaximum = [](const sm::VerbFieldCheck& f) { return Limit(f, false); };

    // Every field at its maximum, the last one ending exactly at the end.
    ExpectPass(RowVerb(rule, atMaximum).Build(), row + " with every field at its maximum");

    for (const sm::VerbFieldCheck* field : FieldsOf(rule)) {
      std::string context = row + " field " + field->name;
      // One byte over the maximum.
      auto overOne = [&](const sm::VerbFieldCheck& f) { return &f == field ? Limit(f, false) + 1 : Limit(f, false); };
      if (rule.code == 0xF0) {
        // The administrative session answers an over-long command itself.
        ExpectPass(RowVerb(rule, overOne).Build(), context + " over its maximum");
      } else {
        ExpectFail(RowVerb(rule, overOne).Build(), {{field->name, field->position}}, context + " over its maximum");
      }

      // Within its maximum but one byte past the end of the verb.
      VerbBuilder b = RowVerb(rule, atMaximum);
      uint32_t length = Limit(*field, false);
      uint32_t area = static_cast<uint32_t>(b.DataSize());
      ExpectPass(b.Pair(field->position, area - length, length).Build(), context + " ending at the end");
      ExpectFail(b.Pair(field->position, area - length + 1, length).Build(), {{field->name, field->position}},
                 context + " one byte past the end");
      // Absent fields pass whatever their offset.
      ExpectPass(b.Pair(field->position, 0xFFFF, 0).Build(), context + " absent with offset 0xFFFF");
    }

    // Only the bytes the row reads: every field absent.
    uint32_t minimum = sm::VerbRuleMinimumLength(rule);
    EXPECT_GE(minimum, rule.fixedPart) << row;
    VerbBuilder bare = RowVerb(rule, [](const sm::VerbFieldCheck&) { return 0u; });
    ExpectPass(bare.Total(minimum).Build(), row + " of its minimum length without fields");
    // One byte short of that is refused on its length before any field is read.
    bool extended = rule.code > SM_VERB_SHORT_CODE_MAX;
    ExpectFail(bare.Total(minimum - 1).Build(),
               {{extended ? "extended verb length" : "verb length", extended ? 8 : 0}}, row + " one byte short");
  }
}

// The low-level qualifier's limit is 256 bytes, 512 once the client announced
// capability 18.
TEST_F(VerbValidateTest, LowLevelQualifiersFollowCapability18) {
  int count = 0;
  const sm::VerbRule* rules = sm::VerbRules(&count);
  int qualifiers = 0;
  for (int r = 0; r < count; ++r) {
    for (const sm::VerbFieldCheck* field : FieldsOf(rules[r])) {
      if (field->maximum != sm::VERB_MAX_LL) continue;
      ++qualifiers;
      std::string context = Hex(rules[r].code) + " " + field->name;
      auto with = [&](uint32_t n) {
        return RowVerb(rules[r], [&](const sm::VerbFieldCheck& f) { return &f == field ? n : 1u; }).Build();
      };
      session_.clientCaps[2] = 0;
      ExpectPass(with(256), context + " 256 without capability 18");
      ExpectFail(with(300), {{field->name, field->position}}, context + " 300 without capability 18");
      SetCap18();
      ExpectPass(with(300), context + " 300 with capability 18");
      ExpectPass(with(512), context + " 512 with capability 18");
      ExpectFail(with(513), {{field->name, field->position}}, context + " 513 with capability 18");
      session_.clientCaps[2] = 0;
    }
  }
  EXPECT_EQ(qualifiers, 43);
}

// The layout of the rows: every pair and flags word inside the bytes the row
// reads, no two of them on the same bytes, and the coded bytes of the special
// rules clear of them.
TEST_F(VerbValidateTest, RowsAreOrderedAndTheirPairsDoNotOverlap) {
  int count = 0;
  const sm::VerbRule* rules = sm::VerbRules(&count);
  for (int r = 0; r < count; ++r) {
    const sm::VerbRule& rule = rules[r];
    if (r > 0) { EXPECT_LT(rules[r - 1].code, rule.code); }
    EXPECT_EQ(sm::FindVerbRule(rule.code), &rule);
    bool extended = rule.code > SM_VERB_SHORT_CODE_MAX;
    std::vector<std::pair<int, int>> used;  // [start, end) of every byte range the row reads
    if (rule.flagsPosition != 0) used.push_back({rule.flagsPosition, rule.flagsPosition + 2});
    if (rule.code == VERB_SignOn1) used.push_back({6, 8});
    if (rule.code == VERB_BackIns1) used.push_back({8, 9});
    if (rule.code == VERB_CSQryPending) used.push_back({8, 12});
    if (rule.code == VERB_RemoteOpInit) used.push_back({14, 16});
    std::vector<const sm::VerbFieldCheck*> fields = FieldsOf(rule);
    EXPECT_FALSE(fields.empty()) << Hex(rule.code);
    for (const sm::VerbFieldCheck* field : fields) {
      EXPECT_GE(field->position, extended ? 12 : 4) << Hex(rule.code) << " " << field->name;
      EXPECT_NE(std::string(field->name), "") << Hex(rule.code);
      if (field->condition == sm::VERB_FIELD_FLAG_BIT) { EXPECT_NE(rule.flagsPosition, 0) << Hex(rule.code); }
      used.push_back({field->position, field->position + 4});
    }
    std::sort(used.begin(), used.end());
    for (size_t i = 1; i < used.size(); ++i)
      EXPECT_LE(used[i - 1].second, used[i].first) << Hex(rule.code) << " at " << used[i].first;
    EXPECT_LE(static_cast<uint32_t>(used.back().second), sm::VerbRuleMinimumLength(rule)) << Hex(rule.code);
  }
}

// ---------------------------------------------------------------------------
// Rows checked against the protocol's layouts
// ---------------------------------------------------------------------------

struct LayoutCase {
  uint32_t code;
  uint16_t fixedPart;
  const char* name;
  uint16_t position;
  uint16_t maximum;  // 0: the low-level-qualifier limit (256 here)
};

const LayoutCase kLayouts[] = {
    {0x0D, 69, "description", 60, 255},
    {0x0E, 66, "owner", 25, 64},
    {0x0F, 44, "fsName", 8, 1024},
    {0x15, 16, "owner", 12, 64},
    {0x1A, 42, "platform", 5, 16},
    {0x1B, 33, "clntOSLevel", 12, 20},
    {0x1E, 45, "server type", 17, 32},
    {0x21, 49, "schedule objects", 35, 512},
    {0x25, 61, "schedule description", 12, 255},
    {0x2A, 41, "guid", 37, 16},
    {0x30, 50, "alias", 20, 1024},
    {0x3A, 32, "sign-on authorization extended message", 8, 64},
    {0x41, 58, "descr", 54, 255},
    {0x48, 10, "version id's list", 6, 32758},
    {0x4C, 99, "base object information", 75, 512},
    {0x4D, 131, "base object information", 107, 512},
    {0x57, 36, "low-level qualifier", 16, 0},
    {0x61, 36, "object information", 32, 512},
    {0x63, 65, "owner", 13, 64},
    {0x82, 41, "objInfo", 36, 512},
    {0x86, 30, "hl", 9, 1024},
    {0x8F, 66, "managment class", 34, 30},
    {0x8F, 66, "low-level qualifier", 26, 0},
    {0x92, 70, "description", 42, 255},
    {0x93, 73, "alias", 33, 1024},
    {0x96, 25, "new low-level qualifier", 21, 0},
    {0xA1, 8, "policy set data", 4, 32736},
    {0xA3, 20, "client optionset data", 4, 32736},
    {0xB0, 35, "filespace information", 12, 512},
    {0xB4, 53, "filespace type", 12, 32},
    {0xBA, 49, "object set name", 12, 54},
    {0xC1, 25, "low-level qualifier", 21, 0},
    {0xC5, 104, "object information", 42, 512},
    {0xC6, 79, "recognition token", 43, 32},
    {0xDA, 12, "new verifier", 8, 64},
    {0xDD, 12, "contact", 8, 255},
    {0xE0, 30, "message text", 14, 1600},
    {0xF0, 10, "command", 4, 1500},
    {0x1000, 149, "language attributes", 91, 256},
    {0x1100, 122, "server name", 78, 64},
    {0x1400, 90, "description", 26, 255},
    {0x1600, 105, "low-level qualifier", 43, 0},
    {0x2E00, 31, "password", 16, 64},
    {0x3600, 62, "command", 58, 512},
    {0x3C00, 40, "url", 32, 200},
    {0x3F00, 80, "owner", 37, 64},
    {0x6200, 51, "acsDrvId", 27, 126},
    {0x6700, 70, "driveList", 21, 10000},
    {0x6900, 41, "volNmae", 16, 4096},
    {0x6D00, 47, "volNmae", 17, 4096},
    {0x7800, 51, "key", 29, 1996},
    {0x8000, 70, "row2", 43, 2000},
    {0x8300, 50, "serverName", 26, 64},
    {0x9000, 75, "destination (ex)", 47, 30},
    {0x9100, 37, "Storage Service name", 17, 64},
    {0x9300, 41, "llAddress", 17, 32},
    {0x20200, 51, "nodeName", 14, 64},
    {0x20D00, 58, "destination low-level qualifier", 22, 0},
};

TEST_F(VerbValidateTest, RowsMatchTheProtocolLayouts) {
  for (const LayoutCase& c : kLayouts) {
    std::string context = Hex(c.code) + " " + c.name;
    uint32_t maximum = c.maximum == 0 ? 256 : c.maximum;
    bool extended = c.code > SM_VERB_SHORT_CODE_MAX;
    ExpectPass(VerbBuilder(c.code, c.fixedPart).Field(c.position, maximum).Build(), context + " at its maximum");
    if (c.code == 0xF0) {
      // An administrative command over its maximum is the administrative
      // session's to answer with a numbered message; the verb is sound.
      ExpectPass(VerbBuilder(c.code, c.fixedPart).Field(c.position, maximum + 1).Build(),
                 context + " over its maximum");
      ExpectPass(VerbBuilder(c.code, c.fixedPart).Field(c.position, 10000).Build(), context + " of 10,000 bytes");
    } else {
      ExpectFail(VerbBuilder(c.code, c.fixedPart).Field(c.position, maximum + 1).Build(), {{c.name, c.position}},
                 context + " over its maximum");
    }
    // The data area begins right after the fixed part: one byte less of it
    // puts the field past the end.
    ExpectFail(VerbBuilder(c.code, c.fixedPart).Field(c.position, 5).Total(c.fixedPart + 4u).Build(),
               {{c.name, c.position}}, context + " cut short");
    ExpectFail(VerbBuilder(c.code, c.fixedPart).Total(c.fixedPart - 1u).Build(),
               {{extended ? "extended verb length" : "verb length", extended ? 8 : 0}}, context + " fixed part short");
  }
}

// Two rows place their low-level-qualifier pair across the end of their
// fixed part; a verb that ends inside that pair is refused on its length
// instead of being read past its end.
TEST_F(VerbValidateTest, PairsAcrossTheFixedPartNeedTheirBytes) {
  struct Case {
    uint32_t code;
    uint16_t fixedPart;
    uint16_t pairEnd;
  } cases[] = {{0xC7, 29, 32}, {0xC8, 25, 28}};
  for (const Case& c : cases) {
    std::string context = Hex(c.code);
    for (uint16_t total = c.fixedPart; total < c.pairEnd; ++total)
      ExpectFail(VerbBuilder(c.code, c.fixedPart).Total(total).Build(), {{"verb length", 0}},
                 context + " of " + std::to_string(total) + " bytes");
    ExpectPass(VerbBuilder(c.code, c.fixedPart).Total(c.pairEnd).Build(), context + " holding the whole pair");
  }
}

// ---------------------------------------------------------------------------
// Fields, several failures, the message and the termination reason
// ---------------------------------------------------------------------------

TEST_F(VerbValidateTest, EveryFailingFieldReportsAndTheLengthIsThenNotChecked) {
  // ArchQryResp with a 1,025-byte high-level qualifier and a 256-byte
  // description: two messages, positions 9 and 60.
  Bytes verb = VerbBuilder(0x0D, 69).Field(9, 1025).Field(13, 10).Field(60, 256).Field(65, 8).Build();
  ExpectFail(verb, {{"high-level qualifier", 9}, {"description", 60}}, "ArchQryResp");

  // A field that fails stops no other check, and a failed verb gets no
  // length message on top.
  Bytes over = VerbBuilder(0x8D, 43).Field(9, 2000).Field(25, 65).Pad(32769 - 43 - 2065).Build();
  ASSERT_EQ(over.size(), 32769u);
  ExpectFail(over, {{"high-level qualifier", 9}, {"owner", 25}}, "BackIns over the limit with bad fields");

  // CSQryPendResp with 513 bytes of schedule objects.
  ExpectFail(VerbBuilder(0x21, 49).Field(35, 513).Build(), {{"schedule objects", 35}}, "CSQryPendResp");
}

TEST_F(VerbValidateTest, TheReportCarriesTheSessionAndReplacesAnEarlierReason) {
  Bytes verb = VerbBuilder(0x0E, 66).Field(25, 65).Build();
  session_.termReason = SESS_TERM_CANCELLED;
  EXPECT_EQ(Validate(verb), 0);
  EXPECT_EQ(session_.termReason, SESS_TERM_PROTOCOL_ERROR);
  std::vector<Report> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].session, std::to_string(kSessionNumber));
  EXPECT_EQ(reports[0].node, "N1");
  EXPECT_EQ(reports[0].platform, "P1");
  EXPECT_EQ(reports[0].field, "owner");
  EXPECT_EQ(reports[0].verb, "BackQryResp");
  EXPECT_EQ(reports[0].offset, "25");
  // The verb itself is left as it was.
  Bytes copy = verb;
  auto exact = Exact(verb);
  SmIsValidVerb(&session_, exact.get());
  EXPECT_EQ(std::memcmp(exact.get(), copy.data(), copy.size()), 0);
  Reports();
}

TEST_F(VerbValidateTest, DataAreaUsesAllBitsOfAnExtendedLength) {
  // 65,792 bytes: the low 16 bits alone (256) would leave a data area of
  // 107 bytes after ObjectInsNorm's 149-byte fixed part.
  Bytes verb = VerbBuilder(0x1000, 149).Pair(14, 200, 1).Total(65792).Build();
  ExpectPass(verb, "ObjectInsNorm of 65,792 bytes");
  // The data area is 65,643 bytes: a field may end there, not one byte later.
  ExpectPass(VerbBuilder(0x1000, 149).Pair(26, 65535, 108).Total(65792).Build(), "field ending at the end");
  ExpectFail(VerbBuilder(0x1000, 149).Pair(26, 65535, 109).Total(65792).Build(), {{"filespace name", 26}},
             "field one byte past an extended verb's end");
}

// ---------------------------------------------------------------------------
// Codes and length limits
// ---------------------------------------------------------------------------

TEST_F(VerbValidateTest, ExactlyTheProtocolsCodesAreKnown) {
  std::set<uint32_t> expected;
  for (const SmVerbName& row : smVerbNames) expected.insert(row.code);
  for (uint32_t code : {0x5Cu, 0xC7u, 0x9500u, 0x9600u, 0x9700u}) expected.insert(code);
  ASSERT_EQ(expected.size(), 267u);
  std::set<uint32_t> known;
  for (uint32_t code = 0; code < 0x40000; ++code)
    if (sm::IsKnownVerbCode(code)) known.insert(code);
  EXPECT_EQ(known, expected);
  int withoutChecks = 0;
  const uint32_t* codes = sm::VerbCodesWithoutBodyChecks(&withoutChecks);
  for (int i = 0; i < withoutChecks; ++i) {
    EXPECT_EQ(sm::FindVerbRule(codes[i]), nullptr) << Hex(codes[i]);
    if (i > 0) { EXPECT_LT(codes[i - 1], codes[i]); }
  }
  EXPECT_EQ(withoutChecks, 117);
}

TEST_F(VerbValidateTest, UnknownCodesGiveOneMessageAndNoLengthCheck) {
  for (uint32_t code : {0x00u, 0x3Du, 0x3Fu, 0x99u, 0xFFu})
    ExpectFail(VerbBuilder(code, 4).Pad(20).Build(), {{"verbCode", 2}}, Hex(code));
  // An extended verb of an unknown code, longer than any verb may be: only
  // the code is reported.
  Bytes ext = VerbBuilder(0x400, 12).Build();
  SetFour(&ext[8], 0x7FFFFFFF);  // the header claims more than is there: nothing past the code is read
  ExpectFail(ext, {{"extVerbCode", 4}}, "extended code 0x400");
  for (uint32_t code : {0x101u, 0x5C00u, 0x40000u, 0xFFFFFFFFu})
    ExpectFail(VerbBuilder(code, 12).Build(), {{"extVerbCode", 4}}, Hex(code));
}

TEST_F(VerbValidateTest, LengthLimitsOfBothHeaderForms) {
  // A short verb may be 32,768 bytes (0x8000), an extended one 1,048,576.
  ExpectPass(VerbBuilder(0xF0, 10).Field(4, 100).Total(32768).Build(), "AdmCmd of 32,768 bytes");
  ExpectFail(VerbBuilder(0xF0, 10).Field(4, 100).Total(32769).Build(), {{"verb length", 0}}, "AdmCmd of 32,769");
  ExpectPass(VerbBuilder(0x1D, 4).Total(32768).Build(), "Identify of 32,768 bytes");
  ExpectFail(VerbBuilder(0x1D, 4).Total(65535).Build(), {{"verb length", 0}}, "Identify of 65,535");
  ExpectPass(VerbBuilder(0x100, 12).Total(1048576).Build(), "ExtendedData of 1 MB");
  ExpectFail(VerbBuilder(0x100, 12).Total(1048577).Build(), {{"extended verb length", 8}}, "ExtendedData over 1 MB");
  ExpectFail(VerbBuilder(0x6000, 32).Pair(12, 0, 30).Total(1048577).Build(), {{"extended verb length", 8}},
             "QueryLibVerb over 1 MB");
}

TEST_F(VerbValidateTest, FSDelAndBackQryRespEnhanced1PassAtAnyLength) {
  for (uint32_t code : {0xB2u, 0x0Cu})
    for (size_t total : {4u, 5u, 32768u, 32769u, 65535u})
      ExpectPass(VerbBuilder(code, 4).Total(total).Build(), Hex(code) + " of " + std::to_string(total));
}

TEST_F(VerbValidateTest, BackActiveQryHasTwoSizes) {
  const char* name = "verb length for BackActiveQry is not one of supported sizes";
  for (size_t total : {4u, 8u, 10u, 15u, 17u, 100u})
    ExpectFail(VerbBuilder(0x60, 4).Total(total).Build(), {{name, 0}}, "BackActiveQry of " + std::to_string(total));
  for (size_t total : {9u, 16u}) ExpectPass(VerbBuilder(0x60, 4).Total(total).Build(), std::to_string(total));
}

// ---------------------------------------------------------------------------
// Special rules
// ---------------------------------------------------------------------------

TEST_F(VerbValidateTest, SignOn1SessionAndIdTypes) {
  struct Case {
    int sessionType, idType;
    std::vector<std::pair<std::string, int>> failures;
  } cases[] = {
      {1, 1, {}},
      {1, 2, {}},
      {3, 2, {}},
      {2, 2, {}},
      {2, 1, {{"idType", 7}}},
      {1, 3, {{"idType", 7}}},
      {3, 0, {{"idType", 7}}},
      {0, 1, {{"sessType", 6}}},
      {4, 3, {{"sessType", 6}, {"idType", 7}}},
      {255, 2, {{"sessType", 6}}},
  };
  for (const Case& c : cases) {
    std::string context = "SignOn1 " + std::to_string(c.sessionType) + "/" + std::to_string(c.idType);
    Bytes verb = VerbBuilder(0x15, 16)
                     .Set(6, static_cast<unsigned char>(c.sessionType))
                     .Set(7, static_cast<unsigned char>(c.idType))
                     .Field(8, 8)
                     .Build();
    if (c.failures.empty())
      ExpectPass(verb, context);
    else
      ExpectFail(verb, c.failures, context);
  }
  // A bad field and a bad type: both reported, fields first.
  ExpectFail(VerbBuilder(0x15, 16).Set(6, 9).Field(8, 65).Build(), {{"id", 8}, {"sessType", 6}}, "SignOn1 both");
}

TEST_F(VerbValidateTest, BackIns1ObjectTypesAndSpecialEntries) {
  struct Case {
    const char* what;
    int objectType;
    std::optional<std::string> fileSpace;  // the file-space text, when one is sent
    uint16_t llLength;
    uint16_t objInfoLength;
    std::vector<std::pair<std::string, int>> failures;
  } cases[] = {
      {"a file", 1, "/home", 10, 30, {}},
      {"a directory", 2, std::nullopt, 0, 0, {}},
      {"corrname with 2 bytes", 4, "corrname", 0, 2, {}},
      {"corrname with 3 bytes", 4, "corrname", 0, 3, {{"objInfo", 25}}},
      {"corrname with none", 4, "corrname", 0, 0, {{"objInfo", 25}}},
      {"corrname ending in a zero", 4, std::string("corrname\0", 9), 0, 2, {}},
      {"fsinfo", 4, "fsinfo", 2, 8, {}},
      {"fsinfo with a long ll", 4, "fsinfo", 3, 8, {{"ll", 13}}},
      {"fsinfo with short object information", 4, "fsinfo", 0, 7, {{"objInfo", 25}}},
      {"fsinfo with both", 4, "fsinfo", 3, 7, {{"ll", 13}, {"objInfo", 25}}},
      {"another name", 4, "corrnam", 0, 2, {{"filespace", 4}}},
      {"a longer name", 4, "corrnames", 0, 2, {{"filespace", 4}}},
      {"a 40-byte name", 4, std::string(40, 'c'), 0, 2, {{"filespace", 4}}},
      {"no name", 4, std::nullopt, 0, 2, {{"filespace", 4}}},
      {"object type 3", 3, "corrname", 0, 2, {{"objType", 8}}},
      {"object type 0", 0, std::nullopt, 0, 0, {{"objType", 8}}},
  };
  for (const Case& c : cases) {
    VerbBuilder b(0x86, 30);
    b.Set(8, static_cast<unsigned char>(c.objectType));
    if (c.fileSpace) b.Text(4, *c.fileSpace);
    if (c.llLength) b.Field(13, c.llLength);
    if (c.objInfoLength) b.Field(25, c.objInfoLength);
    if (c.failures.empty())
      ExpectPass(b.Build(), c.what);
    else
      ExpectFail(b.Build(), c.failures, c.what);
  }
  // A file-space pair pointing past the verb fails the field rule and the
  // special entry, without the name being read.
  ExpectFail(VerbBuilder(0x86, 30).Set(8, 4).Pair(4, 100, 8).Field(25, 2).Build(),
             {{"fileSpace", 4}, {"filespace", 4}}, "file space outside the verb");
}

TEST_F(VerbValidateTest, FlagsWordsSelectTheFieldsChecked) {
  struct Case {
    uint32_t code;
    uint16_t fixedPart;
    uint16_t flagsPosition;
    int bit;
    const char* name;
    uint16_t position;
    uint16_t maximum;
  } cases[] = {
      {0x31, 38, 12, 0, "object information", 14, 512},
      {0x31, 38, 12, 1, "alias", 18, 1024},
      {0x8A, 26, 12, 0, "owner", 14, 64},
      {0x8A, 26, 12, 1, "object information", 18, 512},
      {0x8A, 26, 12, 2, "description", 22, 255},
      {0x91, 31, 21, 0, "owner", 23, 64},
      {0x91, 31, 21, 1, "object information", 27, 512},
      {0x94, 43, 21, 0, "owner", 31, 64},
      {0x94, 43, 21, 1, "object information", 23, 512},
      {0x94, 43, 21, 3, "external object id", 35, 64},
      {0x94, 43, 21, 4, "external object token", 39, 64},
      {0xB1, 39, 8, 0, "filespace name", 10, 1024},
      {0xB1, 39, 8, 1, "filespace type", 14, 32},
      {0xB1, 39, 8, 2, "filespace information", 18, 512},
  };
  for (const Case& c : cases) {
    std::string context = Hex(c.code) + " bit " + std::to_string(c.bit);
    uint16_t others = static_cast<uint16_t>(0xFFFF & ~(1u << c.bit));
    // Every other bit set: the oversized field is not looked at.
    ExpectPass(VerbBuilder(c.code, c.fixedPart).Set2(c.flagsPosition, others).Field(c.position, c.maximum + 1).Build(),
               context + " clear");
    ExpectFail(VerbBuilder(c.code, c.fixedPart)
                   .Set2(c.flagsPosition, 1u << c.bit)
                   .Field(c.position, c.maximum + 1)
                   .Build(),
               {{c.name, c.position}}, context + " set");
  }
  // BackUpdAttr has no field under bit 2.
  ExpectPass(VerbBuilder(0x94, 43).Set2(21, 0x0004).Pair(23, 0xFFFF, 0xFFFF).Pair(31, 0xFFFF, 0xFFFF).Build(),
             "BackUpdAttr bit 2 only");
}

TEST_F(VerbValidateTest, ConditionalFieldsOfCSQryPendingAndRemoteOpInit) {
  // CSQryPending checks the addresses only when the word at byte 8 is 1.
  for (uint32_t word : {0u, 2u, 0x01000000u, 0xFFFFFFFFu})
    ExpectPass(VerbBuilder(0x20, 20).Set4(8, word).Field(12, 65).Field(16, 33).Build(),
               "CSQryPending word " + std::to_string(word));
  ExpectFail(VerbBuilder(0x20, 20).Set4(8, 1).Field(12, 65).Field(16, 33).Build(),
             {{"high-level address", 12}, {"low-level address", 16}}, "CSQryPending word 1");
  ExpectPass(VerbBuilder(0x20, 20).Set4(8, 1).Field(12, 64).Field(16, 32).Build(), "CSQryPending addresses ok");

  struct Case {
    int byte14, byte15;
    bool checked;
  } cases[] = {{1, 1, true}, {1, 2, true}, {1, 0, false}, {1, 3, false}, {0, 1, false}, {2, 2, false}};
  for (const Case& c : cases) {
    Bytes verb = VerbBuilder(0x20400, 57)
                     .Set(14, static_cast<unsigned char>(c.byte14))
                     .Set(15, static_cast<unsigned char>(c.byte15))
                     .Field(17, 31)
                     .Build();
    std::string context = "RemoteOpInit " + std::to_string(c.byte14) + "/" + std::to_string(c.byte15);
    if (c.checked)
      ExpectFail(verb, {{"destinationPool", 17}}, context);
    else
      ExpectPass(verb, context);
  }
}

TEST_F(VerbValidateTest, GroupHandlerActionsFailWithADiagnosticOnly) {
  struct Case {
    uint16_t action;
    bool valid;
    const char* shown;
  } cases[] = {{1, true, ""},       {6, true, ""},        {0, false, "0x0"},
               {7, false, "0x7"},   {0xFFFF, false, "0xffff"}, {0x100, false, "0x100"}};
  for (const Case& c : cases) {
    std::string context = "GroupHandler action " + std::to_string(c.action);
    session_.termReason = SESS_TERM_IDLE_TIMEOUT;  // a reason set before stays
    Bytes verb = VerbBuilder(0x3E00, 14).Set2(12, c.action).Pad(10).Build();
    EXPECT_EQ(Validate(verb), c.valid ? 1 : 0) << context;
    EXPECT_EQ(session_.termReason, SESS_TERM_IDLE_TIMEOUT) << context;
    std::string others;
    EXPECT_TRUE(Reports(&others).empty()) << context;
    std::string diagnostic = Squeeze(std::string("(65537,N1,P1)Protocol Error: Bad Group handler action command, ") +
                                     c.shown);
    if (c.valid)
      EXPECT_EQ(others.find("BadGrouphandler"), std::string::npos) << context;
    else
      EXPECT_NE(others.find(diagnostic), std::string::npos) << context << ": " << others;
  }
  // Too short to hold the action: refused on its length.
  ExpectFail(VerbBuilder(0x3E00, 13).Build(), {{"extended verb length", 8}}, "GroupHandler of 13 bytes");
}

TEST_F(VerbValidateTest, CodesWithoutBodyChecksPassWithAnyBody) {
  int count = 0;
  const uint32_t* codes = sm::VerbCodesWithoutBodyChecks(&count);
  for (int i = 0; i < count; ++i) {
    bool extended = codes[i] > SM_VERB_SHORT_CODE_MAX;
    size_t header = extended ? 12 : 4;
    ExpectPass(VerbBuilder(codes[i], header).Build(), Hex(codes[i]) + " header only");
    Bytes full(200, 0xFF);
    Bytes verb = VerbBuilder(codes[i], header).Pad(200).Build();
    std::memcpy(verb.data() + header, full.data(), 200);
    ExpectPass(verb, Hex(codes[i]) + " with a body of 0xFF");
  }
}

TEST_F(VerbValidateTest, NullArgumentsAreRefusedQuietly) {
  EXPECT_EQ(SmIsValidVerb(&session_, nullptr), 0);
  EXPECT_EQ(SmIsValidOutboundVerb(&session_, nullptr), 0);
  EXPECT_EQ(smIsValidObjectHeader(nullptr, 100), 0);
  // Without a session the report still goes out, with empty names.
  Bytes verb = VerbBuilder(0x0E, 66).Field(25, 65).Build();
  EXPECT_EQ(SmIsValidVerb(nullptr, Exact(verb).get()), 0);
  std::vector<Report> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].session, "0");
  EXPECT_EQ(reports[0].field, "owner");
}

// ---------------------------------------------------------------------------
// Outbound verbs
// ---------------------------------------------------------------------------

// The byte of the low-level-qualifier length each code carries (and the new
// one's of BackRename).
struct OutboundCase {
  uint32_t code;
  uint16_t position;
};

const OutboundCase kOutbound[] = {
    {0x61, 10},   {0x4B, 11},   {0x4C, 11},   {0x0D, 15},   {0x0E, 15},   {0x4D, 15},    {0x59, 15},
    {0x81, 15},   {0x82, 15},   {0x83, 15},   {0x84, 15},   {0x85, 15},   {0x86, 15},    {0x89, 15},
    {0x8B, 15},   {0x8C, 15},   {0x8D, 15},   {0x8E, 15},   {0x90, 15},   {0x91, 15},    {0x94, 15},
    {0xC3, 15},   {0xC6, 15},   {0x96, 15},   {0x96, 23},   {0x57, 18},   {0x41, 19},    {0x42, 19},
    {0x43, 19},   {0x44, 19},   {0x46, 19},   {0x47, 19},   {0xC1, 23},   {0x20D00, 24}, {0xC8, 26},
    {0xC2, 27},   {0x3F00, 27}, {0x8F, 28},   {0x92, 28},   {0xC5, 28},   {0xC7, 30},    {0x1000, 42},
    {0x1600, 45},
};

TEST_F(VerbValidateTest, OutboundLowLevelQualifierLimit) {
  for (const OutboundCase& c : kOutbound) {
    std::string context = Hex(c.code) + " at " + std::to_string(c.position);
    auto verb = [&](uint16_t length) { return VerbBuilder(c.code, 64).Set2(c.position, length).Build(); };
    session_.clientCaps[2] = 0;
    EXPECT_EQ(ValidateOutbound(verb(256)), 1) << context;
    EXPECT_EQ(Console(), "") << context;
    EXPECT_EQ(ValidateOutbound(verb(300)), 0) << context;
    EXPECT_EQ(Console(), Squeeze("BQX0936E P936<65537|N1|" + std::string(SmVerbType(c.code)) + ">")) << context;
    SetCap18();
    EXPECT_EQ(ValidateOutbound(verb(300)), 1) << context;
    EXPECT_EQ(ValidateOutbound(verb(512)), 1) << context;
    EXPECT_EQ(Console(), "") << context;
    EXPECT_EQ(ValidateOutbound(verb(513)), 0) << context;
    EXPECT_NE(Console().find("P936<"), std::string::npos) << context;
    session_.clientCaps[2] = 0;
  }
  // The outbound check leaves the termination reason alone.
  EXPECT_EQ(session_.termReason, SESS_TERM_NONE);
}

TEST_F(VerbValidateTest, OutboundCheckReadsOnlyItsCodesAndOnlyInsideTheVerb) {
  std::set<uint32_t> checked;
  for (const OutboundCase& c : kOutbound) checked.insert(c.code);
  for (uint32_t code = 0; code < 0x40000; ++code) {
    if (!sm::IsKnownVerbCode(code) || checked.count(code)) continue;
    Bytes verb = VerbBuilder(code, 64).Build();
    std::memset(verb.data() + (code > 0xFF ? 12 : 4), 0xFF, verb.size() - (code > 0xFF ? 12 : 4));
    EXPECT_EQ(ValidateOutbound(verb), 1) << Hex(code);
  }
  EXPECT_EQ(Console(), "");
  // A verb too short to hold the length is not sent, with a diagnostic.
  EXPECT_EQ(ValidateOutbound(VerbBuilder(0x8F, 29).Build()), 0);
  std::string text = Console();
  EXPECT_EQ(text.find("P936<"), std::string::npos);
  EXPECT_NE(text.find("BackInsNormof29bytesistooshort"), std::string::npos) << text;
  EXPECT_EQ(ValidateOutbound(VerbBuilder(0x8F, 30).Build()), 1);
}

// Every received field limited by the low-level-qualifier rule is a length
// the outbound check reads two bytes on from its pair, and the other way round.
TEST_F(VerbValidateTest, OutboundPositionsAreTheQualifierLengthsOfTheRows) {
  std::set<std::pair<uint32_t, int>> fromRows, fromOutbound;
  int count = 0;
  const sm::VerbRule* rules = sm::VerbRules(&count);
  for (int r = 0; r < count; ++r)
    for (const sm::VerbFieldCheck* field : FieldsOf(rules[r]))
      if (field->maximum == sm::VERB_MAX_LL) fromRows.insert({rules[r].code, field->position + 2});
  for (const OutboundCase& c : kOutbound) fromOutbound.insert({c.code, c.position});
  EXPECT_EQ(fromRows, fromOutbound);
}

// ---------------------------------------------------------------------------
// Object headers
// ---------------------------------------------------------------------------

TEST_F(VerbValidateTest, ObjectHeaderLengthRanges) {
  struct Case {
    uint32_t code;
    unsigned lowest, highest;
  } cases[] = {{0x8F, 67, 3372}, {0xC5, 105, 4434}, {0x92, 71, 3631}, {0x93, 74, 2837}};
  auto header = [](uint32_t code, unsigned length) {
    Bytes b(length, 0);
    SetTwo(b.data(), length);
    b[2] = static_cast<unsigned char>(code);
    b[3] = SM_VERB_MAGIC;
    return b;
  };
  for (const Case& c : cases) {
    for (unsigned length : {c.lowest - 1, c.lowest, c.lowest + 1, c.highest - 1, c.highest, c.highest + 1}) {
      bool inside = length >= c.lowest && length <= c.highest;
      Bytes b = header(c.code, length);
      EXPECT_EQ(smIsValidObjectHeader(Exact(b).get(), length), inside ? 1 : 0) << Hex(c.code) << " " << length;
    }
  }
  Bytes good = header(0x8F, 100);
  EXPECT_EQ(smIsValidObjectHeader(Exact(good).get(), 100), 1);
  EXPECT_EQ(smIsValidObjectHeader(Exact(good).get(), 101), 0);          // length differs from the header's
  EXPECT_EQ(smIsValidObjectHeader(Exact(good).get(), 65536 + 100), 0);  // low 16 bits agree, too long
  Bytes badMagic = good;
  badMagic[3] = 0x5A;
  EXPECT_EQ(smIsValidObjectHeader(Exact(badMagic).get(), 100), 0);
  Bytes notSelfDescribing = header(0x8D, 100);
  EXPECT_EQ(smIsValidObjectHeader(Exact(notSelfDescribing).get(), 100), 0);
  Bytes extended = header(SM_VERB_EXTENDED_MARK, 100);
  EXPECT_EQ(smIsValidObjectHeader(Exact(extended).get(), 100), 0);
  for (unsigned length : {0u, 1u, 3u}) {
    Bytes tiny(length == 0 ? 1 : length, 0xA5);
    EXPECT_EQ(smIsValidObjectHeader(Exact(tiny).get(), length), 0) << length;
  }
  EXPECT_EQ(Console(), "");
}

// ---------------------------------------------------------------------------
// Random verbs
// ---------------------------------------------------------------------------

// Random bodies and lengths for every known code (and random codes), each in
// a heap block of exactly its length: the checks answer 0 or 1, a refusal
// always carries reason 5 (GroupHandler's action aside), and nothing is read
// outside the verb (the sanitizer build reports any such read).
TEST_F(VerbValidateTest, RandomVerbsNeverReadOutsideTheVerb) {
  std::mt19937 random(20261221);
  std::vector<uint32_t> codes;
  for (uint32_t code = 0; code < 0x40000; ++code)
    if (sm::IsKnownVerbCode(code)) codes.push_back(code);
  for (int i = 0; i < 40; ++i) codes.push_back(static_cast<uint32_t>(random()));

  int accepted = 0, refused = 0;
  for (uint32_t code : codes) {
    bool extended = code > SM_VERB_SHORT_CODE_MAX;
    uint32_t header = extended ? 12 : 4;
    const sm::VerbRule* rule = sm::FindVerbRule(code);
    uint32_t typical = rule != nullptr ? sm::VerbRuleMinimumLength(*rule) : header + 16;
    for (int round = 0; round < 60; ++round) {
      uint32_t length = header + static_cast<uint32_t>(random() % (typical + 64 - header));
      Bytes verb(length);
      for (unsigned char& byte : verb) byte = static_cast<unsigned char>(random());
      // Small offsets and lengths now and then, so that some fields pass.
      for (uint32_t at = header; at + 1 < length; at += 2)
        if (random() % 3 == 0) SetTwo(&verb[at], random() % 64);
      if (code == VERB_SignOn1 && length > 7 && round % 2 == 0) verb[6] = verb[7] = 1;
      if (extended) {
        SetTwo(&verb[0], 0);
        verb[2] = SM_VERB_EXTENDED_MARK;
        SetFour(&verb[4], code);
        SetFour(&verb[8], length);
      } else {
        SetTwo(&verb[0], length);
        verb[2] = static_cast<unsigned char>(code);
      }
      verb[3] = SM_VERB_MAGIC;
      session_.termReason = SESS_TERM_NONE;
      session_.clientCaps[2] = (round % 2) ? 0x20 : 0;
      auto exact = Exact(verb);
      int rc = SmIsValidVerb(&session_, exact.get());
      ASSERT_TRUE(rc == 0 || rc == 1) << Hex(code);
      if (rc == 1) {
        ++accepted;
        EXPECT_EQ(session_.termReason, SESS_TERM_NONE) << Hex(code);
      } else {
        ++refused;
        if (code != VERB_GroupHandler) { EXPECT_EQ(session_.termReason, SESS_TERM_PROTOCOL_ERROR) << Hex(code); }
      }
      int out = SmIsValidOutboundVerb(&session_, exact.get());
      ASSERT_TRUE(out == 0 || out == 1) << Hex(code);
    }
    Console();  // keep the console text read so far small
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
