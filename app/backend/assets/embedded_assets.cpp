#include "app/backend/assets/embedded_assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace korvane::assets {

Outcome<std::string> decodeBrotli(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return Outcome<std::string>::failure("out of memory");
  std::string out;
  std::array<uint8_t, 65536> buffer;
  auto next = reinterpret_cast<const uint8_t*>(stream.data());
  std::size_t available = stream.size();
  while (true) {
    uint8_t* outNext = buffer.data();
    std::size_t outAvailable = buffer.size();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &available, &next,
                                                          &outAvailable, &outNext, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - outAvailable);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available != 0) return Outcome<std::string>::failure("bytes after the Brotli stream");
      return Outcome<std::string>::success(std::move(out));
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return Outcome<std::string>::failure("truncated Brotli stream");
    }
    return Outcome<std::string>::failure(
        std::string("bad Brotli stream: ") +
        BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::string mimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  }};
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e.size() == ext.size() && std::equal(e.begin(), e.end(), ext.begin(), [](char a, char b) {
            return a == (b >= 'A' && b <= 'Z' ? b + 32 : b);
          })) {
        return std::string(type);
      }
    }
  }
  return "application/octet-stream";
}

ServedAsset serve(std::string_view requestPath) {
  std::size_t end = requestPath.find_first_of("?#");
  std::string_view path = requestPath.substr(0, end);
  if (path.empty() || path == "/") path = "/index.html";
  for (const EmbeddedAsset& a : table()) {
    if (a.path != path || a.path.empty()) continue;
    Outcome<std::string> bytes = decodeBrotli(a.brotli);
    if (!bytes.ok()) return {500, bytes.error(), "text/plain; charset=utf-8"};
    return {200, std::move(bytes.value()), mimeTypeFor(path)};
  }
  return {404, "not found", "text/plain; charset=utf-8"};
}

}  // namespace korvane::assets
