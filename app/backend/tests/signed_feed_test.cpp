// Signed feed folders, with signing keys made for each test.
#include "app/backend/lib/signed_feed.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <functional>
#include <memory>

#include "app/backend/lib/base64.h"
#include "relay/tests/support/special_files.h"
#include "support/test_folders.h"

using namespace korvane;
using namespace korvane::testing;

namespace {

// EVP_EncodeBlock ends its text with a NUL that its result does not count. So 64 bytes need 4 * 22
// + 1 = 89 characters of room, and resize cuts them to the 88 of the text.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Writes the digest as 64 lower-case digits, high half of each byte first. The upper-case case
// below starts from this form.
std::string sha256Hex(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned char c : d) {
    const char* hex = "0123456789abcdef";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Holds a fresh Ed25519 key pair, so the tests need no stored private key. The public half comes
// out in base64, the form that TrustedFeedKey takes, while sign gives the raw signature bytes.
class SigningKey {
 public:
  SigningKey() : key_(nullptr, EVP_PKEY_free) {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(k);
  }
  std::string publicKey() const {
    unsigned char raw[32];
    // The length goes in as the room of the buffer and comes back as the bytes written, 32 for an
    // Ed25519 key.
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    return base64(std::string(reinterpret_cast<char*>(raw), n));
  }
  std::string sign(const std::string& data) const {
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument stays null, and the data has to be
    // signed in one call instead of in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), n);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// A feed folder made by a test: the index text, its signature file and item files.
struct FeedFolder {
  TempFolder dir;
  std::string index;
  std::string sigText;  // what feed.json.sig holds

  // Leaves index and signature alone. Only the sha256 member in the index ties an item's content
  // to the signed feed.
  void item(const std::string& name, const std::string& content) { writeFile(dir / name, content); }
  // Signs the index as it stands at this call, so a case fills index first. The signature file
  // then holds 88 base64 characters and a line feed, 89 bytes in all.
  void write(const SigningKey& key) {
    writeFile(dir / "feed.json", index);
    sigText = base64(key.sign(index)) + "\n";
    writeFile(dir / "feed.json.sig", sigText);
  }
  // Has to come after write, which would overwrite the file again. It leaves sigText as it was, so
  // a case can build its altered text from the good signature.
  void setSig(const std::string& text) { writeFile(dir / "feed.json.sig", text); }
};

// Takes the items as ready JSON, joined by commas. The text before the first item is 46 characters
// long and the empty feed has 48, which the column numbers in the expected errors rest on.
std::string feedWith(const std::string& items) {
  return R"({"format":"korvane.feed","version":1,"items":[)" + items + "]}";
}

std::string itemJson(const std::string& id, const std::string& file, const std::string& sha) {
  return R"({"id":")" + id + R"(","kind":"library","file":")" + file + R"(","sha256":")" + sha +
         R"("})";
}

const std::string kLibrary = R"({"format":"korvane.library","version":1})";

}  // namespace

// Each byte string may have just one accepted spelling. "Zg==" and "Zh==" carry the same 8 data
// bits, but h is 33 (100001) and sets one of the 4 unused bits, so only the first decodes.
TEST(Base64Strict, AcceptsOnlyCanonicalText) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"Zg", std::nullopt},  // padding left off
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zh==", std::nullopt},  // bits beyond the data
      {"Zm9=", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm-_", std::nullopt},  // the URL alphabet
      {"Z=g=", std::nullopt},
      {"====", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeBase64Strict(c.text), c.bytes) << c.text;
}

