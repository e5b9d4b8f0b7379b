// The fork hook on Linux: pthread_atfork's child handler.
#include <pthread.h>

#include "internal/base/forkhook.h"

namespace ostra {

void AtForkInChild(void (*fn)()) { pthread_atfork(nullptr, nullptr, fn); }

}  // namespace ostra
