#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace {

TEST(JsonReader, GenericValue) {
  auto v = platform::json::parse_value(R"({"a":1,"a":-2,"b":[1.5,"x",null,true]})");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->as_object().size(), 3u);
  EXPECT_EQ(v->find("a")->as_negative(), -2);
}

}  // namespace
