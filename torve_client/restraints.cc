#include "restraints.h"

namespace torve {
}  // namespace torve
