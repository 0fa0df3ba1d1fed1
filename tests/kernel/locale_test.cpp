// Locale and code conversion: psConvertStr in every direction and its
// refusals, the ASCII/EBCDIC tables against the system's EBCDIC code page,
// number, date and time formats by language code and by locale, locale
// attributes and code pages, files relative to the server directory, the
// console writers, and the dumps, banner and SHOW LANGUAGES text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <string>

#include "kernel/msg_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/out_int.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "contract/sm_srvdef.h"
#include "tests/kernel/msg_test_support.h"

using msgtest::ServerDir;

namespace {

// Sets a locale for the test and puts the C locale back afterwards.
class LocaleScope {
 public:
  // The flag is saved in the initializer list, before the body clears it. Clearing it first means
  // that a locale the system refuses leaves the flag at 0 and ok() false, whatever an earlier test
  // had set.
  explicit LocaleScope(const char* name) : saved_(PS_LOCALE_ENABLED) {
    PS_LOCALE_ENABLED = 0;
    ok_ = psInitLocale(LC_ALL, name) == 0;
  }
  // The C locale is set whatever was in force before, but the flag goes back to its saved value. A
  // test that clears PS_LOCALE_ENABLED inside the scope therefore has that change overwritten
  // here.
  ~LocaleScope() {
    std::setlocale(LC_ALL, "C");
    PS_LOCALE_ENABLED = saved_;
  }
  bool ok() const { return ok_; }

 private:
  int saved_;
  bool ok_ = false;
};

// The tag goes behind the text, not in front. It is copied by its length, so it needs no
// terminator of its own.
std::string Tagged(const std::string& text) {
  return text + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
}

// One call of psConvertStr with the answer it must give. The source length is taken from the
// string, so the tag counts as part of the source.
struct Conversion {
  const char* what;
  std::string source;
  int sourceKind;
  int targetKind;
  // Counts the terminating null as well, and must not exceed the 64 bytes of the buffer in
  // RunConversions.
  int targetSize;
  int rc;
  std::string expected;
};

// Runs each case and checks return code, text and terminator. It is meant for target sizes above
// three, because smaller ones leave the length unset and have a test of their own.
void RunConversions(const Conversion* cases, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const Conversion& c = cases[k];
    char target[64];
    // The filler makes a forgotten terminator visible: a target that was not closed shows 'x'
    // where the null byte is expected.
    std::memset(target, 'x', sizeof(target));
    int length = -1;
    int rc = psConvertStr(c.source.data(), static_cast<int>(c.source.size()), c.sourceKind, target, c.targetSize,
                          &length, c.targetKind);
    EXPECT_EQ(c.rc, rc) << c.what;
    // Refusals are compared too: a target with room gets "..." and a length of 3, so callers can
    // print it without looking at the return code.
    EXPECT_EQ(c.expected, std::string(target, static_cast<size_t>(length < 0 ? 0 : length))) << c.what;
    EXPECT_EQ('\0', target[length]) << c.what;
  }
}

// A refusal writes "..." and a null byte, which takes four bytes. Below that size psConvertStr can
// only return PS_TOO_SMALL, and it must touch neither the target nor the length.
TEST(ConvertStr, TargetOfThreeBytesOrLessIsLeftUntouched) {
  LocaleScope locale("C.UTF-8");
  for (int size : {0, 1, 3}) {
    // Four letters without a terminator, so the check has to be memcmp over the whole array.
    char target[4] = {'a', 'b', 'c', 'd'};
    int length = -1;
    EXPECT_EQ(PS_TOO_SMALL, psConvertStr("hello", 5, PS_CP_LOCAL, target, size, &length, PS_CP_UTF8));
    EXPECT_EQ(0, std::memcmp(target, "abcd", 4));
    EXPECT_EQ(-1, length);
  }
}

TEST(ConvertStr, CopiesTextsItDoesNotConvert) {
  LocaleScope locale("C.UTF-8");
  // Size 6 is the exact fit for "plain": five letters and the null byte. The ten letters of "plain
  // text" are not cut but refused, and with PS_NOT_CONVERTIBLE, where the real conversions below
  // answer PS_TOO_SMALL.
  const Conversion cases[] = {
      {"UTF-8 without tag, fits", "plain", PS_CP_UTF8, PS_CP_LOCAL, 6, PS_OK, "plain"},
      {"UTF-8 without tag, too long", "plain text", PS_CP_UTF8, PS_CP_LOCAL, 6, PS_NOT_CONVERTIBLE, "..."},
      {"shorter than the tag", "\x01\xFF", PS_CP_UTF8, PS_CP_LOCAL, 10, PS_OK, "\x01\xFF"},
      {"hex to hex", "4142", PS_CP_HEX, PS_CP_HEX, 10, PS_OK, "4142"},
  };
  RunConversions(cases, sizeof(cases) / sizeof(cases[0]));
  // Only the flag changes here; the C library still has C.UTF-8 set. This shows that the flag
  // alone decides whether psConvertStr converts or copies.
  PS_LOCALE_ENABLED = 0;
  const Conversion noLocale[] = {
      {"no locale: tagged text copied whole", Tagged("ab"), PS_CP_UTF8, PS_CP_LOCAL, 20, PS_OK, Tagged("ab")},
      {"no locale: hex not decoded", "4142", PS_CP_HEX, PS_CP_LOCAL, 20, PS_OK, "4142"},
  };
  RunConversions(noLocale, sizeof(noLocale) / sizeof(noLocale[0]));
}

