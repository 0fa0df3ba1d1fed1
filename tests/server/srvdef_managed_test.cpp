// Server definitions on a server-role database in a temporary directory:
// the move of old definitions (node rows of node type 3 with their
// Server.Information row) into the server definition tables, and a
// received definition replacing an earlier received one, keeping the
// password's age and count only while the password stays the same.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command/adm.h"
#include "kernel/date.h"
#include "kernel/tm.h"
#include "server/defverbs.h"
#include "server/srvdef_cmds.h"
#include "session/sm_srvdef.h"
#include "table/tb.h"
#include "tests/support/command_fixture.h"

namespace {

using admtest::Bytes;
using admtest::Int16;
using localdb::Int32;
using localdb::Str;

class SrvdefManaged : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
  }
  void TearDown() override {
    StopCommands();
    AdmDbFixture::TearDown();
  }
  static std::string Text(const ColumnVector& c) {
    if (c.type != TB_COL_STRING || c.pointer == nullptr) return "";
    return std::string(static_cast<const char*>(c.pointer), c.value);
  }
  // The stored password of a column deciphered under the server's name.
  static std::string Deciphered(const char* name, const ColumnVector& c) {
    if (c.type != TB_COL_STRING || c.pointer == nullptr) return "";
    uint32_t key = 0;
    AdmServerGetEncryptionKey(name, &key);
    std::string clear(c.value, '\0');
    EXPECT_EQ(AdmEncryptPassword(key, static_cast<const unsigned char*>(c.pointer), static_cast<int>(c.value), 1,
                                 reinterpret_cast<unsigned char*>(clear.data())),
              0);
    return clear;
  }
  // A node row of the old layout (node type 3).
  static void OldNode(const char* name, int32_t id, const std::string& enciphered, int type) {
    std::vector<ColumnVector> n(48);
    n[0] = Str(name);
    n[1] = Int32(id);
    n[2] = Str("Linux86");
    if (!enciphered.empty()) {
      n[4] = Bytes(enciphered.data(), enciphered.size());
      n[25] = Int16(1);
    }
    n[16] = Str("OLDADMIN");
    n[18] = Str("TCPIP");
    n[28] = Int16(type);
    Insert("Nodes", n);
  }
};

TEST_F(SrvdefManaged, OldServerDefinitionsMoveAndARowWithoutItsInformationIsSkipped) {
  // OLDSRV's node password is stored enciphered under its node id.
  const std::string clear = "OLDPASS1";
  std::string enciphered(clear.size(), '\0');
  ASSERT_EQ(AdmEncryptPassword(41, reinterpret_cast<const unsigned char*>(clear.data()),
                               static_cast<int>(clear.size()), 0, reinterpret_cast<unsigned char*>(enciphered.data())),
            0);
  OldNode("OLDSRV", 41, enciphered, 3);
  OldNode("LOSTSRV", 42, "", 3);
  OldNode("CLIENT1", 43, "", 1);
  std::vector<ColumnVector> si(8);
  si[0] = Int32(41);
  si[1] = Str("127.0.0.9");
  si[2] = Str("1777");
  si[3] = Str("NODEOLD");
  si[4] = Int32(9);
  Insert("Server.Information", si);

  ASSERT_EQ(AdmMigrateServerDefs(), 0);

  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Fetch("Server.Connect", {Str("OLDSRV")}, 28, &row, &buffer));
  EXPECT_EQ(Text(row[1]), "TCPIP");
  EXPECT_EQ(Text(row[2]), "127.0.0.9");
  EXPECT_EQ(Text(row[3]), "1777");
  EXPECT_EQ(row[4].type, static_cast<uint32_t>(TB_COL_NULL)) << "no server password";
  EXPECT_EQ(Text(row[7]), "OLDADMIN");
  EXPECT_EQ(Text(row[13]), "Linux86");
  EXPECT_EQ(tbIntColumn(row[16], -1), 1);
  ASSERT_TRUE(Fetch("Server.Connect.Info", {Str("OLDSRV")}, 27, &row, &buffer));
  EXPECT_GT(tbIntColumn(row[1], 0), 0) << "a new server id";
  EXPECT_EQ(Text(row[2]), "NODEOLD");
  EXPECT_EQ(Deciphered("OLDSRV", row[3]), clear) << "enciphered again under the server's name";
  EXPECT_EQ(tbIntColumn(row[6], -1), 9);
  EXPECT_EQ(tbIntColumn(row[8], -1), 0);
  EXPECT_EQ(tbIntColumn(row[21], -1), 0);
  EXPECT_EQ(row[12].type, static_cast<uint32_t>(TB_COL_STRING)) << "last access: now";

  // The moved rows are gone; the one without its information row and the
  // client node stay as they were.
  EXPECT_FALSE(Fetch("Nodes", {Str("OLDSRV")}, 48, &row, &buffer));
  EXPECT_FALSE(Fetch("Server.Information", {Int32(41)}, 8, &row, &buffer));
  EXPECT_TRUE(Fetch("Nodes", {Str("LOSTSRV")}, 48, &row, &buffer));
  EXPECT_TRUE(Fetch("Nodes", {Str("CLIENT1")}, 48, &row, &buffer));
  EXPECT_FALSE(Fetch("Server.Connect", {Str("LOSTSRV")}, 28, &row, &buffer));
  // Nothing left to move: a second run changes nothing.
  EXPECT_EQ(AdmMigrateServerDefs(), 0);
  EXPECT_TRUE(Fetch("Nodes", {Str("LOSTSRV")}, 48, &row, &buffer));
}

