// The key ring row through DEFINE KEYRING and its two readers on a real
// database; the password never shows in the recorded command, a message or
// the trace.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/command/command_output.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/support/process.h"

namespace {

using localdb::Int32;
using localdb::Str;

// Drives key ring definitions through the real command processor and checks them from three sides:
// the two reader functions, the raw table row, and the text that reached the user, the console and
// a trace file. Run passes one command line to admCommand and separates the command's own output
// from the console messages printed meanwhile, while FileName and Password turn the readers'
// buffers into strings and release them. The test depends on its order: it starts without the row,
// creates it empty, tries commands that must be refused, then defines the ring twice.
class KeyRing : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this test
    // the commands would be started on a fixture that is not ready.
    if (HasFatalFailure()) return;
    StartCommands("JOE", 7);
  }
  void TearDown() override {
    // Cleans up what the last Run left in command_, which is a member so that it is still there
    // now. It has to come before the base fixture is torn down.
    admCleanupTxn(&command_);
    AdmDbFixture::TearDown();
  }

  struct Outcome {
    int rc = -1;
    std::string text;     // the command's output
    std::string console;  // the server's messages meanwhile
  };
  Outcome Run(const std::string& text, const char* admin = "SERVER_CONSOLE") {
    Outcome out;
    out.console = dbtest::ConsoleDuring([&] {
      OutputStream* stream = outtest::Open(0, 1);
      // Starts from a zeroed descriptor, so no field of the previous command carries over.
      command_ = admCmdDesc{};
      command_.outputStream = stream;
      command_.commandText = text.c_str();
      command_.commandLength = static_cast<int32_t>(text.size());
      std::snprintf(command_.adminName, sizeof command_.adminName, "%s", admin);
      out.rc = admCommand(&command_, 0, 1, 0, 0);
      // The flush gets the command's return code and comes before the read, so buffered output is
      // in the text that the test compares.
      outFlush(stream, 0, out.rc);
      out.text = cmdtest::ReadOutput(stream);
      outCloseStream(stream);
    });
    return out;
  }

  static std::string Password() {
    char* password = admGetKeyRingPassword();
    std::string text = password != nullptr ? password : "(none)";
    if (password != nullptr) {
      // The length is taken while the text is still intact, and the wipe comes before the buffer
      // is given back. A null result skips both and reads as "(none)".
      pkWipe(password, std::strlen(password));
      PK_FREE(password);
    }
    return text;
  }
  static std::string FileName() {
    char* name = admGetKeyRingFilename();
    std::string text = name != nullptr ? name : "(none)";
    if (name != nullptr) PK_FREE(name);
    return text;
  }

  admCmdDesc command_{};
  zoztest::TempDir traceDir_;
};

// A password whose enciphered form holds a zero byte.
std::string PasswordWithZeroCipher() {
  // Tries 10000000KR, 10000001KR and so on, ten characters each. A zero byte inside the stored
  // form is the hard case: code that handled it as a C string would cut it short there.
  for (int n = 0; n < 100000; ++n) {
    std::string candidate = std::to_string(10000000 + n) + "KR";  // the first block varies
    unsigned char cipher[64] = {};
    if (AdmEncryptPassword(7, reinterpret_cast<const unsigned char*>(candidate.data()),
                           static_cast<int>(candidate.size()), 0, cipher) != 0)
      return std::string();
    // Looks at the first ten bytes only, as many as the password has. The rest of the 64-byte
    // buffer starts out zero and could match for any candidate.
    if (std::memchr(cipher, 0, candidate.size()) != nullptr) return candidate;
  }
  return std::string();
}

