// Writes the seed corpus of the sign-on fuzz target: each file is what a
// peer sends on one connection (Identify, then a sign-on of one kind, then
// the first verbs of its exchange). Usage: signon_seeds <folder>.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/seed_support.h"
#include "tests/support/verb_client.h"

using zoztest::Bytes;

namespace {

// Joins the verbs in call order with nothing between them, because the target's Recv hands out the
// file as one continuous stream from its first byte.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SignOnAuth (code 0x16) carrying a 16-byte data field.
Bytes Auth(uint8_t seed) {
  // Four fixed bytes come first, with the data length at offset 2 of the body; the length must
  // match the pattern appended below, which makes a body of 20 bytes.
  Bytes body(4, 0);
  zoztest::PutTwo(body, 2, 16);
  Bytes data = zoztest::Pattern(16, seed);
  body.insert(body.end(), data.begin(), data.end());
  return zoztest::ShortVerb(0x16, body);
}

// SignOnAuthEx (code 0x3A) with a node part and an administrator part.
Bytes AuthEx(size_t node, size_t admin) {
  // The fixed part is 28 bytes and the data of both parts follows it back to back, node first.
  // AuthEx(16, 16) gives a body of 28 + 32 = 60 bytes, AuthEx(8, 8) one of 44.
  Bytes body(28, 0);
  zoztest::PutTwo(body, 2, static_cast<uint32_t>(node));
  zoztest::PutTwo(body, 4, static_cast<uint32_t>(node));
  zoztest::PutTwo(body, 6, static_cast<uint32_t>(admin));
  Bytes data = zoztest::Pattern(node + admin, 9);
  body.insert(body.end(), data.begin(), data.end());
  return zoztest::ShortVerb(0x3A, body);
}

// Replaces an existing file of that name; the folder must already exist, since fopen does not
// create it.
bool Write(const std::string& folder, const char* name, const Bytes& bytes) {
  std::string path = folder + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs before ok is looked at, so the file is closed after a short write too, and an
  // error while flushing the last bytes also counts as a failure.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (!SeedFolderArgument(argc, argv, &folder)) return 2;
  const Bytes identify = zoztest::IdentifyVerb();

  zoztest::SignOnFields node;
  zoztest::SignOnFields admin;
  admin.sessType = 9;
  admin.clientKind = 1;
  admin.name = "ADMIN1";
  // Copied once admin is filled in, so it keeps the client kind and the name and differs in
  // session type alone.
  zoztest::SignOnFields runOnly = admin;
  runOnly.sessType = 15;
  zoztest::SignOnFields enhanced;
  enhanced.Cap(8).Cap(10);
  enhanced.language = {24, 2, 1, 1, 0, 1};
  zoztest::SignOnEFields withAdmin;
  withAdmin.adminId = "ADMIN1";
  withAdmin.authMask = 2;
  zoztest::SignOnFields server;
  server.sessType = 13;
  server.clientKind = 4;
  server.name = "SRV1";
  zoztest::SignOnFields asNode;
  asNode.sessType = 11;
  asNode.clientKind = 3;

  struct Seed {
    const char* name;
    Bytes bytes;
  } seeds[] = {
      {"identify_signoff", Cat({identify, zoztest::ShortVerb(0x14)})},
      {"identify_queryconfig", Cat({identify, zoztest::ExtVerb(0x9200)})},
      {"node_auth", Cat({identify, zoztest::SignOnVerb(node), Auth(1), Auth(2)})},
      {"admin_auth", Cat({identify, zoztest::SignOnVerb(admin), Auth(3), Auth(4)})},
      {"runonly_auth", Cat({identify, zoztest::SignOnVerb(runOnly), Auth(5)})},
      {"node_enhanced_authex",
       Cat({identify, zoztest::SignOnVerb(enhanced), zoztest::SignOnEnhancedVerb(withAdmin), AuthEx(16, 16),
            AuthEx(8, 8)})},
      {"node_enhanced", Cat({identify, zoztest::SignOnVerb(enhanced), zoztest::SignOnEnhancedVerb({}), Auth(6)})},
      {"server", Cat({identify, zoztest::SignOnVerb(server), Auth(7)})},
      {"server_as_node", Cat({identify, zoztest::SignOnVerb(asNode), Auth(8)})},
      {"crc_verbs",
       Cat({zoztest::CrcVerb(zoztest::VerbCrc(identify), 0x1D), identify, zoztest::SignOnVerb(node), Auth(9)})},
  };
  // Stops at the first failure with exit code 1; seeds written before it stay in the folder.
  for (const Seed& s : seeds) {
    if (!Write(folder, s.name, s.bytes)) {
      std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), s.name);
      return 1;
    }
  }
  return 0;
}
