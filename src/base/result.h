// Results of fallible operations: a value or the text that says why there is none.
#pragma once

#include <expected>
#include <string>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

}  // namespace base
