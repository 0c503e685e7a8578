/*
 * Gives any program linked with this file a fresh in-process TestBackend as its default backend.
 */
#include "kiln/testing/test_backend.h"

namespace kiln {

std::shared_ptr<platform::Backend> default_backend() { return std::make_shared<testing::TestBackend>(); }

}  // namespace kiln
