// What a node gets back from the restore of a backup set (ObjectNoQueryRestore):
// the answer's verbs read as the objects they carry, for the tests that
// restore a set through the server role and through the storage agent.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_client.h"
#include "tests/support/verb_client.h"

namespace zoztest {

// The codes and sizes of an answer's verbs, for a failure's message.
inline std::string VerbCodes(const std::vector<Verb>& verbs) {
  std::string codes;
  for (const Verb& v : verbs) codes += std::to_string(v.code()) + ":" + std::to_string(v.bytes.size()) + " ";
  return codes;
}

// Each object's data by its low-level name, from the verbs between the
// answer's first and last: an object's verb (0x1000), its data verbs (7)
// and its end (0x300), inside transactions (18, 19). A verb that does not
// belong there, data before any object and an object that comes twice are
// failures of the calling test.
inline std::map<std::string, Bytes> SetRestoreObjects(const std::vector<Verb>& verbs) {
  std::map<std::string, Bytes> restored;
  const std::string codes = VerbCodes(verbs);
  std::string current;
  for (size_t i = 1; i + 1 < verbs.size(); ++i) {
    const Verb& v = verbs[i];
    switch (v.code()) {
      case 0x1000:
        if (v.bytes.size() < 149) {
          ADD_FAILURE() << "object verb of " << v.bytes.size() << " bytes in " << codes;
          return restored;
        }
        current = TextAt(v, 40, 149);
        EXPECT_EQ(restored.count(current), 0u) << current << " came twice";
        restored[current];
        break;
      case 7: {
        if (current.empty()) {
          ADD_FAILURE() << "data before any object in " << codes;
          return restored;
        }
        Bytes body = v.body();
        restored[current].insert(restored[current].end(), body.begin(), body.end());
        break;
      }
      case 0x300: current.clear(); break;
      case 18:
      case 19: break;
      default: ADD_FAILURE() << "verb " << v.code() << " in " << codes;
    }
  }
  return restored;
}

}  // namespace zoztest
