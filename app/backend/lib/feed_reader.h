#pragma once
// The strict reader of a feed index: one JSON object and nothing after it, no byte-order mark,
// each listed member exactly once and of its type; members it does not know are ignored.
// Messages name the problem and where it is ("... at line L column C"), and call the two records
// "struct Feed" and "struct FeedItem".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/outcome.h"

namespace korvane {

struct FeedItem {
  std::string id;
  std::string kind;
  std::string file;
  std::string sha256;
};

struct Feed {
  std::string format;
  std::uint32_t version = 0;
  std::vector<FeedItem> items;
};

Outcome<Feed> readFeed(std::string_view bytes);

}  // namespace korvane