TEST(ConvertStr, HexadecimalBothWays) {
  LocaleScope locale("C.UTF-8");
  // The sizes sit on the edge. "41424344" decodes to four bytes and needs five with the null, so 4
  // is refused; "AB" becomes four digits, so 5 fits and 4 does not. Digits are read in either case
  // but written in lower case.
  const Conversion cases[] = {
      {"from hex", "4142", PS_CP_HEX, PS_CP_LOCAL, 10, PS_OK, "AB"},
      {"from hex, mixed case", "4a4B", PS_CP_HEX, PS_CP_LOCAL, 10, PS_OK, "JK"},
      {"from hex to UTF-8 gets the tag", "4142", PS_CP_HEX, PS_CP_UTF8, 20, PS_OK, Tagged("AB")},
      {"odd number of digits", "414", PS_CP_HEX, PS_CP_LOCAL, 10, PS_NOT_CONVERTIBLE, "..."},
      {"from hex, no room", "41424344", PS_CP_HEX, PS_CP_LOCAL, 4, PS_TOO_SMALL, "..."},
      {"from hex to UTF-8, no room for the tag", "4142", PS_CP_HEX, PS_CP_UTF8, 10, PS_TOO_SMALL, "..."},
      {"to hex", "AB", PS_CP_LOCAL, PS_CP_HEX, 5, PS_OK, "4142"},
      {"to hex without the tag", Tagged("\x01\xFE"), PS_CP_UTF8, PS_CP_HEX, 10, PS_OK, "01fe"},
      {"to hex, no room", "AB", PS_CP_LOCAL, PS_CP_HEX, 4, PS_TOO_SMALL, "..."},
  };
  RunConversions(cases, sizeof(cases) / sizeof(cases[0]));

  // The two helpers are called directly here, without the size checks of psConvertStr, so the
  // caller has to provide a buffer that is large enough. ConvertFromHex gives the byte count both
  // as its result and through the pointer.
  unsigned char bytes[16];
  int length = 0;
  EXPECT_EQ(2, ConvertFromHex("4142", bytes, &length));
  EXPECT_EQ(2, length);
  EXPECT_EQ(0, std::memcmp(bytes, "AB", 2));
  EXPECT_EQ(3, ConvertFromHex("abc", bytes, &length)) << "odd length is copied unchanged";
  EXPECT_EQ(0, std::memcmp(bytes, "abc", 3));
  char hex[8];
  // The length is passed as 2 because the first byte is null: data for hex conversion may hold
  // null bytes and cannot be measured with strlen.
  ConvertToHex(reinterpret_cast<const unsigned char*>("\x00\xff"), 2, hex, &length);
  EXPECT_STREQ("00ff", hex);
  EXPECT_EQ(4, length);
}

