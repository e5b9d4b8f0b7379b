// The signer CN and root thumbprint this build expects of its peers (CMake
// cache settings OSTRA_SIGNER_CN and OSTRA_ROOT_THUMBPRINT).
#include "internal/rpcutil/signature.h"

namespace ostra::rpcutil {

SignatureSettings BuildSignatureSettings() { return {OSTRA_SIGNER_CN, OSTRA_ROOT_THUMBPRINT}; }

}  // namespace ostra::rpcutil