TEST_F(SrvdefManaged, AReplacedDefinitionKeepsThePasswordsAgeOnlyForTheSamePassword) {
  admServerObject s{};
  std::strcpy(s.name, "SRVR");
  std::strcpy(s.commMethod, "TCPIP");
  std::strcpy(s.hlAddress, "127.0.0.1");
  std::strcpy(s.llAddress, "1500");
  std::strcpy(s.password, "RPASS1");
  std::strcpy(s.description, "first");
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(admAddServer(t, &s, nullptr), 0); }));
  // A week-old password with two failed sign-ons and a node name of its own.
  const unsigned char old[PACKED_DATE_LENGTH] = {120, 1, 2, 3, 4, 5};
  Update("Server.Connect", {Str("SRVR")}, 28, 5, Bytes(old, sizeof old));
  Update("Server.Connect", {Str("SRVR")}, 28, 6, Int16(2));
  Update("Server.Connect.Info", {Str("SRVR")}, 27, 2, Str("MYNODE"));

  struct Case {
    const char* password;
    bool keepsAge;
  };
  for (const Case& c : {Case{"RPASS1", true}, Case{"RPASS2", false}}) {
    std::strcpy(s.password, c.password);
    std::strcpy(s.description, c.password);
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      admReplacedServerInfo info{};
      int refused = 0;
      ASSERT_EQ(admDelServerObject(t, "SRVR", ADM_DEL_REPLACE_MANAGED, nullptr, nullptr, &refused, &info), 0);
      EXPECT_EQ(refused, 0);
      EXPECT_EQ(info.present, 1);
      ASSERT_EQ(admAddServer(t, &s, &info), 0);
    }));
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    ASSERT_TRUE(Fetch("Server.Connect", {Str("SRVR")}, 28, &row, &buffer));
    EXPECT_EQ(Text(row[12]), c.password);
    EXPECT_EQ(Deciphered("SRVR", row[4]), c.password);
    const bool sameAge = Text(row[5]) == std::string(reinterpret_cast<const char*>(old), sizeof old);
    EXPECT_EQ(sameAge, c.keepsAge) << c.password;
    EXPECT_EQ(tbIntColumn(row[6], -1), c.keepsAge ? 2 : 0) << c.password;
    EXPECT_EQ(Text(row[9]), ADM_CONFIG_MANAGER_ADMIN);
    ASSERT_TRUE(Fetch("Server.Connect.Info", {Str("SRVR")}, 27, &row, &buffer));
    EXPECT_EQ(Text(row[2]), "MYNODE") << "the information row is kept";
  }

  // A managed definition deleted without messages takes both rows along;
  // an unknown mode is refused and deletes nothing.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(admDelServerObject(t, "SRVR", 7, nullptr, nullptr, nullptr, nullptr), 14);
    int inUse = 0, event = 0;
    EXPECT_EQ(admDelServerObject(t, "SRVR", ADM_DEL_DISCARD_QUIET, &inUse, &event, nullptr, nullptr), 0);
    EXPECT_EQ(inUse + event, 0);
  }));
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  EXPECT_FALSE(Fetch("Server.Connect", {Str("SRVR")}, 28, &row, &buffer));
  EXPECT_FALSE(Fetch("Server.Connect.Info", {Str("SRVR")}, 27, &row, &buffer));
}

}  // namespace
