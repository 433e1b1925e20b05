#include "service.h"

namespace torve {
}  // namespace torve