TEST(ConvertStr, CodeSetConversionsRefuseWhatDoesNotFit) {
  LocaleScope locale("C.UTF-8");
  // Without this the cases would mislead: with no locale set psConvertStr copies its source, so
  // tagged texts would come back with their tags.
  ASSERT_TRUE(locale.ok());
  // The local code set is UTF-8 here, so e-acute keeps its two bytes and only the tag goes. The
  // three ways to fail stay distinct: no room gives PS_TOO_SMALL, malformed input PS_CONVERSION
  // and a kind that is not known PS_RESOURCE.
  const Conversion cases[] = {
      {"UTF-8 to local", Tagged("caf\xC3\xA9"), PS_CP_UTF8, PS_CP_LOCAL, 20, PS_OK, "caf\xC3\xA9"},
      {"local to UTF-8 adds the tag", "abc", PS_CP_LOCAL, PS_CP_UTF8, 20, PS_OK, Tagged("abc")},
      {"no room for the tag", "abc", PS_CP_LOCAL, PS_CP_UTF8, 10, PS_TOO_SMALL, "..."},
      // A remote text longer than the target is refused, never fatal.
      {"result longer than the target", Tagged("abcdefghijklmnop"), PS_CP_UTF8, PS_CP_LOCAL, 6, PS_TOO_SMALL, "..."},
      {"invalid UTF-8", Tagged("a\xFF\xFE"), PS_CP_UTF8, PS_CP_LOCAL, 20, PS_CONVERSION, "..."},
      {"unknown kind", "abc", 7, PS_CP_LOCAL, 20, PS_RESOURCE, "..."},
  };
  RunConversions(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(ConvertStr, UTF8ToLocalInTheCLocaleFailsOnNonAscii) {
  // The locale is set but its code set is plain ASCII, so conversion does run and fails on the two
  // bytes of e-acute. That differs from having no locale, where the text would be copied.
  LocaleScope locale("C");
  ASSERT_TRUE(locale.ok());
  const Conversion cases[] = {
      {"ASCII passes", Tagged("abc"), PS_CP_UTF8, PS_CP_LOCAL, 20, PS_OK, "abc"},
      {"e-acute has no ASCII form", Tagged("caf\xC3\xA9"), PS_CP_UTF8, PS_CP_LOCAL, 20, PS_CONVERSION, "..."},
  };
  RunConversions(cases, sizeof(cases) / sizeof(cases[0]));
  // outUTF8toLocal shows the text without its tag when it cannot convert it.
  std::string t = Tagged("caf\xC3\xA9");
  char target[32];
  int length = 0;
  // The return code still reports the failure, yet the target holds readable bytes and not the
  // "..." of psConvertStr. Callers may show the text in both cases.
  EXPECT_EQ(PS_CONVERSION, outUTF8toLocal(t.data(), static_cast<int>(t.size()), target, 32, &length));
  EXPECT_EQ(std::string("caf\xC3\xA9"), std::string(target, static_cast<size_t>(length)));
  // Untagged text that is too long is cut, not refused: size 9 leaves room for eight letters and
  // the null byte, so "untagged text" becomes "untagged" with PS_OK.
  EXPECT_EQ(PS_OK, outUTF8toLocal("untagged text", 13, target, 9, &length));
  EXPECT_STREQ("untagged", target);
  EXPECT_EQ(8, length);
}

TEST(PsIconv, WrappersAnswerWithoutALocaleAndOnBadArguments) {
  {
    // The inner block ends the scope before the flag is cleared below; otherwise the destructor
    // would put the saved value back over it.
    LocaleScope locale("C.UTF-8");
    void* h = psOpenIconv("UTF-8", "UTF-8");
    ASSERT_NE(nullptr, h);
    char in[] = "abc";
    // Zero-filled because iconv writes no terminator; the string comparison below relies on the
    // zeros after "abc".
    char out[8] = {};
    // The call moves these pointers forward and counts the lengths down, so copies are passed and
    // the arrays themselves stay reachable for the check.
    char* ip = in;
    char* op = out;
    size_t il = 3, ol = sizeof(out);
    EXPECT_EQ(0, psIconv(h, &ip, &il, &op, &ol));
    EXPECT_STREQ("abc", out);
    EXPECT_EQ(PS_BAD_ARGS, psIconv(h, nullptr, &il, &op, &ol));
    EXPECT_EQ(0, psCloseIconv(h));
    EXPECT_EQ(nullptr, psOpenIconv(nullptr, "UTF-8"));
    EXPECT_EQ(nullptr, psOpenIconv("UTF-8", nullptr));
    EXPECT_EQ(nullptr, psOpenIconv("NO-SUCH-CODESET", "UTF-8"));
  }
  // With the flag off even a valid pair of code sets gives no handle, and closing a null handle is
  // answered with PS_NO_LOCALE.
  PS_LOCALE_ENABLED = 0;
  EXPECT_EQ(nullptr, psOpenIconv("UTF-8", "UTF-8"));
  EXPECT_EQ(PS_NO_LOCALE, psCloseIconv(nullptr));
}

// ---------------------------------------------------------------------------
// EBCDIC
// ---------------------------------------------------------------------------

TEST(Ebcdic, TablesAreInversePermutations) {
  // A value met twice would fail here. With 256 inputs and no repeats each byte value is hit once,
  // which is what makes a conversion there and back lossless.
  bool seen[256] = {};
  for (int k = 0; k < 256; ++k) {
    EXPECT_FALSE(seen[AsciiToEbcdic[k]]) << k;
    seen[AsciiToEbcdic[k]] = true;
    EXPECT_EQ(k, EbcdicToAscii[AsciiToEbcdic[k]]) << k;
    EXPECT_EQ(k, AsciiToEbcdic[EbcdicToAscii[k]]) << k;
  }
  // A few cells of the table as written.
  EXPECT_EQ(0x25, AsciiToEbcdic[0x0A]);
  EXPECT_EQ(0x40, AsciiToEbcdic[' ']);
  EXPECT_EQ(0xC1, AsciiToEbcdic['A']);
  EXPECT_EQ(0xAD, AsciiToEbcdic['[']);
  EXPECT_EQ(0xFF, AsciiToEbcdic[0xFF]);
  // Both conversions work in place. The length of 11 leaves out the terminator, so the final
  // string comparison still finds its end.
  unsigned char text[] = "VOL001 HDR1";
  ConvertToEbcdic(text, 11);
  EXPECT_EQ(0xE5, text[0]);
  EXPECT_EQ(0xF0, text[3]);
  ConvertToAscii(text, 11);
  EXPECT_STREQ("VOL001 HDR1", reinterpret_cast<char*>(text));
}

TEST(Ebcdic, PrintableAsciiMatchesTheSystemsEbcdicCodePage) {
  // iconv_open takes the target code set first. ISO-8859-1 as source keeps one byte for each
  // character, so positions in the two arrays match.
  iconv_t cd = iconv_open("IBM1047", "ISO-8859-1");
  ASSERT_NE(reinterpret_cast<iconv_t>(-1), cd) << "the system has no IBM1047 conversion";
  char in[95];
  // The 95 codes from 0x20 to 0x7E. Control characters are not compared with the system's table.
  for (int k = 0; k < 95; ++k) in[k] = static_cast<char>(0x20 + k);
  char out[95] = {};
  char* ip = in;
  char* op = out;
  size_t il = sizeof(in), ol = sizeof(out);
  ASSERT_NE(static_cast<size_t>(-1), iconv(cd, &ip, &il, &op, &ol));
  iconv_close(cd);
  // EBCDIC letters and digits lie above 0x7F, so the output needs the cast to unsigned char; as a
  // signed char it would be negative and never equal the table's value.
  for (int k = 0; k < 95; ++k)
    EXPECT_EQ(static_cast<unsigned char>(out[k]), AsciiToEbcdic[0x20 + k]) << "character " << char(0x20 + k);
}

// ---------------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------------

class PsFormats : public ::testing::Test {
 protected:
  // The message repository must be compiled before AddLanguage can load AMENG. The locale flag is
  // cleared so that the language's own format codes decide, and the tests change those codes
  // through DefLangP.
  void SetUp() override {
    PS_LOCALE_ENABLED = 0;
    ASSERT_EQ(0, sd_.Compile(msgtest::EventLines()).status);
    ASSERT_EQ(0, out::AddLanguage("AMENG", 0));
    out::DefLangP = out::FindLanguage("AMENG");
    ASSERT_NE(nullptr, out::DefLangP);
  }
  ServerDir sd_;
};

TEST_F(PsFormats, NumbersByLanguageCode) {
  EXPECT_EQ(1, out::DefLangP->numberFormat) << "the compiled repository asks for code 1";
  struct Case {
    int code;
    uint32_t value;
    int width;
    int decimals;
    const char* expected;
  };
  // Decimals only place the mark: 1234567 with two decimals is 12,345.67, and 5 is filled up to
  // 0.05. The field must have room for separators too: 1234 in four columns gives ",234", while
  // 0.05 in two columns gives plus signs.
  const Case cases[] = {
      {1, 1234567, 20, 2, "12,345.67"}, {1, 5, 20, 2, "0.05"},       {1, 5, 2, 2, "++"},
      {1, 0, 5, 0, "0"},                {1, 999, 10, 0, "999"},       {1, 1000, 10, 0, "1,000"},
      {1, 1234, 4, 0, ",234"},          {1, 7, 0, 0, ""},             {1, 4294967295u, 20, 0, "4,294,967,295"},
      {2, 1234567, 20, 2, "12,345,67"}, {3, 1234567, 20, 2, "12 345,67"}, {4, 1234567, 20, 2, "12 345.67"},
      {5, 1234567, 20, 2, "12.345,67"}, {6, 1234567, 20, 2, "12'345,67"},
  };
  for (const Case& c : cases) {
    // The code is read at each call, so changing it in the loaded language takes effect at once.
    // The null first argument makes the formatter use this default language.
    out::DefLangP->numberFormat = c.code;
    char buffer[40];
    // The result points at the first character of the number inside the buffer, while the buffer
    // itself holds the full field with blanks in front. Hence the two different checks below.
    char* first = outFmtNumber(nullptr, buffer, c.value, c.width, c.decimals);
    EXPECT_STREQ(c.expected, first) << c.value << " code " << c.code;
    EXPECT_EQ(static_cast<size_t>(c.width > 0 ? c.width : 0), std::strlen(buffer)) << "right-aligned in the field";
  }
  // The loop leaves the last code of the table behind, so the comma and point format has to be set
  // again.
  out::DefLangP->numberFormat = 1;
  char buffer[40];
  // The low word comes first and the high word second: 1 * 4294967296 + 5 is 4294967301. The
  // digits must be carried across both words, not formatted word by word.
  EXPECT_STREQ("4,294,967,301", outFmtI64(nullptr, buffer, 5, 1, 20, 0));
  EXPECT_STREQ("42,949,673.01", outFmtI64(nullptr, buffer, 5, 1, 20, 2));
  // "0.05" needs four columns, so a width of 3 is filled with plus signs and the width of 4 below
  // is the exact fit.
  EXPECT_STREQ("+++", outFmtI64(nullptr, buffer, 5, 0, 3, 2));
  EXPECT_STREQ("0.05", outFmtI64(nullptr, buffer, 5, 0, 4, 2));
}

TEST_F(PsFormats, DatesAndTimesByLanguageCode) {
  struct DateCase {
    int code;
    const char* expected;
  };
  // The result is the length of the text. Code 0 stands for no format and leaves an empty,
  // terminated string with length 0.
  for (const DateCase& c : {DateCase{1, "01/27/2004"}, DateCase{2, "27-01-2004"}, DateCase{3, "2004-01-27"},
                            DateCase{4, "27.01.2004"}, DateCase{5, "2004.01.27"}, DateCase{0, ""}}) {
    out::DefLangP->dateFormat = c.code;
    char buffer[32];
    int n = outFmtDate(nullptr, buffer, 2004, 1, 27);
    EXPECT_STREQ(c.expected, buffer) << c.code;
    EXPECT_EQ(static_cast<int>(std::strlen(c.expected)), n);
  }
  struct TimeCase {
    int code, h, m, s;
    const char* expected;
  };
  // Code 4 is the twelve-hour clock, tested at its turning points: hour 0 shows as 12 with A, 12
  // stays 12 with P, and 13 becomes 01 with P. Code 9 is not known and gives an empty string.
  for (const TimeCase& c : {TimeCase{1, 14, 1, 40, "14:01:40"}, TimeCase{2, 14, 1, 40, "14,01,40"},
                            TimeCase{3, 14, 1, 40, "14.01.40"}, TimeCase{4, 0, 5, 9, "12:05:09A"},
                            TimeCase{4, 13, 0, 0, "01:00:00P"}, TimeCase{4, 12, 0, 0, "12:00:00P"},
                            TimeCase{4, 11, 59, 59, "11:59:59A"}, TimeCase{9, 1, 2, 3, ""}}) {
    out::DefLangP->timeFormat = c.code;
    char buffer[32];
    int n = outFmtTime(nullptr, buffer, c.h, c.m, c.s);
    EXPECT_STREQ(c.expected, buffer) << c.code << " " << c.h;
    EXPECT_EQ(static_cast<int>(std::strlen(c.expected)), n);
  }
}

TEST_F(PsFormats, LocaleDecidesWhenSet) {
  LocaleScope locale("C");
  ASSERT_TRUE(locale.ok());
  char buffer[40];
  // The two-digit year matches none of the language codes, which proves that the locale made this
  // text.
  EXPECT_EQ(8, outFmtDate(nullptr, buffer, 2004, 1, 27));
  EXPECT_STREQ("01/27/04", buffer);
  EXPECT_EQ(8, outFmtTime(nullptr, buffer, 14, 1, 40));
  EXPECT_STREQ("14:01:40", buffer);
  // The C locale has no thousands separator: the language's code applies.
  char point = 0, sep = 0;
  EXPECT_EQ(PS_FAILED, psGetLocaleAttributes(&point, &sep));
  out::DefLangP->numberFormat = 5;
  EXPECT_STREQ("12.345,67", outFmtNumber(nullptr, buffer, 1234567, 20, 2));
  PS_LOCALE_ENABLED = 0;
  EXPECT_EQ(PS_NO_LOCALE, psGetLocaleAttributes(&point, &sep));
}

TEST(PsLocale, NamesAttributesAndCodePages) {
  // The name "C" is valid in both calls, so the result 1 comes from the category, which is checked
  // before use.
  EXPECT_EQ(1, psInitLocale(7, "C"));
  EXPECT_EQ(1, psInitLocale(-1, "C"));
  {
    // A refused name must leave the defaults in place: no code page, a '-' as hyphen and wrapping
    // at words. The line attributes are filled in even though no locale is set.
    LocaleScope locale("no_SUCH.locale");
    EXPECT_FALSE(locale.ok());
    EXPECT_EQ(0, PS_LOCALE_ENABLED);
    EXPECT_EQ(0, psGetLangCP(nullptr));
    PsLineAttrs attrs = {};
    psGetLineAttrs(&attrs);
    EXPECT_EQ('-', attrs.hyphen);
    EXPECT_EQ(1, attrs.wordWrap);
    EXPECT_EQ(0, attrs.noHyphen);
  }
  {
    LocaleScope locale("C");
    ASSERT_TRUE(locale.ok());
    EXPECT_EQ(1, PS_LOCALE_ENABLED);
    EXPECT_EQ(0, PS_UNICODE_SUPPORTED);
    EXPECT_EQ(0, psGetLangCP(nullptr));
    EXPECT_EQ(0, psGetLangCP("no_SUCH.locale"));
    char name[32];
    // The C locale has no language of its own, so the name is given as en_US.
    psGetLangName(name, nullptr);
    EXPECT_STREQ("en_US", name);
  }
  struct CpCase {
    const char* locale;
    int cp;
    char hyphen;
    int wrap;
  };
  // Code page and line breaking follow the language: the Chinese, Japanese and Korean locales
  // neither wrap at words nor use a hyphen, while German wraps without one. Locales that are not
  // installed are skipped, so a small machine may check none of these rows.
  for (const CpCase& c : {CpCase{"en_US", 13, '-', 1}, CpCase{"de_DE", 13, ' ', 1}, CpCase{"zh_TW.euctw", 12, ' ', 0},
                          CpCase{"ja_JP", 2, ' ', 0}, CpCase{"ko_KR", 11, ' ', 0}}) {
    LocaleScope locale(c.locale);
    if (!locale.ok()) continue;  // the machine may have only C and C.UTF-8
    EXPECT_EQ(c.cp, psGetLangCP(nullptr)) << c.locale;
    PsLineAttrs attrs = {};
    psGetLineAttrs(&attrs);
    EXPECT_EQ(c.hyphen, attrs.hyphen) << c.locale;
    EXPECT_EQ(c.wrap, attrs.wordWrap) << c.locale;
  }
}

TEST(PsNumbers, Num2IntAndStrUpper) {
  int v = -1;
  EXPECT_EQ(0, Num2Int("1234", &v));
  EXPECT_EQ(1234, v);
  // Only digits are accepted: no sign, blank, point or trailing letter, and not the empty string.
  // The last value has eleven digits and does not fit an int, so it must be refused and not
  // wrapped.
  for (const char* bad : {"", "-3", "12a", "1.5", " 7", "99999999999"}) EXPECT_EQ(1, Num2Int(bad, &v)) << bad;
  char text[] = "mixed Case 12";
  // strUpper changes the text in place and returns it, so it needs a writable array and not a
  // literal.
  EXPECT_STREQ("MIXED CASE 12", strUpper(text));
}

// ---------------------------------------------------------------------------
// Files and console writers
// ---------------------------------------------------------------------------

class PsFiles : public ::testing::Test {
 protected:
  // Server directory and working directory are kept apart, so a test can tell by the place of a
  // file which rule pkFopen applied. The fixed umask makes the permission check independent of the
  // user's settings.
  void SetUp() override {
    oldMask_ = umask(022);
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    oldCwd_ = cwd;
    ASSERT_EQ(0, chdir(work_.path().c_str()));
  }
  // The process leaves the working directory here, before the members are destroyed and work_ with
  // them.
  void TearDown() override {
    EXPECT_EQ(0, chdir(oldCwd_.c_str()));
    umask(oldMask_);
  }
  ServerDir sd_;   // ZOZUZAR_DIR
  zoztest::TempDir work_;  // the working directory
  mode_t oldMask_ = 0;
  std::string oldCwd_;
};

TEST_F(PsFiles, RelativeNamesGoUnderTheServerDirectory) {
  std::string dir = sd_.dir().path();
  // Without a final "/" in ZOZUZAR_DIR one is added.
  setenv("ZOZUZAR_DIR", dir.c_str(), 1);
  // pkGetDirVar appends to what the buffer already holds and returns the buffer. The buffer must
  // therefore hold a terminated string before the call, which is why it is cleared before the
  // later ones.
  char buffer[8192] = "prefix:";
  EXPECT_STREQ(("prefix:" + dir + "/").c_str(), pkGetDirVar(buffer));
  FILE* f = pkFopen("kvosta.err", "a");
  ASSERT_NE(nullptr, f);
  std::fputs("line\n", f);
  pkFclose(f);
  EXPECT_EQ("line\n", sd_.dir().read("kvosta.err"));
  EXPECT_FALSE(work_.exists("kvosta.err"));

  // Names that begin with "/" or "." ignore it.
  f = pkFopen((work_.path() + "/abs.txt").c_str(), "w");
  ASSERT_NE(nullptr, f);
  pkFclose(f);
  EXPECT_TRUE(work_.exists("abs.txt"));
  f = pkFopen("./dot.txt", "w");
  ASSERT_NE(nullptr, f);
  pkFclose(f);
  EXPECT_TRUE(work_.exists("dot.txt"));
  // The volume list stays in the working directory.
  f = pkFopen("zozuzar.dsk", "w");
  ASSERT_NE(nullptr, f);
  pkFclose(f);
  EXPECT_TRUE(work_.exists("zozuzar.dsk"));
  EXPECT_FALSE(sd_.dir().exists("zozuzar.dsk"));

  setenv("ZOZUZAR_DIR", "", 1);
  buffer[0] = '\0';
  EXPECT_STREQ("", pkGetDirVar(buffer));
  // A directory name longer than any path is not used.
  setenv("ZOZUZAR_DIR", ("/" + std::string(5000, 'd')).c_str(), 1);
  buffer[0] = '\0';
  EXPECT_STREQ("", pkGetDirVar(buffer));
  unsetenv("ZOZUZAR_DIR");
  // With the variable unset a plain name is opened in the working directory.
  f = pkFopen("plain.txt", "w");
  ASSERT_NE(nullptr, f);
  pkFclose(f);
  EXPECT_TRUE(work_.exists("plain.txt"));
}

TEST_F(PsFiles, OpenModesFollowTheTable) {
  std::string path = work_.file("m.txt");
  EXPECT_EQ(nullptr, psSysFopen(path.c_str(), "r")) << "read does not create";
  EXPECT_EQ(nullptr, psSysFopen(path.c_str(), "r+"));
  FILE* f = psSysFopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fputs("first", f);
  psSysFclose(f);
  struct stat st = {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777u);
  f = psSysFopen(path.c_str(), "ab");
  ASSERT_NE(nullptr, f);
  std::fputs("+more", f);
  psSysFclose(f);
  EXPECT_EQ("first+more", work_.read("m.txt"));
  // "rb+" opens for update without emptying the file and starts at its beginning, so the single
  // "F" replaces the first letter and the rest stays.
  f = psSysFopen(path.c_str(), "rb+");
  ASSERT_NE(nullptr, f);
  std::fputs("F", f);
  psSysFclose(f);
  EXPECT_EQ("First+more", work_.read("m.txt"));
  f = psSysFopen(path.c_str(), "w+b");
  ASSERT_NE(nullptr, f);
  psSysFclose(f);
  EXPECT_EQ("", work_.read("m.txt"));
  // The file exists by now, so a null result can only come from the mode. errno is cleared first
  // to prove that EINVAL was set by this call.
  for (const char* bad : {"x", "", "rw", "r+x"}) {
    errno = 0;
    EXPECT_EQ(nullptr, psSysFopen(path.c_str(), bad)) << bad;
    EXPECT_EQ(EINVAL, errno) << bad;
  }
  EXPECT_EQ(nullptr, pkFopen(nullptr, "r"));
}

// Only regular files are opened; no open waits; no final link is followed
// where the program writes, and a whole-file read has its bound.
TEST_F(PsFiles, OnlyRegularFilesOpenAndNoWriteFollowsALink) {
  work_.write("plain.txt", "0123456789");
  ASSERT_EQ(0, symlink(work_.file("plain.txt").c_str(), work_.file("link.txt").c_str()));
  ASSERT_EQ(0, mkfifo(work_.file("fifo").c_str(), 0644));
  ASSERT_EQ(0, mkdir(work_.file("dir").c_str(), 0755));
  struct Case {
    std::string path;
    int flags;
    int result;
  };
  // Some of these opens fail in the system itself: a FIFO with no reader opened for writing
  // without waiting, or a directory opened for writing. They must still be reported as
  // PS_FILE_NOT_REGULAR and not as PS_FILE_OPEN_FAILED, which is left for the absent file.
  const Case cases[] = {
      {work_.file("plain.txt"), O_RDONLY, PS_FILE_OK},
      {work_.file("plain.txt"), O_WRONLY | O_APPEND, PS_FILE_OK},
      {work_.file("link.txt"), O_RDONLY, PS_FILE_OK},  // reading follows a link
      {work_.file("link.txt"), O_WRONLY | O_APPEND, PS_FILE_LINK},
      {work_.file("link.txt"), O_WRONLY | O_CREAT | O_TRUNC, PS_FILE_LINK},
      {work_.file("fifo"), O_RDONLY, PS_FILE_NOT_REGULAR},  // no writer: must not wait
      {work_.file("fifo"), O_WRONLY, PS_FILE_NOT_REGULAR},
      {work_.file("dir"), O_RDONLY, PS_FILE_NOT_REGULAR},
      {work_.file("dir"), O_RDWR | O_CREAT, PS_FILE_NOT_REGULAR},
      {"/dev/zero", O_RDONLY, PS_FILE_NOT_REGULAR},
      {"/dev/null", O_WRONLY, PS_FILE_NOT_REGULAR},
      {work_.file("absent"), O_RDONLY, PS_FILE_OPEN_FAILED},
  };
  for (const Case& c : cases) {
    int fd = -1;
    EXPECT_EQ(c.result, psOpenRegular(c.path.c_str(), c.flags, 0644, &fd)) << c.path << " " << c.flags;
    // A descriptor is handed out only with PS_FILE_OK; after a refusal fd still holds -1 and there
    // is nothing to close.
    EXPECT_EQ(c.result == PS_FILE_OK, fd >= 0) << c.path;
    if (fd >= 0) {
      // O_NONBLOCK serves only to keep the open from waiting and must be cleared afterwards, or
      // later reads and writes would inherit it.
      EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK) << "blocking again";
      EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
      close(fd);
    }
  }
  // One of the link cases carried O_TRUNC. Intact content shows that the link was refused before
  // its target was emptied.
  EXPECT_EQ("0123456789", work_.read("plain.txt"));
  EXPECT_EQ(nullptr, psSysFopen(work_.file("link.txt").c_str(), "a"));
  EXPECT_EQ(nullptr, pkFopen(work_.file("fifo").c_str(), "r"));

  std::string content;
  // The limit is inclusive: ten bytes pass with 10 and fail with 9. After a failure the string is
  // empty, so neither the old content nor a part of the file can be taken for the result.
  EXPECT_EQ(PS_FILE_OK, psReadRegularFile(work_.file("plain.txt").c_str(), 10, &content));
  EXPECT_EQ("0123456789", content);
  EXPECT_EQ(PS_FILE_TOO_LARGE, psReadRegularFile(work_.file("plain.txt").c_str(), 9, &content));
  EXPECT_EQ("", content);
  // The refusal is for the kind of file, not its size: /dev/zero has no end, so it must be turned
  // away before any reading.
  EXPECT_EQ(PS_FILE_NOT_REGULAR, psReadRegularFile("/dev/zero", 1 << 20, &content));
}

TEST_F(PsFiles, ConsoleWritersHonourTheConsoleSwitchAndTimeStamp) {
  std::string path = work_.file("console.txt");
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(0, psPuts("plain line\n", f, 0, 0, 0));
  EXPECT_EQ('!', psPutc('!', f));
  EXPECT_EQ(0, psPuts("stamped\n", f, 0, 0, 1));
  std::fclose(f);
  std::string text = work_.read("console.txt");
  EXPECT_EQ(0u, text.find("plain line\n!"));
  std::string stamped = text.substr(std::strlen("plain line\n!"));
  // Formatted later than the line in the file, so the two times may differ. Only the length of the
  // stamp is used, to find the blank and the text behind it.
  char stamp[64] = "";
  pkFmtMsecTime(stamp);
  ASSERT_GT(stamped.size(), std::strlen(stamp) + 1);
  EXPECT_EQ(' ', stamped[std::strlen(stamp)]) << stamped;
  EXPECT_EQ("stamped\n", stamped.substr(std::strlen(stamp) + 1));

  // With console output switched off (the QUIET start) nothing is written.
  void* saved = pkGetAnchor(ANCHOR_PLATFORM_OPTIONS);
  static PlatformOptions record{};
  pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, &record);
  PsInactivateConsoleOutput();
  f = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  // With the console off psPuts still answers 0, as after a write, while psPutc answers 0 and not
  // the character. Callers can tell the difference only with psPutc.
  EXPECT_EQ(0, psPuts("hidden\n", f, 0, 0, 1));
  EXPECT_EQ(0, psPutc('!', f));
  PsActivateConsoleOutput();
  EXPECT_EQ(0, psPuts("shown\n", f, 0, 0, 0));
  std::fclose(f);
  pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, saved);
  EXPECT_EQ("shown\n", work_.read("console.txt"));
}

