#pragma once

// The image's own unwind tables, checked before the system walks them: a
// walk through damaged ones may read astray, or never end.

#include "reasons.hpp"

namespace stack_trace_detail {

// Why the image's unwind tables are not to be walked, or reason::none.
reason check_unwind_tables();

}  // namespace stack_trace_detail
