#include "platform/base/json_text.h"

namespace korvane {

std::string writeJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json readJson(std::string_view text) {
  Json::parser_callback_t limit = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kJsonDepthLimit) {
      throw Json::out_of_range::create(
          406, "nesting deeper than " + std::to_string(kJsonDepthLimit) + " levels", nullptr);
    }
    return true;
  };
  return Json::parse(text.begin(), text.end(), limit);
}

}  // namespace korvane