// ---------------------------------------------------------------------------
// Dumps, banner, SHOW LANGUAGES: through the output service to a console file
// ---------------------------------------------------------------------------

class PsConsoleText : public ::testing::Test {
 protected:
  // The repository must exist before outInit loads the language from it, and the service must be
  // running before its output is turned to the test's file.
  void SetUp() override {
    PS_LOCALE_ENABLED = 0;
    ASSERT_EQ(0, sd_.Compile(msgtest::EventLines()).status);
    ASSERT_EQ(0, outInit("AMENG", 3000));
    console_ = sd_.path("console.txt");
    file_ = std::fopen(console_.c_str(), "w");
    ASSERT_NE(nullptr, file_);
    outChangeStdOut(file_, console_.c_str());
  }
  // The service is taken off the file before the file is closed, so nothing can be written to a
  // closed stream; only then is it shut down. This also runs when an ASSERT stopped SetUp early,
  // hence the null check.
  void TearDown() override {
    outChangeStdOut(nullptr, nullptr);
    if (file_ != nullptr) std::fclose(file_);
    out::OutTerm();
  }
  // The file is read by name while its stream is still open, so buffered output has to be flushed
  // first or the newest lines would be missing.
  std::string Console() {
    std::fflush(file_);
    return msgtest::ReadFile(console_);
  }
  ServerDir sd_;
  std::string console_;
  FILE* file_ = nullptr;
};

