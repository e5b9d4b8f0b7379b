// Environment variables of a test process on Linux.
#include "brokerapiclient/testing/env.h"

#include <stdlib.h>

namespace ostra::testing {

void SetEnv(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }

}  // namespace ostra::testing
