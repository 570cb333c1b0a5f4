#pragma once
// The page's files as the executable carries them: one Brotli stream per path, packed at build
// time from the page's build output and its data files; decoded when a page asks for them.

#include <span>
#include <string>
#include <string_view>

#include "platform/base/outcome.h"

namespace korvane::assets {

struct EmbeddedAsset {
  std::string_view path;    // "/index.html", "/assets/index-....js", "/help/tips.json", ...
  std::string_view brotli;  // one whole Brotli stream
};

// Generated at build time.
std::span<const EmbeddedAsset> table();
// The hash-source form of the SHA-256 of the decompressed script: 'sha256-<44 Base64 chars>'.
std::string_view scriptHash();
std::string_view scriptPath();
std::string_view defaultIconPng();
std::string_view appConfigJson();

// Decompresses one whole Brotli stream; fails on a damaged or truncated stream or trailing bytes.
Outcome<std::string> decodeBrotli(std::string_view stream);

struct ServedAsset {
  int status = 200;  // 200; 404 for a path that is not in the table; 500 for a damaged entry
  std::string bytes;
  std::string mimeType;
};

// The answer to a request path (the query and fragment are ignored; "/" is the page document).
ServedAsset serve(std::string_view requestPath);

// The content type by the path's extension.
std::string mimeTypeFor(std::string_view path);

}  // namespace korvane::assets