// Each case builds a folder of its own and compares the whole error text, so a changed wording, a
// changed position or a different order of the checks fails here.
TEST(SignedFeed, TheEdgeCaseTable) {
  // Only the public half of key goes into the trusted list. What other signs is a well-formed
  // signature by a stranger.
  SigningKey key, other;
  const std::vector<TrustedFeedKey> trusted = {{"dev", key.publicKey()}};
  const std::string hash = sha256Hex(kLibrary);
  struct Case {
    const char* what;
    std::function<void(FeedFolder&)> make;
    std::string expect;  // the error text, or "" for success
  } cases[] = {
      {"no folder content", [](FeedFolder&) {},
       "feed.json: No such file or directory (os error 2)"},
      {"no signature", [](FeedFolder& f) { writeFile(f.dir / "feed.json", feedWith("")); },
       "feed.json.sig: No such file or directory (os error 2)"},
      {"signature not UTF-8",
       [&](FeedFolder& f) {
         f.index = feedWith("");
         f.write(key);
         // The bytes ff and fe occur nowhere in UTF-8, so the file fails as text before base64
         // comes into it.
         f.setSig("\xff\xfe");
       },
       "feed.json.sig: not UTF-8 text"},
      {"blanks and a line break around the signature",
       [&](FeedFolder& f) {
         f.index = feedWith("");
         f.write(key);
         f.setSig("  \t" + f.sigText + "\r\n ");
       },
       ""},
      {"a line break inside the signature",
       [&](FeedFolder& f) {
         f.index = feedWith("");
         f.write(key);
         // Blanks are forgiven at the ends only. A break after 40 of the 88 characters is inside
         // the text and makes it invalid.
         f.setSig(f.sigText.substr(0, 40) + "\n" + f.sigText.substr(40));
       },
       "signature is not base64"},
      {"padding left off",
       [&](FeedFolder& f) {
         f.index = feedWith("");
         f.write(key);
         // 64 bytes are 21 groups of three and one byte over, so the text ends in "==". Keeping 86
         // characters drops both signs and the line feed.
         f.setSig(f.sigText.substr(0, 86));
       },
       "signature is not base64"},
      {"bits beyond the data",
       [&](FeedFolder& f) {
         f.index = feedWith("");
         f.write(key);
         std::string s = f.sigText.substr(0, 88);
         // The last data character carries 2 bits and 4 zeros: set one of the zeros.
         const std::string alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         // With its low 4 bits zero, this character can only be A, Q, g or w (0, 16, 32, 48), and
         // setting the lowest bit turns it into B, R, h or x. A lenient decoder would still yield
         // the same 64 bytes, so just the strict one notices.
         s[85] = alphabet[alphabet.find(s[85]) | 1];
         f.setSig(s);
       },
       "signature is not base64"},
      {"48 bytes",
       [&](FeedFolder& f) {
         f.index = feedWith("");
         f.write(key);
         // 48 bytes make 64 characters without padding. This is valid base64, so the length check
         // is the one that has to refuse it.
         f.setSig(base64(std::string(48, 'x')));
       },
       "signature has the wrong length"},
      {"signed with another key",
       [&](FeedFolder& f) {
         f.index = feedWith("");
         f.write(other);
       },
       "signature does not match any trusted key"},
      {"one byte changed after signing",
       [&](FeedFolder& f) {
         f.index = feedWith("") + "\n";
         f.write(key);
         // The extra CR is only white space to a JSON parser. The refusal shows that the signature
         // covers the bytes of the file and not its meaning.
         writeFile(f.dir / "feed.json", feedWith("") + "\r\n");
       },
       "signature does not match any trusted key"},
      {"signed garbage is still checked first",
       [&](FeedFolder& f) {
         // Both the text and the signer are wrong here. The signature error has to win, which
         // shows that the index is not parsed before a trusted key has matched.
         f.index = "not json at all";
         f.write(other);
       },
       "signature does not match any trusted key"},
      {"version 2",
       [&](FeedFolder& f) {
         f.index = R"({"format":"korvane.feed","version":2,"items":[]})";
         f.write(key);
       },
       "unsupported feed korvane.feed v2"},
      {"another format",
       [&](FeedFolder& f) {
         // The members also stand in another order, and the message still names the format first
         // and the version after it.
         f.index = R"({"version":1,"format":"other.feed","items":[]})";
         f.write(key);
       },
       "unsupported feed other.feed v1"},
      {"version -1",
       [&](FeedFolder& f) {
         // Column 36 is the minus sign: 35 characters come before the value. Positions count from
         // 1 and point at the start of the refused value.
         f.index = R"({"format":"korvane.feed","version":-1,"items":[]})";
         f.write(key);
       },
       "feed.json: invalid value: integer `-1`, expected u32 at line 1 column 36"},
      {"version 1.5",
       [&](FeedFolder& f) {
         f.index = "{\"format\":\"korvane.feed\",\n \"version\":1.5,\"items\":[]}";
         f.write(key);
       },
       "feed.json: invalid type: floating point `1.5`, expected u32 at line 2 column 12"},
      {"a byte-order mark",
       [&](FeedFolder& f) {
         // The mark is part of the signed text, so the signature matches and the refusal comes
         // from the parser, at the very first column.
         f.index = "\xEF\xBB\xBF" + feedWith("");
         f.write(key);
       },
       "feed.json: expected value at line 1 column 1"},
      {"a repeated member",
       [&](FeedFolder& f) {
         // Column 49 is the opening quote of the second "version". The same value twice is still
         // an error.
         f.index = R"({"format":"korvane.feed","version":1,"items":[],"version":1})";
         f.write(key);
       },
       "feed.json: duplicate field `version` in struct Feed at line 1 column 49"},
      {"a repeated member of an item",
       [&](FeedFolder& f) {
         // The item starts at column 47 and its second "id" at 57, so the position counts from the
         // start of the line and not of the item.
         f.index = feedWith(R"({"id":"a","id":"b","kind":"k","file":"x","sha256":"0"})");
         f.write(key);
       },
       "feed.json: duplicate field `id` in struct FeedItem at line 1 column 57"},
      {"a missing member",
       [&](FeedFolder& f) {
         // A missing member is only known once the object ends, so the position is that of the
         // closing brace, column 37.
         f.index = R"({"format":"korvane.feed","version":1})";
         f.write(key);
       },
       "feed.json: missing field `items` in struct Feed at line 1 column 37"},
      {"an item that is no record",
       [&](FeedFolder& f) {
         f.index = feedWith(R"("x.json")");
         f.write(key);
       },
       "feed.json: invalid type: string \"x.json\", expected struct FeedItem at line 1 column 47"},
      {"characters after the object",
       [&](FeedFolder& f) {
         // The object ends at column 48 and a blank follows. The error points at the x in column
         // 50, since white space alone after the object is allowed.
         f.index = feedWith("") + " x";
         f.write(key);
       },
       "feed.json: trailing characters at line 1 column 50"},
      {"extra members are ignored",
       [&](FeedFolder& f) {
         // "comment" and "note" are unknown members. The repeated "a" lies inside an ignored
         // value, so the rule against repeated members does not reach it.
         f.index =
             R"({"comment":"hi","format":"brimvale.feed","version":1,"items":[{"id":"lib","kind":"library","file":"x.json","sha256":")" +
             hash + R"(","note":{"a":1,"a":2}}]})";
         f.item("x.json", kLibrary);
         f.write(key);
       },
       ""},
      {"an upper-case hash",
       [&](FeedFolder& f) {
         std::string upper = hash;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         f.index = feedWith(itemJson("lib", "x.json", upper));
         f.item("x.json", kLibrary);
         f.write(key);
       },
       ""},
      {"a file changed after signing",
       [&](FeedFolder& f) {
         f.index = feedWith(itemJson("lib", "x.json", hash));
         // The index and its signature stay valid, as only the index is signed. The added blank
         // shows up in the item's hash alone.
         f.item("x.json", kLibrary + " ");
         f.write(key);
       },
       "x.json: hash mismatch (file changed after signing)"},
      {"a hash of 63 digits",
       [&](FeedFolder& f) {
         // Dropping the first digit leaves 63. A hash of the wrong length has no error of its own
         // and counts as a mismatch.
         f.index = feedWith(itemJson("lib", "x.json", hash.substr(1)));
         f.item("x.json", kLibrary);
         f.write(key);
       },
       "x.json: hash mismatch (file changed after signing)"},
      {"content that is not UTF-8",
       [&](FeedFolder& f) {
         // C3 opens a two-byte sequence, but 28 is a plain "(" and cannot continue it. The hash is
         // made from these same bytes, so it matches and only the text check can fail.
         f.index = feedWith(itemJson("lib", "x.json", sha256Hex("\xC3\x28")));
         f.item("x.json", "\xC3\x28");
         f.write(key);
       },
       "x.json: not UTF-8"},
      {"a missing item file",
       [&](FeedFolder& f) {
         f.index = feedWith(itemJson("lib", "gone.json", hash));
         f.write(key);
       },
       "gone.json: No such file or directory (os error 2)"},
      {"the second item failing",
       [&](FeedFolder& f) {
         // The first item is good, yet the load as a whole fails. A bad name is reported under the
         // item's id, unlike the read errors, which give the file name.
         f.index =
             feedWith(itemJson("one", "x.json", hash) + "," + itemJson("two", "../x.json", hash));
         f.item("x.json", kLibrary);
         f.write(key);
       },
       "two: bad file name"},
  };
  for (const Case& c : cases) {
    FeedFolder folder;
    c.make(folder);
    Outcome<LoadedFeed> feed = load_signed_feed(folder.dir.path(), trusted);
    if (c.expect.empty()) {
      EXPECT_TRUE(feed.ok()) << c.what << ": " << feed.error();
    } else {
      // Puts the word "success" in place of an error, so a case that loads against expectation
      // shows this in the failure message.
      EXPECT_EQ(feed.ok() ? std::string("success") : feed.error(), c.expect) << c.what;
    }
  }
}

