/*
 * Returns the framework's version as a constant string built into the library.
 */
#include "kiln/context.h"

namespace kiln {

// The value is fixed when the library is compiled and is not read from anywhere at run time.
std::string_view framework_version() { return "0.4.0"; }

}  // namespace kiln
