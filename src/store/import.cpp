#include "store/store.h"

namespace store {

// Not built yet.
sys::Status Store::Load(std::string_view, std::string_view) const { return sys::Fail("load: not implemented yet"); }

}  // namespace store
