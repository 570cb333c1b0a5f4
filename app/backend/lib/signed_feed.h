#pragma once
// Signed feed folders: feed.json, its Ed25519 signature feed.json.sig (Base64) and the item
// files that the signed index lists with their SHA-256.

#include <string>
#include <vector>

#include "platform/base/json_text.h"
#include "platform/base/outcome.h"

namespace korvane {

// A signing key that feeds may be signed with: its name and its Ed25519 public key as Base64.
struct TrustedFeedKey {
  std::string name;
  std::string publicKey;
};

// The trusted keys of this build (the build setting KORVANE_TRUSTED_FEED_KEY, named "dev").
std::vector<TrustedFeedKey> trustedFeedKeys();

struct LoadedFeedItem {
  std::string id;
  std::string kind;
  std::string content;
};

struct LoadedFeed {
  std::string signer;
  std::vector<LoadedFeedItem> items;
};

// Checks the folder `dir` against `keys` and answers the items' texts, or the first failure.
Outcome<LoadedFeed> load_signed_feed(const std::string& dir,
                                     const std::vector<TrustedFeedKey>& keys);

// The answer of load_feed: signer, and items with id, kind and content.
Json loadedFeedJson(const LoadedFeed& feed);

}  // namespace korvane
