#include "templates.h"

namespace torve {
}  // namespace torve
