// Fixed errors of the stores that hold model records.
//
// ErrNotFound is one process-wide value made at start-up; callers compare with it by identity
// (err == ErrNotFound), so an error made elsewhere with the same text never equals it.
//
// Thread-safety: immutable after static initialisation; read it from any thread.
#ifndef VANTOREL_SHARED_MODEL_REPOS_HPP_
#define VANTOREL_SHARED_MODEL_REPOS_HPP_

#include "platform/error.hpp"

namespace vantorel::shared::model {

// "The requested object could not be found".
extern const platform::Error ErrNotFound;

}  // namespace vantorel::shared::model

#endif  // VANTOREL_SHARED_MODEL_REPOS_HPP_
