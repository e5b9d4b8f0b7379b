// Test support: run a command-line tool (no shell) and capture its output,
// so that tests can compare against values computed by independent tools.
#pragma once

#include <string>
#include <vector>

namespace ostra::testing {

// RunTool runs argv with `input` on standard input and returns standard
// output; it aborts the test program when the tool cannot be run or fails.
std::string RunTool(const std::vector<std::string>& argv, const std::string& input = "");

// TempDir makes a fresh private directory under $TMPDIR (or /tmp).
std::string TempDir();

}  // namespace ostra::testing
