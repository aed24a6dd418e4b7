#include "VideoSupport.h"

namespace clitest {
namespace {}  // namespace
}  // namespace clitest
