// A hook run in the child after fork(), for state that names threads of the
// parent. Systems without fork() never run it.
#pragma once

namespace ostra {

// AtForkInChild registers fn to run in every child process made by fork().
void AtForkInChild(void (*fn)());

}  // namespace ostra
