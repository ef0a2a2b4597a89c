#include "shared/version.hpp"

namespace vantorel::shared {

// Kept out of the header so that a release changes one translation unit only.
const std::string_view Version = "0.4.1";

}  // namespace vantorel::shared