TEST_F(PsConsoleText, BannerBoxAndBuildNumbers) {
  // The banner prints this number with five digits, so 4027 appears there as 04027.
  EXPECT_EQ(4027, BuildDate());
  EXPECT_EQ(1401, BuildTime());
  PrintBanners(nullptr);
  std::string text = Console();
  std::string stars(64, '*');
  EXPECT_EQ(0u, text.find(stars + "\n")) << text;
  EXPECT_NE(std::string::npos, text.find("* Patch 5.1.8.3 VEK Server (Driver 0000, Build 04027.1401) *\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("NOT FOR COMMERCIAL")) << "a patch is not a pre-release";
  // Sublevel 3: the sixteen description lines, each boxed to 64 columns.
  size_t at = text.find("Build 04027.1401) *\n");
  ASSERT_NE(std::string::npos, at);
  // Steps past the newline that ends the banner line, so the loop starts at the first description.
  at = text.find('\n', at) + 1;
  for (int k = 0; k < descCount; ++k) {
    size_t end = text.find('\n', at);
    ASSERT_NE(std::string::npos, end);
    std::string line = text.substr(at, end - at);
    EXPECT_EQ(64u, line.size()) << line;
    EXPECT_EQ(0u, line.find(std::string("* ") + descriptions[k])) << line;
    EXPECT_EQ('*', line.back());
    at = end + 1;
  }
  // Compares all the remaining text, so this also proves that nothing follows the closing row of
  // stars.
  EXPECT_EQ(stars + "\n", text.substr(at));
}

TEST_F(PsConsoleText, HexDumpLines) {
  // Twenty bytes make one full row of sixteen and a second row of four. In the second, 0x01 and
  // the tilde appear as dots while the percent sign must come through as itself, and the empty hex
  // columns are filled with blanks so that the text stays aligned.
  const unsigned char bytes[] = "ABCDEFGHIJKLMNOP\x01~%q";
  DumpStr(nullptr, bytes, 20);
  std::string text = Console();
  EXPECT_NE(std::string::npos, text.find("+0x000000:  41424344 45464748 494A4B4C 4D4E4F50   \"ABCDEFGHIJKLMNOP\"\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("+0x000010:  017E2571                              \"..%q\"\n")) << text;
}

TEST_F(PsConsoleText, PrintStrFormsAndStatistics) {
  // The last argument picks the form: 0 translates from EBCDIC, 1 shows ASCII, 2 gives plain hex
  // and 3 gives hex in groups of four bytes. Unprintable bytes become dots in the first two. The
  // bar printed after each piece shows that nothing trails it.
  const unsigned char ebcdic[] = {0xC8, 0xC9, 0x00};
  PrintStr(nullptr, ebcdic, 3, 0);
  outPrintf(nullptr, "|~");
  PrintStr(nullptr, reinterpret_cast<const unsigned char*>("a\x01z"), 3, 1);
  outPrintf(nullptr, "|~");
  PrintStr(nullptr, reinterpret_cast<const unsigned char*>("\x0a\xff"), 2, 2);
  outPrintf(nullptr, "|~");
  PrintStr(nullptr, reinterpret_cast<const unsigned char*>("\x01\x02\x03\x04\x05"), 5, 3);
  outPrintf(nullptr, "|~");
  // A count of 0 must lead to the message and not to figures computed from no samples.
  Statistic none = {};
  PrintStats(nullptr, &none);
  outPrintf(nullptr, "|~");
  // The record holds the variance, while the text shows its square root as StdDev.
  Statistic s = {};
  s.count = 2;
  s.mean = 3;
  s.variance = 1;
  s.minimum = 2;
  s.maximum = 4;
  PrintStats(nullptr, &s);
  std::string text = Console();
  EXPECT_NE(std::string::npos, text.find("HI.|")) << text;
  EXPECT_NE(std::string::npos, text.find("a.z|")) << text;
  EXPECT_NE(std::string::npos, text.find("0AFF|")) << text;
  EXPECT_NE(std::string::npos, text.find("01020304 05|")) << text;
  EXPECT_NE(std::string::npos, text.find("  *** no sampled data ***|")) << text;
  EXPECT_NE(std::string::npos, text.find("  Mean=3.00, StdDev=1.00, Min=2.00, Max=4.00, Samples=2")) << text;
}

TEST_F(PsConsoleText, ShowLanguagesListsDefaultAndEveryLanguage) {
  // AMENG is the only language loaded, so it is listed twice: once as the default and once as
  // Language 1. The 3000 in the text is the cache size that SetUp passed to outInit.
  outShowLanguages(nullptr);
  std::string text = Console();
  EXPECT_NE(std::string::npos, text.find("---- languages ----\n  Default Language:\n")) << text;
  EXPECT_NE(std::string::npos, text.find("    Language AMENG using kvoameng.txt of type 0 (Standard),\n")) << text;
  EXPECT_NE(std::string::npos, text.find("    Min Msg # 14985, Max Msg # 25144, Max Cached 3000, Num Cached 3.\n\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("Language 1:\n    Language AMENG")) << text;
}

}  // namespace