// Files of a feed folder come from anywhere: a FIFO would block the read for good (and the
// application's exit with it), a device or a huge file would fill the memory.
TEST(SignedFeed, OnlyRegularFilesWithinTheirBoundsAreRead) {
  SigningKey key;
  const std::vector<TrustedFeedKey> trusted = {{"dev", key.publicKey()}};
  const std::string hash = sha256Hex(kLibrary);
  // Growing an empty file with truncate sets its size without writing data, so even the 4 MiB case
  // is quick. The ASSERT inside needs a function without a result and leaves just this lambda when
  // it fails.
  const auto sized = [](const std::string& path, off_t size) {
    writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
  };
  // Writes the index and its signature but not the item file, so the case can put a FIFO, a link
  // or an oversized file in its place.
  const auto signedWith = [&](FeedFolder& f, const std::string& item) {
    f.index = feedWith(itemJson("lib", item, hash));
    f.write(key);
  };
  struct Case {
    const char* what;
    std::function<void(FeedFolder&)> make;
    std::string fifo;    // the file that the case makes a FIFO, after make
    std::string expect;  // the error text, or "" for success
  } cases[] = {
      {"feed.json a FIFO", [](FeedFolder&) {}, "feed.json", "feed.json: not a regular file"},
      {"feed.json.sig a FIFO", [&](FeedFolder& f) { writeFile(f.dir / "feed.json", feedWith("")); },
       "feed.json.sig", "feed.json.sig: not a regular file"},
      {"an item a FIFO", [&](FeedFolder& f) { signedWith(f, "x.json"); }, "x.json",
       "x.json: not a regular file"},
      {"an item a link to a device",
       [&](FeedFolder& f) {
         signedWith(f, "x.json");
         // The name itself is acceptable and the link leads to a device that never ends, so what
         // the link points to has to decide.
         ASSERT_EQ(::symlink("/dev/zero", (f.dir / "x.json").c_str()), 0);
       },
       "", "x.json: not a regular file"},
      {"feed.json over 1 MiB", [&](FeedFolder& f) { sized(f.dir / "feed.json", (1 << 20) + 1); },
       "", "feed.json: larger than 1 MiB"},
      {"feed.json.sig over 1 KiB",
       [&](FeedFolder& f) {
         f.index = feedWith("");
         f.write(key);
         // 89 bytes of signature text and 936 blanks make 1025, one over the bound. Blanks at the
         // end are otherwise allowed, so the size is the only reason to refuse.
         f.setSig(f.sigText + std::string(1025 - f.sigText.size(), ' '));
       },
       "", "feed.json.sig: larger than 1 KiB"},
      {"feed.json.sig of exactly 1 KiB",
       [&](FeedFolder& f) {
         f.index = feedWith("");
         f.write(key);
         // 89 and 935 make 1024 bytes. The bound itself is still accepted, and the signature under
         // the blanks still matches.
         f.setSig(f.sigText + std::string(1024 - f.sigText.size(), ' '));
       },
       "", ""},
      {"an item over 4 MiB",
       [&](FeedFolder& f) {
         signedWith(f, "x.json");
         // The zero bytes would not match the hash either. The expected text shows that the size
         // is judged first.
         sized(f.dir / "x.json", (4 << 20) + 1);
       },
       "", "x.json: larger than 4 MiB"},
  };
  for (const Case& c : cases) {
    FeedFolder folder;
    c.make(folder);
    // Starts as a failure with a text that no case expects, so a load that never ran cannot pass
    // for a success.
    Outcome<LoadedFeed> feed = Outcome<LoadedFeed>::failure("not called");
    const auto load = [&] { feed = load_signed_feed(folder.dir.path(), trusted); };
    if (c.fifo.empty()) {
      load();
    } else {
      // The FIFO comes after make, at a path that make has left free, since mkfifo does not
      // replace a file.
      ASSERT_TRUE(relay::makeFifo(folder.dir / c.fifo)) << c.what;
      EXPECT_TRUE(relay::returnsWithoutAWriter(folder.dir / c.fifo, load))
          << c.what << ": the read waited for a writer";
    }
    EXPECT_EQ(feed.ok() ? std::string() : feed.error(), c.expect) << c.what;
  }
}

