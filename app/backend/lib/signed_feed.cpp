/*
 * Loads a folder of signed items and gives back their contents with the name of the key that
 * signed them. The signature covers the raw bytes of feed.json, and the index in turn lists a
 * SHA-256 for each item file, so one signature vouches for the whole folder. load_signed_feed
 * therefore goes in a fixed order: read, verify, parse, then check the items one by one. The first
 * problem ends the load with a message, and no partial feed is returned.
 */
#include "app/backend/lib/signed_feed.h"

#include <openssl/evp.h>

#include <memory>

#include "app/backend/lib/base64.h"
#include "app/backend/lib/feed_reader.h"
#include "app/backend/lib/utf8.h"
#include "platform/base/regular_file.h"
#include "platform/ipc/local_socket.h"

#ifndef KORVANE_TRUSTED_FEED_KEY
#error "KORVANE_TRUSTED_FEED_KEY: the public key that feeds are signed with"
#endif

namespace korvane {
namespace {

// Bounds of the files of a feed folder: an index lists a few thousand items at most, a
// signature is 88 characters, an item is a text such as a preset or an EQ.
constexpr std::size_t kMaxIndexBytes = 1 << 20;
// Well above the signature itself, which leaves room for the white space that is trimmed before
// decoding.
constexpr std::size_t kMaxSignatureFileBytes = 1024;
constexpr std::size_t kMaxItemBytes = 4 << 20;

// The whole file, or what keeps it from being read: the system's error text, a file that is not
// a regular one (a FIFO would block the read for good), or one above `maxBytes`.
Outcome<std::string> readWhole(const std::string& path, std::size_t maxBytes) {
  platform::WholeFile file = platform::readRegularFile(path, maxBytes);
  switch (file.fault) {
    case platform::WholeFile::Fault::None:
      return Outcome<std::string>::success(std::move(file.bytes));
    case platform::WholeFile::Fault::System:
      return Outcome<std::string>::failure(ipc::systemErrorText(file.error));
    case platform::WholeFile::Fault::NotRegular:
      return Outcome<std::string>::failure("not a regular file");
    case platform::WholeFile::Fault::TooLarge:
      break;
  }
  // Reached for TooLarge, which leaves the switch by its break.
  return Outcome<std::string>::failure("larger than " + platform::sizeText(maxBytes));
}

// Checks an Ed25519 signature over the data. A key that does not decode to 32 bytes gives false
// like a mismatch, so the caller simply goes on to its next key.
bool verifies(const std::string& publicKey, const std::string& signature, const std::string& data) {
  std::optional<std::string> key = decodeBase64Strict(publicKey);
  if (!key || key->size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
  // separate digest here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Compared with 1 because OpenSSL returns 0 for a mismatch and may return a negative value for
  // other errors, which would count as true in a plain test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xAF gives "af".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Ignores letter case, so an index may list its hashes in upper case while sha256Hex writes lower
// case: "AF" equals "af".
bool sameHex(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A plain name of a file in the feed folder itself.
bool goodFileName(const std::string& name) {
  // The explicit length 3 keeps the NUL in the set, where a plain literal would end before it. A
  // ".." is refused anywhere, so "a..b" fails too.
  return !name.empty() && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
         name.find("..") == std::string::npos;
}

}  // namespace

std::vector<TrustedFeedKey> trustedFeedKeys() { return {{"dev", KORVANE_TRUSTED_FEED_KEY}}; }

Outcome<LoadedFeed> load_signed_feed(const std::string& dir,
                                     const std::vector<TrustedFeedKey>& keys) {
  using R = Outcome<LoadedFeed>;
  Outcome<std::string> index = readWhole(dir + "/feed.json", kMaxIndexBytes);
  if (!index.ok()) return R::failure("feed.json: " + index.error());
  Outcome<std::string> sigFile = readWhole(dir + "/feed.json.sig", kMaxSignatureFileBytes);
  if (!sigFile.ok()) return R::failure("feed.json.sig: " + sigFile.error());
  if (!isValidUtf8(sigFile.value())) {
    return R::failure("feed.json.sig: not UTF-8 text");
  }
  std::optional<std::string> signature = decodeBase64Strict(trimWhiteSpace(sigFile.value()));
  if (!signature) return R::failure("signature is not base64");
  // An Ed25519 signature is 64 bytes; checking here gives a clearer message than a failed match.
  if (signature->size() != 64) return R::failure("signature has the wrong length");
  // Points into `keys`; the first key that verifies wins, and its name is copied into the result.
  const TrustedFeedKey* signer = nullptr;
  for (const TrustedFeedKey& key : keys) {
    if (verifies(key.publicKey, *signature, index.value())) {
      signer = &key;
      break;
    }
  }
  if (signer == nullptr) return R::failure("signature does not match any trusted key");

  // Parses the very bytes that were verified, without reading the file again, so a change on disk
  // in between has no effect.
  Outcome<Feed> feed = readFeed(index.value());
  if (!feed.ok()) return R::failure("feed.json: " + feed.error());
  const Feed& f = feed.value();
  // Feeds under the former format name are still accepted, with the same version.
  if ((f.format != "korvane.feed" && f.format != "brimvale.feed") || f.version != 1) {
    return R::failure("unsupported feed " + f.format + " v" + std::to_string(f.version));
  }
  LoadedFeed out{signer->name, {}};
  for (const FeedItem& item : f.items) {
    // Must come before the path is built, since the name is joined to `dir` as it stands.
    if (!goodFileName(item.file)) return R::failure(item.id + ": bad file name");
    Outcome<std::string> bytes = readWhole(dir + "/" + item.file, kMaxItemBytes);
    if (!bytes.ok()) return R::failure(item.file + ": " + bytes.error());
    // Hashes the same buffer that is moved into the result below, so what was checked is what the
    // caller gets.
    if (!sameHex(sha256Hex(bytes.value()), item.sha256)) {
      return R::failure(item.file + ": hash mismatch (file changed after signing)");
    }
    // The content becomes a JSON string in loadedFeedJson, so it has to be text; id and kind were
    // already checked as UTF-8 by readFeed.
    if (!isValidUtf8(bytes.value())) return R::failure(item.file + ": not UTF-8");
    out.items.push_back({item.id, item.kind, std::move(bytes.value())});
  }
  return R::success(std::move(out));
}

Json loadedFeedJson(const LoadedFeed& feed) {
  Json items = Json::array();
  for (const LoadedFeedItem& item : feed.items) {
    items.push_back({{"id", item.id}, {"kind", item.kind}, {"content", item.content}});
  }
  return {{"signer", feed.signer}, {"items", std::move(items)}};
}

}  // namespace korvane
