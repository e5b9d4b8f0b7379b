// Test support: setting and removing environment variables of this process
// the same way on every system.
#pragma once

#include <string>

namespace ostra::testing {

// SetEnv sets name to value; an empty value on Windows removes the variable
// (the C runtime keeps no empty variables), which readers treat alike.
void SetEnv(const std::string& name, const std::string& value);
// UnsetEnv removes name.
void UnsetEnv(const std::string& name);

}  // namespace ostra::testing
