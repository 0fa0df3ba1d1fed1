// The display of a recovery plan file's text: pieces into lines, stanzas
// chosen by their begin and end lines, "~" escaped, lines over the limits
// refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "server/sv_planfile.h"
#include "tests/sql/sql_test_support.h"

namespace {

// What one run of Display produced: the last return code, the text read back from the stream, and
// how far the pieces got.
struct Shown {
  int rc = 0;
  std::string text;
  int lines = 0;
  size_t failedAt = 0;  // the piece that failed; the number of pieces for the end of the text
};

// Shows `pieces` (then the end of the text) with the stanzas named, source
// side.
Shown Display(const std::vector<std::string>& pieces, const std::vector<std::string>& stanzas) {
  sqltest::ProgramMessages messages;
  EXPECT_TRUE(messages.ok());
  OutputStream* stream = messages.stream();
  auto* q = new PlanFileQuery{};
  q->stream = stream;
  q->className = "DRMCLASS";
  // Sized once and never grown, so the next pointers between its elements stay valid. The nodes
  // and the list are locals that the query only points to, so they must outlive the last send.
  std::vector<PlanFileStanza> nodes(stanzas.size());
  PlanFileStanzaList list{static_cast<int>(stanzas.size()), nullptr};
  for (size_t i = 0; i < stanzas.size(); ++i) {
    std::snprintf(nodes[i].name, sizeof nodes[i].name, "%s", stanzas[i].c_str());
    nodes[i].next = i + 1 < stanzas.size() ? &nodes[i + 1] : nullptr;
  }
  list.first = nodes.empty() ? nullptr : &nodes[0];
  // No stanza names means a null pointer, not an empty list; the cases without names expect the
  // whole text.
  q->stanzas = stanzas.empty() ? nullptr : &list;
  Shown out;
  for (const std::string& p : pieces) {
    out.rc = smRvxSendPlanfile(reinterpret_cast<const unsigned char*>(p.data()), static_cast<int>(p.size()), q);
    if (out.rc != 0) break;
    // Counted only after a success, so on a failure it is the index of the refused piece.
    ++out.failedAt;
  }
  // A null piece of length 0 marks the end of the text. It brings out a last line without line
  // end: "tw" and "o" become "two~" only here. After a failure it is skipped, which keeps the
  // first error code.
  if (out.rc == 0) out.rc = smRvxSendPlanfile(nullptr, 0, q);
  out.lines = q->linesShown;
  // Flushed before reading back, so the loop below finds everything that was shown.
  outFlush(stream, 0, 0);
  for (;;) {
    unsigned char head[3];
    if (outGetNext(stream, head, 1) != 0) break;
    // The end record has six more bytes after its type byte; they are read too, so the record is
    // consumed whole.
    if (head[0] == OUT_REC_END) {
      unsigned char rest[6];
      outGetNext(stream, rest, sizeof(rest));
      break;
    }
    // The two length bytes are read only for a text record, because the first test short-circuits.
    if (head[0] != OUT_REC_TEXT || outGetNext(stream, head + 1, 2) != 0) break;
    // The length is sent high byte first: bytes 1 and 44 give 256 + 44 = 300.
    std::string chunk((head[1] << 8) | head[2], '\0');
    if (!chunk.empty() && outGetNext(stream, chunk.data(), static_cast<int>(chunk.size())) != 0) break;
    out.text += chunk;
  }
  delete q;
  return out;
}

const std::string kSep = "*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*";

TEST(PlanFileDisplay, PiecesBecomeLinesAndStanzasAreChosen) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> stanzas;
    int rc;
    std::string text;
  };
  const std::string script = "RECOVERY.SCRIPT.NORMAL.MODE";
  // In the expected text "~" ends a line and "\~" is a "~" from the text itself, so "a~b~c~" ends
  // in "\~~". The separator stands between two empty lines, hence "~~" on both sides of it. The
  // line of 2500 characters is refused with 7, but "ok~" before it stays shown.
  const std::vector<Case> cases = {
      {"a last line without line end split across two pieces", {"one\ntw", "o"}, {}, 0, "one~two~"},
      {"a line with three ~", {"a~b~c~\n"}, {}, 0, "a\\~b\\~c\\~~"},
      {"a line of 2500 characters", {"ok\n" + std::string(2500, 'x') + "\n"}, {}, 7, "ok~"},
      {"one stanza, begin and end with the word script",
       {"before\nbegin " + script + "\ninside\nend " + script + " script\nafter\n"},
       {script},
       0,
       "begin " + script + "~inside~end " + script + " script~"},
      {"two stanzas with the separator between them",
       {"begin A\na\nend A\nx\nbegin B\nb\nend B\ny\n"},
       {"A", "B"},
       0,
       "begin A~a~end A~~" + kSep + "~~begin B~b~end B~"},
      {"a name that only begins the text is another stanza",
       {"begin " + script + "X\nno\nbegin " + script + "\nyes\nend " + script + "\n"},
       {script},
       0,
       "begin " + script + "~yes~end " + script + "~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shown s = Display(c.pieces, c.stanzas);
    EXPECT_EQ(s.rc, c.rc);
    EXPECT_EQ(s.text, c.text);
  }
}

TEST(PlanFileDisplay, APartialLineIsBoundedAndATargetQueryNeedsItsNode) {
  // 32768 bytes kept over pieces are fine; one more is refused.
  Shown fits = Display({std::string(20000, 'p'), std::string(12768, 'p')}, {});
  EXPECT_EQ(fits.rc, 7) << "shown whole it is still too long a line";
  EXPECT_EQ(fits.failedAt, 2u) << "kept to the end of the text";
  // 20000 + 12769 = 32769, one byte over, so the second piece itself (index 1) fails instead of
  // the end of the text.
  Shown over = Display({std::string(20000, 'p'), std::string(12769, 'p')}, {});
  EXPECT_EQ(over.rc, 7);
  EXPECT_EQ(over.failedAt, 1u) << "refused as it came";
  EXPECT_TRUE(over.text.empty());

  auto* q = new PlanFileQuery{};
  const unsigned char text[] = "line\n";
  // The length 5 leaves out the literal's terminating zero byte.
  EXPECT_EQ(smRvxSendPlanfile(text, 5, q), 7) << "target side without a source node";
  delete q;
  EXPECT_TRUE(IsFoundStanzaName("NAME script", 11, "NAME"));
  // One word after the name is accepted above, two are not.
  EXPECT_FALSE(IsFoundStanzaName("NAME a b", 8, "NAME"));
  EXPECT_FALSE(IsFoundStanzaName("NAMES", 5, "NAME"));
}

}  // namespace
