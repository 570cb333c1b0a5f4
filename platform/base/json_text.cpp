#include "platform/base/json_text.h"

#include <utility>
#include <vector>

namespace korvane {
namespace {

// Builds the value from the reader's events, as the library's own builder does, except that a
// repeated member is appended beside the first instead of replacing it.
class Builder {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v) != nullptr; }
  bool string(Json::string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  Json* put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // The object's members as the list they are: a repeated key is appended, not merged.
    Json::object_t& members = top.get_ref<Json::object_t&>();
    members.Container::emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool open(Json empty) {
    if (open_.size() >= static_cast<std::size_t>(kJsonDepthLimit)) {
      throw Json::out_of_range::create(
          406, "nesting deeper than " + std::to_string(kJsonDepthLimit) + " levels", nullptr);
    }
    open_.push_back(put(std::move(empty)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json::string_t key_;
};

}  // namespace

std::string writeJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string writeJsonSorted(const Json& value) {
  // The library's plain JSON keeps its objects as sorted maps.
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Json readJson(std::string_view text) {
  Json value;
  Builder builder(value);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return value;
}

}  // namespace korvane
