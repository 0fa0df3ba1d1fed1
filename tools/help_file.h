// The help file's layout, written by the help compiler (tools/helpc.cpp) and
// by the tests that make damaged files: a 6-byte header record (the number
// of header records, the number of topic entries, a value kept and unused),
// the topic entries of 132 bytes (type, continuation index, text offset and
// length, a 120-byte title), then the texts. Every integer is big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace helpfile {

constexpr int kHeaderRecordSize = 6;
constexpr int kEntrySize = 132;
constexpr int kTitleSize = 120;
constexpr uint16_t kMenuType = 1;
constexpr uint16_t kTopicType = 2;

struct Topic {
  uint16_t type = kTopicType;
  std::string title;
  std::string text;
  uint16_t continuation = 0;  // index of the entry whose text follows; 0 none
};

inline void PutTwo(std::string* out, size_t at, uint32_t v) {
  (*out)[at] = static_cast<char>((v >> 8) & 0xFF);
  (*out)[at + 1] = static_cast<char>(v & 0xFF);
}
inline void PutFour(std::string* out, size_t at, uint32_t v) {
  PutTwo(out, at, v >> 16);
  PutTwo(out, at + 2, v & 0xFFFF);
}

// The bytes of a help file holding `topics` in order (entry i is topic i).
inline std::string Build(const std::vector<Topic>& topics) {
  size_t textStart = kHeaderRecordSize + topics.size() * kEntrySize;
  std::string out(textStart, '\0');
  PutTwo(&out, 0, 1);
  PutTwo(&out, 2, static_cast<uint32_t>(topics.size()));
  PutTwo(&out, 4, 0);
  for (size_t i = 0; i < topics.size(); ++i) {
    size_t at = kHeaderRecordSize + i * kEntrySize;
    PutTwo(&out, at, topics[i].type);
    PutTwo(&out, at + 2, topics[i].continuation);
    PutFour(&out, at + 4, static_cast<uint32_t>(out.size()));
    PutFour(&out, at + 8, static_cast<uint32_t>(topics[i].text.size()));
    out.replace(at + 12, topics[i].title.size() < kTitleSize ? topics[i].title.size() : kTitleSize,
                topics[i].title.substr(0, kTitleSize));
    out += topics[i].text;
  }
  return out;
}

// Reads the help source: "@menu TITLE" or "@topic TITLE" begins an entry,
// "@more" continues the entry before it in a new entry (a continuation
// chain), "#" lines are comments, every other line is text ("~" ends a line).
inline std::vector<Topic> Parse(const std::string& source) {
  std::vector<Topic> topics;
  size_t at = 0;
  while (at < source.size()) {
    size_t end = source.find('\n', at);
    if (end == std::string::npos) end = source.size();
    std::string line = source.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line[0] == '#') continue;
    if (line.rfind("@menu ", 0) == 0 || line.rfind("@topic ", 0) == 0) {
      Topic t;
      t.type = line[1] == 'm' ? kMenuType : kTopicType;
      t.title = line.substr(line.find(' ') + 1);
      topics.push_back(t);
    } else if (line == "@more" && !topics.empty()) {
      Topic t;
      t.type = kTopicType;
      t.title = topics.back().title + " (continued)";
      topics.back().continuation = static_cast<uint16_t>(topics.size());
      topics.push_back(t);
    } else if (!topics.empty()) {
      topics.back().text += line + "\n";
    }
  }
  return topics;
}

}  // namespace helpfile
