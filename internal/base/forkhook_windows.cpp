// The fork hook on Windows: processes are never forked there, so there is
// nothing to register.
#include "internal/base/forkhook.h"

namespace ostra {

void AtForkInChild(void (*)()) {}

}  // namespace ostra
