#include "platform/error.hpp"

#include <string.h>

namespace vantorel::platform {

std::string ErrnoText(int err) {
  // Unlike strerror, this never writes to a shared buffer.
  const char* text = strerrordesc_np(err);
  return text != nullptr ? text : "error " + std::to_string(err);
}

}  // namespace vantorel::platform
