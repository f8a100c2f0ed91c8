#pragma once
// Assertions and captures on a response: a subject names a value of the
// response ("status", "header:NAME", "json:PATH" …), an op compares it with
// the expected value, a capture takes it into a variable.

#include <span>
#include <string_view>

#include "model/model.h"

namespace quorbel::checks {

// Longest "actual" kept in a result; a longer text form is cut on a
// character boundary and ends with "…", so that a whole body does not land
// in every history row that asserts on it.
constexpr size_t kMaxActualBytes = 1024;

// The result of one assertion on resp; its Value is taken as given (the
// caller substitutes variables first).
model::AssertionResult check(const model::Assertion& a, const model::Response& resp);

// Evaluates the enabled assertions and captures of req on resp, filling
// resp.Assertions and resp.Captures (left absent when there is nothing to
// report). A capture that selects nothing or fails sets nothing and adds a
// failed entry to the assertions ("capture VAR: nothing selected").
void evaluate(const model::Request& req, model::Response& resp);

// Whether every assertion result of resp passed.
bool allPassed(const model::Response& resp);

}  // namespace quorbel::checks
