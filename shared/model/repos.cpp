/*
 * Defines ErrNotFound, one shared error value compared by identity.
 */
#include "shared/model/repos.hpp"

namespace vantorel::shared::model {

const platform::Error ErrNotFound = platform::Error::New("The requested object could not be found");

}  // namespace vantorel::shared::model