TEST_F(KeyRing, DefinedOnceReadBackAndNeverShown) {
  // Without the row DEFINE KEYRING cannot replace it.
  Outcome out = Run("DEFINE KEYRING keys.kyr SECRET");
  EXPECT_EQ(out.rc, RC_NOTAVAILABLE) << out.text;
  EXPECT_NE(out.console.find("Unable to delete db record!"), std::string::npos) << out.console;
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(admInitKeyRing(t), 0); }));
  // Before the first DEFINE both readers give nothing, quietly.
  std::string quiet = dbtest::ConsoleDuring([] {
    EXPECT_EQ(FileName(), "(none)");
    EXPECT_EQ(Password(), "(none)");
  });
  EXPECT_EQ(quiet.find("BQX9999D"), std::string::npos) << quiet;

  // The first two rows send the same text: JOE gets RC_NOAUTH and the console RC_SYNTAX, so
  // authority is tested before the missing password is noticed.
  struct Case {
    const char* text;
    const char* admin;
    int rc;
    const char* message;
  } cases[] = {
      {"DEFINE KEYRING keys.key", "JOE", RC_NOAUTH, "BQX2035E"},
      {"DEFINE KEYRING keys.key", "SERVER_CONSOLE", RC_SYNTAX, "BQX2022E"},
      {"DEFINE KEYRING a.kyr PW extra", "SERVER_CONSOLE", RC_SYNTAX, "BQX2023E DEFINE KEYRING: Extra parameter - extra"},
      {"DEFINE KEYRING keys.Kyr PW", "SERVER_CONSOLE", RC_SYNTAX, "BQX4703E"},
      {"DEFINE KEYRING keys.key PW", "SERVER_CONSOLE", RC_SYNTAX, "BQX4703E"},
  };
  for (const Case& c : cases) {
    out = Run(c.text, c.admin);
    EXPECT_EQ(out.rc, c.rc) << c.text << "\n" << out.text;
    EXPECT_NE(out.text.find(c.message), std::string::npos) << c.text << "\n" << out.text;
  }
  // The refused commands left the row as it was, without a file name.
  EXPECT_EQ(FileName(), "(none)");

  const std::string password = PasswordWithZeroCipher();
  ASSERT_FALSE(password.empty());
  const std::string trace = traceDir_.file("keyring.trc");
  ASSERT_EQ(Run("TRACE ENABLE ADMCMD").rc, RC_OK);
  ASSERT_EQ(Run("TRACE BEGIN " + trace).rc, RC_OK);
  // Here ".kyr" stands in a directory name and the file itself ends in ".db", yet the definition
  // is accepted: the text need not be at the end of the name.
  out = Run("DEFINE KEYRING /srv/keys.kyr/ring.db " + password);
  ASSERT_EQ(out.rc, RC_OK) << out.text << out.console;
  EXPECT_NE(out.console.find("BQX4704I"), std::string::npos) << out.console;
  EXPECT_NE(out.console.find("?***?"), std::string::npos) << out.console;  // the recorded command
  ASSERT_EQ(Run("TRACE END").rc, RC_OK);
  Run("TRACE DISABLE");
  std::ifstream in(trace);
  std::stringstream traced;
  traced << in.rdbuf();
  // Shows that the trace really recorded the command. Otherwise the later search for the password
  // would also succeed on an empty file.
  EXPECT_NE(traced.str().find("DEFINE KEYRING"), std::string::npos) << traced.str();
  for (const std::string* shown : {&out.text, &out.console}) {
    EXPECT_EQ(shown->find(password), std::string::npos) << *shown;
  }
  EXPECT_EQ(traced.str().find(password), std::string::npos) << traced.str();

  EXPECT_EQ(FileName(), "/srv/keys.kyr/ring.db");
  EXPECT_EQ(Password(), password);
  // The stored form is enciphered, of the password's length.
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Fetch("ADM.SSL.Keyring", {Str("ADKYKEY")}, 5, &row, &buffer));
  ASSERT_EQ(row[2].value, password.size());
  // Built from pointer and length, because the stored form was chosen to contain a zero byte.
  EXPECT_NE(std::string(static_cast<const char*>(row[2].pointer), row[2].value), password);
  // A second DEFINE replaces the row.
  ASSERT_EQ(Run("DEFINE KEYRING OTHER.KYR pw2").rc, RC_OK);
  // An upper-case ".KYR" is accepted where the mixed-case ".Kyr" above was refused, and the
  // password comes back in the case it was typed.
  EXPECT_EQ(FileName(), "OTHER.KYR");
  EXPECT_EQ(Password(), "pw2");
}

}  // namespace
