// Environment variables of a test process on Windows: _putenv_s changes the
// C runtime's copy (read by getenv) and the process environment together.
#include "brokerapiclient/testing/env.h"

#include <stdlib.h>

namespace ostra::testing {

void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

}  // namespace ostra::testing