TEST(SignedFeed, FileNamesMustNameAFileOfTheFolder) {
  SigningKey key;
  const std::string hash = sha256Hex(kLibrary);
  struct Case {
    // The name as it stands between the JSON quotes, escapes included: the entry with sub and
    // x.json reaches the loader with one backslash.
    std::string file;
    bool good;
  } cases[] = {
      {"x.json", true},       {".hidden", true}, {"sub/x.json", false}, {"sub\\\\x.json", false},
      {"a..b", false},        {"..", false},     {"", false},           {"x\\u0000.json", false},
      {"/etc/passwd", false},
  };
  for (const Case& c : cases) {
    FeedFolder folder;
    folder.index = feedWith(itemJson("lib", c.file, hash));
    // Both good names exist with the right hash and each index is properly signed, so the name
    // alone decides the outcome. Even "a..b" is refused, though it would not leave the folder.
    folder.item("x.json", kLibrary);
    folder.item(".hidden", kLibrary);
    folder.write(key);
    Outcome<LoadedFeed> feed = load_signed_feed(folder.dir.path(), {{"dev", key.publicKey()}});
    EXPECT_EQ(feed.ok() ? "" : feed.error(), c.good ? "" : "lib: bad file name") << c.file;
  }
}

TEST(SignedFeed, AnswersTheItemsAndTheSignersName) {
  SigningKey key;
  FeedFolder folder;
  folder.index = feedWith(itemJson("a", "a.json", sha256Hex(kLibrary)) + "," +
                          itemJson("b", "b.txt", sha256Hex("Grüße\n")));
  folder.item("a.json", kLibrary);
  folder.item("b.txt", "Grüße\n");
  folder.write(key);
  // A key that cannot be used counts as not matching; the next one is tried.
  std::vector<TrustedFeedKey> keys = {
      {"broken", "not base64"}, {"short", base64("abc")}, {"dev", key.publicKey()}};
  // "short" is valid base64 but only 3 bytes long, and "broken" does not decode at all. Neither
  // may end the search before "dev" is tried.
  Outcome<LoadedFeed> feed = load_signed_feed(folder.dir.path(), keys);
  ASSERT_TRUE(feed.ok()) << feed.error();
  // The content is expected as a JSON string and not as a nested object, even when the file is
  // JSON itself. Hence dump, which quotes and escapes the text.
  EXPECT_EQ(loadedFeedJson(feed.value()),
            Json::parse(R"({"signer":"dev","items":[{"id":"a","kind":"library","content":)" +
                        Json(kLibrary).dump() +
                        R"(},{"id":"b","kind":"library","content":"Grüße\n"}]})"));

  FeedFolder empty;
  empty.index = feedWith("");
  empty.write(key);
  Outcome<LoadedFeed> none = load_signed_feed(empty.dir.path(), keys);
  ASSERT_TRUE(none.ok()) << none.error();
  // A feed without items is a success, and its list is written as [] instead of being left out.
  EXPECT_EQ(writeJson(loadedFeedJson(none.value())), R"({"signer":"dev","items":[]})");
}

TEST(SignedFeed, TheBuiltInKeyIsTheBuildSetting) {
  std::vector<TrustedFeedKey> keys = trustedFeedKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, "dev");
  std::optional<std::string> raw = decodeBase64Strict(keys[0].publicKey);
  ASSERT_TRUE(raw.has_value());
  // 32 bytes is the length of a raw Ed25519 public key, so a build setting of another length is
  // caught here.
  EXPECT_EQ(raw->size(), 32u);
}
