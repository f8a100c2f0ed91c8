#pragma once
// JSON answers as tests read them: parsed into a tree (a failure is the
// test's), and written back with sorted keys for comparison.

#include <gtest/gtest.h>

#include <string>

#include "json/value.h"

namespace testing_support {

inline quorbel::json::Document parsed(const std::string& text) {
  auto v = quorbel::json::parseValue(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : quorbel::json::Document{};
}

inline std::string compact(const quorbel::json::Value& v) { return quorbel::json::writeSorted(v, false); }

}  // namespace testing_support
