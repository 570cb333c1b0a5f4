/*
 * Pins down how JSON text is read and written: member order, sorted output, repeated members, the
 * nesting limit and the refusal of malformed text. Most checks compare exact output strings, so a
 * change in spacing or escaping fails them too.
 */
#include "platform/base/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using korvane::Json;
using korvane::readJson;
using korvane::writeJson;
using korvane::writeJsonSorted;

TEST(JsonText, MembersKeepTheirOrderAndSortedWritingSortsEveryLevel) {
  const std::string text = R"({"z":1,"a":{"y":[2.5,{"q":0,"b":1}],"b":"é"},"m":null})";
  EXPECT_EQ(writeJson(readJson(text)), text);
  // Only object members are sorted: the array "y" keeps 2.5 first, while the object inside it is
  // reordered.
  EXPECT_EQ(writeJsonSorted(readJson(text)),
            R"({"a":{"b":"é","y":[2.5,{"b":1,"q":0}]},"m":null,"z":1})");
  Json built = Json::object();
  built["signer"] = "dev";
  built["items"] = Json::array();
  EXPECT_EQ(writeJson(built), R"({"signer":"dev","items":[]})");
  // A byte that is not valid UTF-8 is written as U+FFFD (EF BF BD) instead of throwing.
  EXPECT_EQ(writeJson(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonText, ARepeatedMemberIsKeptBesideTheFirst) {
  Json v = readJson(R"({"kind":"game","spec":"x","kind":"desktop","inner":{"a":1,"a":2}})");
  EXPECT_EQ(writeJson(v), R"({"kind":"game","spec":"x","kind":"desktop","inner":{"a":1,"a":2}})");
  // Both "kind" members count: kind, spec, kind, inner.
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(v["kind"], "game");  // lookups find the first
  EXPECT_EQ(v.at("inner").at("a"), 1);
}

TEST(JsonText, NestingBeyondTheLimitAndBadTextAreRefused) {
  // nested(2) gives "[[]]".
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  EXPECT_NO_THROW(readJson(nested(korvane::kJsonDepthLimit)));
  EXPECT_THROW(readJson(nested(korvane::kJsonDepthLimit + 1)), Json::out_of_range);
  EXPECT_THROW(readJson(R"({"a":1,})"), Json::parse_error);
  // Text after the first value is an error, whereas the white space around the last sample is
  // accepted.
  EXPECT_THROW(readJson("{} x"), Json::parse_error);
  EXPECT_THROW(readJson(""), Json::parse_error);
  EXPECT_EQ(readJson(" \n[1,true,null,\"x\",-2,3.5]\t"),
            Json::parse(R"([1,true,null,"x",-2,3.5])"));
}

}  // namespace
