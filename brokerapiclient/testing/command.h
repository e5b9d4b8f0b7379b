// Test support: run a command-line tool (no shell) and capture its output,
// so that tests can compare against values computed by independent tools;
// private temporary directories.
#pragma once

#include <string>
#include <vector>

namespace ostra::testing {

// RunTool (Linux tests only) runs argv with `input` on standard input and returns standard
// output; it aborts the test program when the tool cannot be run or fails.
std::string RunTool(const std::vector<std::string>& argv, const std::string& input = "");

// TempDir makes a fresh private directory in the system's temporary
// directory ($TMPDIR or /tmp on Linux, %TEMP% on Windows).
std::string TempDir();
// RemoveTree removes dir and everything in it; it aborts the test program
// when that fails.
void RemoveTree(const std::string& dir);

}  // namespace ostra::testing
