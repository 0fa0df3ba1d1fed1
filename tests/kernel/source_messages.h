// Test support: the program's own texts of chosen message numbers, read from
// messages/ameng.msg, for a test repository of the output service
// (outtest::OutputService), so that tests see the texts and inserts that
// the program ships.
#pragma once

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kernel/out_test_support.h"

namespace srcmsg {

// The base messages of a test repository plus the source's lines of
// `numbers` (each with the source's severity and text as written).
inline std::vector<outtest::TestMessage> WithSourceMessages(const std::set<int>& numbers) {
  std::vector<outtest::TestMessage> messages;
  std::set<int> taken;
  std::ifstream in(std::string(ZOZ_SOURCE_DIR) + "/messages/ameng.msg");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int number = 0;
    std::string severity, name;
    if (!(fields >> number >> severity >> name) || numbers.count(number) == 0 || taken.count(number) != 0) continue;
    std::string text;
    std::getline(fields, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    messages.push_back({number, severity[0], text, true});
    taken.insert(number);
  }
  for (const outtest::TestMessage& m : outtest::BaseMessages())
    if (taken.count(m.number) == 0) messages.push_back(m);
  return messages;
}

// Every message number from 1 to `last`, for a repository with each of the
// source's texts.
inline std::set<int> NumbersUpTo(int last) {
  std::set<int> numbers;
  for (int n = 1; n <= last; ++n) numbers.insert(n);
  return numbers;
}

}  // namespace srcmsg
