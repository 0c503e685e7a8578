#include "kiln/app.h"

// The framework's core calls default_backend, which the test backend's
// library defines but the linker has already passed; a reference here pulls
// it in first.
__attribute__((used)) std::shared_ptr<kiln::platform::Backend> (*const kKeepDefaultBackend)() = &kiln::default_backend;
